// The library callback_fault_fixture: see CallbackFaultFixture.h.
#include "CallbackFaultFixture.h"

extern "C" __declspec(dllexport) __attribute__((noinline)) void CallbackFault() {
    static void* const page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    *static_cast<volatile int*>(page) = 1;
}

namespace {

using tolvane::errorreport::fixtures::kCallbackFaultSignal;

bool FaultAtLoad() {
    wchar_t value[4] = {};
    return GetEnvironmentVariableW(tolvane::errorreport::fixtures::kFaultAtLoadVariable, value, 4) == 1 &&
           value[0] == L'1';
}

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

__declspec(dllexport) LRESULT CALLBACK FaultingCallWndProc(int code, WPARAM wp, LPARAM lp) {
    return FaultOnSignal<CWPSTRUCT>(code, wp, lp);
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH && FaultAtLoad()) CallbackFault();
    return TRUE;
}
