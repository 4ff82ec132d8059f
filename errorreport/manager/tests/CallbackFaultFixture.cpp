// A library whose code faults where the system calls it back: its entry
// point while it loads, when the environment variable TOLVANE_FAULT_AT_LOAD
// is "1"; its hook procedures FaultingGetMessageProc (WH_GETMESSAGE) and
// FaultingCallWndProc (WH_CALLWNDPROC), for the message WM_NULL with
// wParam kCallbackFaultSignal (posted, respectively sent), passing every
// other message on. Each fault is a write to a page of no access in
// CallbackFault, whose address the tests read to place a report's address.
#include <windows.h>

#include <cstdint>

namespace {

constexpr WPARAM kCallbackFaultSignal = 0x7A11;

bool FaultAtLoad() {
    wchar_t value[4] = {};
    return GetEnvironmentVariableW(L"TOLVANE_FAULT_AT_LOAD", value, 4) == 1 && value[0] == L'1';
}

}  // namespace

extern "C" {

__declspec(dllexport) __attribute__((noinline)) void CallbackFault() {
    static void* const page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    *static_cast<volatile int*>(page) = 1;
}

__declspec(dllexport) LRESULT CALLBACK FaultingGetMessageProc(int code, WPARAM wp, LPARAM lp) {
    const auto* message = reinterpret_cast<const MSG*>(lp);
    if (code == HC_ACTION && message->message == WM_NULL && message->wParam == kCallbackFaultSignal) CallbackFault();
    return CallNextHookEx(nullptr, code, wp, lp);
}

__declspec(dllexport) LRESULT CALLBACK FaultingCallWndProc(int code, WPARAM wp, LPARAM lp) {
    const auto* message = reinterpret_cast<const CWPSTRUCT*>(lp);
    if (code == HC_ACTION && message->message == WM_NULL && message->wParam == kCallbackFaultSignal) CallbackFault();
    return CallNextHookEx(nullptr, code, wp, lp);
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH && FaultAtLoad()) CallbackFault();
    return TRUE;
}
