/*
 * Keeps a per-thread exception context and, when the reporting code itself fails, writes out what
 * is known and ends the process. The two setters fill four thread-local slots. ReportInternalError
 * first writes short lines, so that something is left even if the fuller report fails, then passes
 * the slots to the installed hook. The default hook builds one text for output and message box and
 * ends the process itself. EBaseStart installs it together with the per-thread state hooks.
 */
#include "EBaseInternalError.h"

#include <windows.h>

#include <string>

#include "EAppType.h"
#include "EBase.h"
#include "EBasePanic.h"
#include "ELowLevelModules.h"
#include "ELowLevelStack.h"
#include "Format.h"
#include "RaisedException.h"
#include "RunError.h"
#include "TlsSlot.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// The calling thread's context for the next report.
constinit TTlsSlot gObject;
constinit TTlsSlot gAddress;
constinit TTlsSlot gExceptionRecord;
constinit TTlsSlot gContextRecord;

// MB_SERVICE_NOTIFICATION requires a null owner window, so the box must be called with nullptr as
// owner.
constexpr std::uint32_t kReportFlags = MB_SERVICE_NOTIFICATION | MB_TOPMOST | MB_TASKMODAL | MB_ICONERROR;

// The exception being handled: the one a handler made current, else the one
// being caught.
TRaisedException HandledException() {
    if (const TRaisedException* current = CurrentRaisedException()) return *current;
    return CaughtException();
}

// The result may point into the argument, so a temporary string passed here is good only until the
// end of the calling statement.
std::u16string_view OrNone(std::u16string_view text) { return text.empty() ? u"-none-" : text; }

// Address as distance from the base of the module that holds it (the
// address itself when no module holds it).
const void* DistanceFromModule(const void* address) {
    // With a module based at $400000, address $401234 gives $1234. Without a module the base is 0
    // and the address stays whole.
    return reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(address) -
                                         reinterpret_cast<std::uintptr_t>(FindModuleOfAddress(address)));
}

}  // namespace

// Only the pointers are kept; the object is neither copied nor owned, so it must still exist when
// the report reads it.
void SetInternalErrorException(const void* object, const void* address) noexcept {
    gObject.Set(const_cast<void*>(object));
    gAddress.Set(const_cast<void*>(address));
}

void SetInternalErrorOSException(const void* exceptionRecord, const void* contextRecord) noexcept {
    gExceptionRecord.Set(const_cast<void*>(exceptionRecord));
    gContextRecord.Set(const_cast<void*>(contextRecord));
}

void InternalErrorOutput(std::u16string_view line) {
    // The hook is loaded once, so the test and the call use the same pointer even if another
    // thread changes it.
    if (const TInternalErrorOutputProc hook = InternalErrorOutputHook.load(std::memory_order_acquire)) {
        hook(line);
        return;
    }
    OutputDebugStringW(ToWide(line).c_str());
}

void ReportInternalError(std::u16string_view stage, std::u16string_view message) {
    // Must come first: nearly every later call can overwrite the thread's last error.
    const DWORD lastError = GetLastError();
    if (DebuggerAttached()) BreakIntoDebugger();
    // Comes before the lines are built, so that their strings are allocated from the panic heap if
    // one could be created.
    PanicModeOn();
    const TRaisedException handled = HandledException();
    InternalErrorOutput(u"[WARNING] EmberLog internal error");
    InternalErrorOutput(OrNone(stage));
    InternalErrorOutput(OrNone(message));
    InternalErrorOutput(Format(u"%p", handled.Address));
    InternalErrorOutput(Format(u"%p", ErrorAddr()));
    InternalErrorOutput(Format(u"%u", lastError));
    if (handled.Root) {
        InternalErrorOutput(OrNone(Utf8ToUtf16(handled.Root->ClassName())));
        InternalErrorOutput(OrNone(handled.Root->Message()));
    } else {
        // Two placeholders stand for class and message, so the output has eight lines in either
        // case.
        InternalErrorOutput(u"-none-");
        InternalErrorOutput(u"-none-");
    }
    // PanicModeOn returns at once when panic mode was already on, so reporting is switched off
    // here as well.
    SetHandlingActive(false);
    if (const TInternalErrorReportProc hook = InternalErrorReportHook.load(std::memory_order_acquire))
        hook(stage, message, lastError, gContextRecord.Get(), gExceptionRecord.Get(), gAddress.Get(), gObject.Get());
    // Reached only when no hook is set or the hook returned; the default one does not return.
    SetInternalErrorException(nullptr, nullptr);
    SetInternalErrorOSException(nullptr, nullptr);
    TerminateProcess(GetCurrentProcess(), kInternalErrorExitCode);
    // Fallback should TerminateProcess fail; the function is declared as not returning.
    ExitProcess(kInternalErrorExitCode);
}

void DefaultInternalErrorReport(std::u16string_view stage, std::u16string_view message, std::uint32_t lastError,
                                const void*, const void*, const void* exceptAddress, const void*) {
    const TRaisedException handled = HandledException();
    // The address stored by the setters counts only when the handled exception has none.
    const void* address = handled.Address ? handled.Address : exceptAddress;
    const void* errorAddress = ErrorAddr();
    // The facility is linked into each module, so the module that holds
    // this code is the one whose options it uses.
    const std::u16string thisModule = ModuleFileName(ThisModuleHandle());
    std::u16string report = u"EmberLog have encountered an internal error:\r\n";
    report += u"EmberLog version: 7.0.6.0\r\n";
    report += Format(u"ModuleName: %s\r\n", thisModule);
    report += Format(u"Current instance: %s\r\n", thisModule);
    report += Format(u"Primary instance: %s\r\n", ModuleFileName(nullptr));
    report += Format(u"Stage/code: %s\r\n", stage);
    report += Format(u"Message: %s\r\n", message);
    report += Format(u"ExceptAddr: %p (%p)\r\n", address, DistanceFromModule(address));
    report += Format(u"ErrorAddr: %p (%p)\r\n", errorAddress, DistanceFromModule(errorAddress));
    // Shown signed here but unsigned in ReportInternalError: $80070005 appears as -2147024891 here
    // and as 2147942405 there.
    report += Format(u"GetLastError: %d\r\n", static_cast<std::int32_t>(lastError));
    report += Format(u"ExceptionType: %s\r\n", handled.Root ? Utf8ToUtf16(handled.Root->ClassName()) : u"");
    report += Format(u"ExceptionMessage: %s", handled.Root ? handled.Root->Message() : u"");
    InternalErrorOutput(report);
    LowLevelMessageBox(report, u"EmberLog internal error", kReportFlags, nullptr);
    TerminateProcess(GetCurrentProcess(), kInternalErrorExitCode);
    ExitProcess(kInternalErrorExitCode);
}

// Overwrites whatever the three hooks held before, so a replacement hook has to be set after this
// step.
void EBaseStart() {
    DevelopmentEnvironmentFlag = RunsInsideIDE() ? 1 : 0;
    InternalErrorReportHook = &DefaultInternalErrorReport;
    IsActiveInThreadHook = &DefaultIsActiveInThread;
    SetStateInThreadHook = &DefaultSetStateInThread;
}

}  // namespace tolvane::errorreport
