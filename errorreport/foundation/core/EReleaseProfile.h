// The release of the facility a deliverable carries: the converter's
// release and the test host's older one are built from the same units, and
// the few places that differ read the selected profile here. A program
// selects its profile as the first entry of its unit table (before any unit
// of the facility starts); nothing selects one in the converter, whose
// release is the default.
#pragma once

#include <atomic>

namespace tolvane::errorreport {

struct TReleaseProfile {
    const char* Name;
    // EInternalDebug: "--el_debug" writes "el_debug.log" and the trace of the
    // hooks and unit steps; without it debug output goes to the debugger.
    bool InternalDebugLog;
    // The module list and the debug-information list lock with their own
    // critical sections instead of the global one.
    bool OwnListLocks;
    // The module list hooks LoadLibraryExW and refreshes itself after a new module.
    bool RefreshModulesOnLoad;
    // EDLLs releases its cached strings at the leak check's begin step itself.
    bool DLLsReleaseAtBeginCheck;
    // The dialogs run the application's message-processing hook while they wait.
    bool ProcessMessagesHook;
    // Symbol names of the "_Z" form are unmangled.
    bool UnmangleItaniumNames;
    // A dynamic array's leak line: "Array: Len - %d, Ref count - %d" (length
    // first) instead of the reference count first.
    bool ArrayLeakLengthFirst;
    // The report's virtual-machine line (option soCmpVM, item 5.12).
    bool VirtualMachineLine;
    // The send step sets the macro "_BugIDSource".
    bool BugIDSourceMacro;
    // The exception readers name the runtime's exit-code exception "_TExitDllException".
    bool ExitDllExceptionCase;
    // Process image names may come from K32GetProcessImageFileNameW.
    bool K32ProcessImageFileName;
    // GetEmberLog's manager also answers IExceptionHandling.
    bool OffersExceptionHandling;
};

inline constexpr TReleaseProfile kConverterRelease{
    .Name = "Midlark",
    .InternalDebugLog = false,
    .OwnListLocks = false,
    .RefreshModulesOnLoad = false,
    .DLLsReleaseAtBeginCheck = false,
    .ProcessMessagesHook = true,
    .UnmangleItaniumNames = true,
    .ArrayLeakLengthFirst = false,
    .VirtualMachineLine = true,
    .BugIDSourceMacro = true,
    .ExitDllExceptionCase = true,
    .K32ProcessImageFileName = true,
    .OffersExceptionHandling = true,
};

inline constexpr TReleaseProfile kTestHostRelease{
    .Name = "Benchly",
    .InternalDebugLog = true,
    .OwnListLocks = true,
    .RefreshModulesOnLoad = true,
    .DLLsReleaseAtBeginCheck = true,
    .ProcessMessagesHook = false,
    .UnmangleItaniumNames = false,
    .ArrayLeakLengthFirst = true,
    .VirtualMachineLine = false,
    .BugIDSourceMacro = false,
    .ExitDllExceptionCase = false,
    .K32ProcessImageFileName = false,
    .OffersExceptionHandling = false,
};

inline constinit std::atomic<const TReleaseProfile*> gReleaseProfile{&kConverterRelease};

inline const TReleaseProfile& ReleaseProfile() noexcept { return *gReleaseProfile.load(std::memory_order_acquire); }
inline void SelectReleaseProfile(const TReleaseProfile& profile) noexcept {
    gReleaseProfile.store(&profile, std::memory_order_release);
}

}  // namespace tolvane::errorreport
