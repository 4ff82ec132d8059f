// The entry point of a library that a host loads and frees again and again:
// the C runtime's own, wrapped so that the TLS index of the threads runtime
// linked statically into the library goes back with it. That runtime takes
// one index on its first use in the module (a function-local static's first
// start, a throw, a thread_local, a condition variable) and never frees it: a
// host that loads and frees the library about a thousand times would run out
// of indexes. Set as the entry point by the link object's options (see
// runtime/CMakeLists.txt).
#include <windows.h>

#include <pthread.h>

extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved);

namespace {

// Every index a thread can hold: its block's own slots and the expansion ones.
constexpr DWORD kTlsIndexes = TLS_MINIMUM_AVAILABLE + 1024;

DWORD gRuntimeIndex = TLS_OUT_OF_INDEXES;
void* gSlotsBefore[kTlsIndexes];

// Runs before the C runtime's start, so before anything of the module has
// used the threads runtime (its only earlier code, a TLS callback, adds an
// exception handler). The runtime keeps its record of a thread in its index,
// made on the thread's first use: the one slot of this thread that goes from
// its old value to a set one across that first use is the runtime's. Other
// threads cannot set this thread's slots; when not exactly one slot changes,
// none is named.
DWORD FindRuntimeIndex() {
    const DWORD lastError = GetLastError();
    for (DWORD i = 0; i < kTlsIndexes; ++i) gSlotsBefore[i] = TlsGetValue(i);
    pthread_self();
    DWORD found = TLS_OUT_OF_INDEXES;
    int changed = 0;
    for (DWORD i = 0; i < kTlsIndexes; ++i) {
        void* const now = TlsGetValue(i);
        if (now != nullptr && now != gSlotsBefore[i]) {
            found = i;
            ++changed;
        }
    }
    SetLastError(lastError);
    return changed == 1 ? found : TLS_OUT_OF_INDEXES;
}

}  // namespace

// The index is freed after the C runtime's end has run every destructor and
// exit function of the module, at the final detach of a library being freed
// (under the loader lock, its stop having ended its threads): no code of the
// module runs after it, so nothing reads the slot again, and freeing it empties
// it in every thread. At the process's end nothing is freed: it goes with the
// process. The stack is aligned anew: a 32-bit loader calls entry points with
// 4-byte alignment only.
extern "C" __attribute__((force_align_arg_pointer)) BOOL WINAPI TolvaneLibraryEntry(HANDLE module, DWORD reason,
                                                                                    LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) gRuntimeIndex = FindRuntimeIndex();
    const BOOL result = DllMainCRTStartup(module, reason, reserved);
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr && gRuntimeIndex != TLS_OUT_OF_INDEXES) {
        TlsFree(gRuntimeIndex);
        gRuntimeIndex = TLS_OUT_OF_INDEXES;
    }
    return result;
}
