// A plug-in for check_plugin_walk.py, copied as "Fadrel.dll" beside the
// shipped Benchly.exe: FxInit, which Benchly calls while it creates its main
// window, writes "PROCESS <id>", "THREAD <id>" and "LEAF <address>" into
// the file that BENCHLY_WALK_OUT names, then calls a routine that calls
// nothing and writes to address 0 (32-bit code gives such a routine no
// frame of its own, so its caller is found only at the stack pointer).
// Built without frame pointers, FxInit keeps none either: Benchly's call
// of it is found above its slots only.
#include <windows.h>

#include <cstdint>
#include <cstdio>

namespace {

volatile int* volatile gWalkNowhere = nullptr;

void WriteFacts(const void* leaf) {
    wchar_t name[1024] = {};
    const DWORD n = GetEnvironmentVariableW(L"BENCHLY_WALK_OUT", name, 1024);
    if (n == 0 || n >= 1024) return;
    FILE* out = _wfopen(name, L"wb");
    if (!out) return;
    std::fprintf(out, "PROCESS %lu\nTHREAD %lu\nLEAF %llx\n", GetCurrentProcessId(), GetCurrentThreadId(),
                 static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(leaf)));
    std::fclose(out);
}

}  // namespace

extern "C" __attribute__((noinline)) void BenchlyWalkLeaf() { *gWalkNowhere = 9; }

extern "C" {

__declspec(dllexport) std::int32_t WINAPI FxInit(void*) {
    WriteFacts(reinterpret_cast<const void*>(&BenchlyWalkLeaf));
    BenchlyWalkLeaf();
    return 0;
}

__declspec(dllexport) void WINAPI FxMainHandler(std::uint32_t) {}

}  // extern "C"
