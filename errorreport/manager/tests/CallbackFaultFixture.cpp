// The library callback_fault_fixture: see CallbackFaultFixture.h.
#include "CallbackFaultFixture.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

extern "C" __declspec(dllexport) __attribute__((noinline)) void CallbackFault() {
    static void* const page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    *static_cast<volatile int*>(page) = 1;
}

using TLeafRoutine = size_t(__cdecl*)(const char*);
TLeafRoutine volatile gNoRoutine = nullptr;

// A fault of the kind Kind (a TLeafFault), its result used so that the
// call stays a call.
extern "C" __declspec(dllexport) __attribute__((noinline)) size_t CallbackLeafFault(LPARAM kind) {
    using namespace tolvane::errorreport::fixtures;
    if (kind == lfRaise) {
        RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
        return 1;
    }
    const TLeafRoutine routine =
        kind == lfNull ? gNoRoutine
                       : reinterpret_cast<TLeafRoutine>(
                             reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "strlen")));
    return routine(reinterpret_cast<const char*>(std::uintptr_t{16})) + 1;
}

extern "C" __declspec(dllexport) __attribute__((noinline)) DWORD WINAPI LeafFaultThread(void* kind) {
    return static_cast<DWORD>(CallbackLeafFault(reinterpret_cast<LPARAM>(kind))) + 1;
}

namespace {

using namespace tolvane::errorreport::fixtures;

volatile size_t gLeafSink = 0;

bool FaultAtLoad(const wchar_t* mode) {
    wchar_t value[16] = {};
    const DWORD n = GetEnvironmentVariableW(kFaultAtLoadVariable, value, 16);
    return n > 0 && n < 16 && lstrcmpW(value, mode) == 0;
}

// The C runtime's own strlen, called through its export so that the fault
// happens inside the runtime's library.
[[gnu::noinline]] void FaultInStrlen() {
    using TStrlen = size_t(__cdecl*)(const char*);
    const auto length = reinterpret_cast<TStrlen>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"msvcrt.dll"), "strlen")));
    volatile size_t n = length(reinterpret_cast<const char*>(std::uintptr_t{16}));
    (void)n;
}

// Deep enough to overflow any stack; the volatile frame keeps every call.
volatile int gRecursionLimit = 1 << 30;
[[gnu::noinline]] int Recurse(int depth) {
    if (depth >= gRecursionLimit) return 0;
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return Recurse(depth + 1) + frame[0];
}

// Stays in the entry point until released; the events belong to the
// program that loads the library.
void HoldAtLoad() {
    using TEvent = std::unique_ptr<void, decltype(&CloseHandle)>;
    const TEvent held(OpenEventW(EVENT_MODIFY_STATE, FALSE, HeldAtLoadEvent(false).c_str()), &CloseHandle);
    const TEvent release(OpenEventW(SYNCHRONIZE, FALSE, HeldAtLoadEvent(true).c_str()), &CloseHandle);
    if (held == nullptr || release == nullptr) return;
    SetEvent(held.get());
    WaitForSingleObject(release.get(), INFINITE);
}

[[gnu::noinline]] void ThrowAtLoad() { throw std::runtime_error("fixture entry point fails"); }

// A hook procedure whose message record is Message (MSG for WH_GETMESSAGE,
// CWPSTRUCT for WH_CALLWNDPROC).
template <class Message>
LRESULT FaultOnSignal(int code, WPARAM wp, LPARAM lp) {
    const auto* message = reinterpret_cast<const Message*>(lp);
    if (code == HC_ACTION && message->message == WM_NULL && message->wParam == kCallbackFaultSignal) CallbackFault();
    return CallNextHookEx(nullptr, code, wp, lp);
}

}  // namespace

extern "C" {

__declspec(dllexport) LRESULT CALLBACK FaultingGetMessageProc(int code, WPARAM wp, LPARAM lp) {
    return FaultOnSignal<MSG>(code, wp, lp);
}

__declspec(dllexport) LRESULT CALLBACK FaultingLeafGetMessageProc(int code, WPARAM wp, LPARAM lp) {
    const auto* message = reinterpret_cast<const MSG*>(lp);
    if (code == HC_ACTION && message->message == WM_NULL && message->wParam == kCallbackFaultSignal)
        gLeafSink = gLeafSink + CallbackLeafFault(message->lParam);
    return CallNextHookEx(nullptr, code, wp, lp);
}

__declspec(dllexport) LRESULT CALLBACK FaultingCallWndProc(int code, WPARAM wp, LPARAM lp) {
    return FaultOnSignal<CWPSTRUCT>(code, wp, lp);
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    if (FaultAtLoad(kFaultAtLoadOwn)) CallbackFault();
    if (FaultAtLoad(kFaultAtLoadInStrlen)) FaultInStrlen();
    if (FaultAtLoad(kFaultAtLoadOverflow)) return Recurse(0) != 0;
    if (FaultAtLoad(kFaultAtLoadThrow)) ThrowAtLoad();
    if (FaultAtLoad(kHoldAtLoad)) HoldAtLoad();
    return TRUE;
}
