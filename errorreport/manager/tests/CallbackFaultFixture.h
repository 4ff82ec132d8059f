// The contract of the library callback_fault_fixture (CallbackFaultFixture.cpp),
// whose code faults where the system calls it back: its entry point while it
// loads, when the environment variable TOLVANE_FAULT_AT_LOAD is "1" (in its
// own code), "strlen" (inside the C runtime's strlen, given a pointer to
// no memory), "overflow" (its stack overflows) or "throw" (a C++ exception
// of its own runtime leaves the entry point); "hold" keeps it inside its
// entry point, under the system's loader lock, after it sets the event
// HeldAtLoadEvent(false), until the event HeldAtLoadEvent(true) is set; its
// hook procedures for the message WM_NULL with wParam kCallbackFaultSignal
// (posted for the WH_GETMESSAGE one, sent for the WH_CALLWNDPROC one),
// passing every other message on. Each fault is a write to a page of no
// access in the export CallbackFault, whose address places a report's;
// the WH_GETMESSAGE procedure FaultingLeafGetMessageProc instead calls
// the export CallbackLeafFault with the message's lParam, a TLeafFault: the
// fault lies in a system routine or at address 0, the library's two
// routines below it. The export LeafFaultThread, a thread's start routine,
// calls CallbackLeafFault with its parameter.
#pragma once

#include <windows.h>

#include <string>

namespace tolvane::errorreport::fixtures {

inline constexpr WPARAM kCallbackFaultSignal = 0x7A11;
inline constexpr wchar_t kFaultAtLoadVariable[] = L"TOLVANE_FAULT_AT_LOAD";
inline constexpr wchar_t kFaultAtLoadOwn[] = L"1";
inline constexpr wchar_t kFaultAtLoadInStrlen[] = L"strlen";
inline constexpr wchar_t kFaultAtLoadOverflow[] = L"overflow";
inline constexpr wchar_t kFaultAtLoadThrow[] = L"throw";
inline constexpr wchar_t kHoldAtLoad[] = L"hold";
inline constexpr char kCallbackFaultName[] = "CallbackFault";
inline constexpr char kFaultingGetMessageProcName[] = "FaultingGetMessageProc";
inline constexpr char kFaultingCallWndProcName[] = "FaultingCallWndProc";
inline constexpr char kFaultingLeafGetMessageProcName[] = "FaultingLeafGetMessageProc";
inline constexpr char kCallbackLeafFaultName[] = "CallbackLeafFault";
inline constexpr char kLeafFaultThreadName[] = "LeafFaultThread";

// The name of the "hold" mode's event that the entry point sets once it
// runs (Release false) or waits for (True), of the calling process.
inline std::wstring HeldAtLoadEvent(bool release) {
    return std::wstring(release ? L"TolvaneFixtureRelease-" : L"TolvaneFixtureHeld-") +
           std::to_wstring(GetCurrentProcessId());
}

enum TLeafFault : LPARAM {
    lfStrlen = 0,  // the C runtime's strlen given address 16
    lfNull = 1,    // a call through a null pointer
    lfRaise = 2,   // RaiseException of an access violation
};

}  // namespace tolvane::errorreport::fixtures
