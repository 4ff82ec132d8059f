/*
 * Gathers what is known about a failure inside the facility, writes it to a log file, the debug
 * output and a message box, and then ends the process. FullInternalErrorReport drives this: it
 * fills one report record from the exception address, the exception object, the raw exception
 * record and the thread's last remembered exception, and then has the texts made from it. The
 * stack dumps turn their own standard exceptions into text, so a broken stack doesn't cost the
 * rest of the report. The file is saved before the box appears, because the box waits for the
 * user.
 */
#include "ExceptionLog7Win.h"

#include <windows.h>

#include <exception>
#include <string>
#include <vector>

#include "EAppType.h"
#include "EBase.h"
#include "ECompatibilityWin.h"
#include "EException.h"
#include "EExceptionInfo.h"
#include "ELowLevelFiles.h"
#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "ESysInfo.h"
#include "EToolsWin.h"
#include "EInfoFormatWin.h"
#include "ExceptionLog7.h"
#include "Exception.h"

namespace tolvane::errorreport {

namespace {

// Each detail's enum value is its bit number in the set.
constexpr TEmberDebugDetails kAllDebugDetails =
    (1u << ddModule) | (1u << ddUnit) | (1u << ddProcedure) | (1u << ddSourceCode);

// Tries for a full location first and settles for the module alone. Each service may be unset;
// with none of them the description rests on the address only.
std::u16string DescribeAddress(std::uintptr_t address) {
    TELLocationInfo location;
    location.Address = address;
    if (CallStackServices.FindLocationInfo && CallStackServices.FindLocationInfo(address, location)) {
        if (CallStackServices.CompleteLocationInfo) CallStackServices.CompleteLocationInfo(location);
    } else if (CallStackServices.FindModule) {
        CallStackServices.FindModule(address, location);
    }
    // The services get the record by reference, so the address is set again to make sure the text
    // is about the one asked for.
    location.Address = address;
    return AddressDescription(location);
}

// The file of the module that holds Address (empty: none).
std::u16string ModuleFileName(std::uintptr_t address) {
    const HMODULE module = FindModuleOfAddress(reinterpret_cast<const void*>(address));
    return module ? LockedModuleFileName(module) : std::u16string();
}

// Class name and message of a root exception object (both empty otherwise).
void ObjectFacts(const void* object, const void* address, std::u16string& className, std::u16string& message) {
    // Without an object the two strings keep what they held, so callers pass them in empty or with
    // a fallback text already in place.
    if (!object) return;
    TExceptionData data;
    ExceptionDataFromObject(reinterpret_cast<std::uintptr_t>(address), reinterpret_cast<std::uintptr_t>(object), data);
    className = data.ExceptionType;
    message = data.ExceptionMessage;
}

// One '?' stands for each UTF-16 unit outside ASCII, so a character stored as a surrogate pair
// gives two.
std::string AsciiBytes(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The facility's own exceptions carry a UTF-16 message, which is taken as it is. For others the
// bytes of what() are widened one by one, not decoded. The unsigned cast matters where char is
// signed: byte 0xE9 becomes U+00E9, but would turn into U+FFE9 without it.
std::u16string ExceptionText(const std::exception* e) {
    if (const auto* root = dynamic_cast<const Exception*>(e)) return root->Message();
    std::u16string text;
    for (const char* c = e ? e->what() : "unknown"; *c; ++c) text += static_cast<unsigned char>(*c);
    return text;
}

}  // namespace

std::u16string GetCallStackDump(const TEmberBaseStackList& list) {
    try {
        return CallStackDumpText(list);
    } catch (const std::exception& e) {
        return CallStackDumpFailure(0, ExceptionText(&e));
    }
}

std::u16string GetCallStackDump(std::uintptr_t address) {
    std::u16string text;
    try {
        TStackBuildArgs args;
        args.FirstAddr = address;
        args.DebugDetails = kAllDebugDetails;
        args.RunningThread = true;
        args.ShowBeginCalls = true;
        TOwnedStackList list;
        // Reading debug information can itself fail, so a standard exception here leads to a
        // second attempt without it. If that fails too, the outer handler returns the failure text
        // for this address.
        try {
            list = CreateCallStack(args);
        } catch (const std::exception&) {
            args.GetDebugInfo = false;
            list = CreateCallStack(args);
        }
        text = CallStackDumpText(*list);
    } catch (const std::exception& e) {
        text += CallStackDumpFailure(address, ExceptionText(&e));
    }
    return text;
}

std::u16string InternalCrashReportFileName() {
    std::u16string name = ModuleFileOf(nullptr);
    const std::size_t dot = name.rfind(u'.');
    const std::size_t slash = name.find_last_of(u"\\/");
    // Only a dot after the last separator starts an extension: "C:\app\tool.exe" becomes
    // "C:\app\tool.log", while "C:\app.v2\tool" keeps its folder name and becomes
    // "C:\app.v2\tool.log".
    if (dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash)) name.resize(dot);
    name += u".log";
    // The name goes in by reference and may come back changed, so callers must use the returned
    // name and not build it themselves.
    EnsureAccessibleFileName(name, false, false);
    return name;
}

void FullInternalErrorReport(std::u16string_view stage, std::u16string_view message, std::uint32_t lastError,
                             const void* contextRecord, const void* exceptionRecord, const void* exceptAddress,
                             const void* exceptObject) {
    (void)lastError;
    (void)contextRecord;
    // Everything up to the end of the process runs inside this block: an exception that left the
    // function would skip the termination below.
    try {
        const auto* record = static_cast<const EXCEPTION_RECORD*>(exceptionRecord);
        TInternalCrashReport report;
        report.Date = DateTimeToRFC822(NowDateTime());
        report.OS = GetOSType();
        report.Section = std::u16string(stage);
        report.Descr = std::u16string(message);

        // The current exception.
        std::uintptr_t address = reinterpret_cast<std::uintptr_t>(exceptAddress);
        // The address the caller passed wins; the record's own is only the fallback. With neither,
        // the parts that need an address stay empty.
        if (!address && record) address = reinterpret_cast<std::uintptr_t>(record->ExceptionAddress);
        if (address) {
            report.Address = PointerToHex(address);
            report.Module = ModuleFileName(address);
        }
        ObjectFacts(exceptObject, exceptAddress, report.Exception, report.Message);

        // 32 bytes at the exception address.
        std::int16_t bytes[32];
        // Each byte is tested by itself because the range can cross into an unreadable page. From
        // 0x401FF0, the first 16 bytes lie before the page border at 0x402000; if the next page
        // can't be read, the other 16 become -1. The 16-bit elements keep that mark apart from a
        // real 0xFF.
        if (address && IsReadableMemory(reinterpret_cast<const void*>(address), 1)) {
            for (std::size_t i = 0; i < 32; ++i) {
                const auto* p = reinterpret_cast<const std::uint8_t*>(address + i);
                bytes[i] = IsReadableMemory(p, 1) ? *p : -1;
            }
            report.Dump = CrashDumpText(bytes);
        }

        // The thread's last exception.
        std::u16string lastStack;
        const TLastThreadExceptionProc last = LastThreadExceptionHook.load();
        // Both the hook and its result may be null; the fields about the last exception and its
        // stack then stay empty.
        if (TEmberExceptionInfo* info = last ? last() : nullptr) {
            report.LastAddr = DescribeAddress(info->Address());
            report.LastModule = ModuleFileName(info->Address());
            report.LastException = info->ExceptionClass();
            report.LastMessage = info->ExceptionMessage();
            lastStack = GetCallStackDump(info->CallStack());
        }

        // The active object.
        ObjectFacts(exceptObject, exceptAddress, report.ActiveClass, report.ActiveMessage);
        // The raw record is consulted only when the object yielded neither a class nor a message.
        if (report.ActiveClass.empty() && report.ActiveMessage.empty() && record) {
            if (IsAnyLanguageExceptionCode(record->ExceptionCode)) {
                // Parameter 0 is used as the raise address and parameter 1 as the object. The
                // address text goes in first, so it remains as the message when there is no
                // object; otherwise ObjectFacts replaces it.
                if (record->NumberParameters > 0)
                    report.ActiveMessage = DescribeAddress(record->ExceptionInformation[0]);
                if (record->NumberParameters > 1 && record->ExceptionInformation[1] != 0)
                    ObjectFacts(reinterpret_cast<const void*>(record->ExceptionInformation[1]),
                                reinterpret_cast<const void*>(record->ExceptionInformation[0]), report.ActiveClass,
                                report.ActiveMessage);
            } else {
                report.ActiveClass = u"Non-Delphi exception";
                std::vector<std::uintptr_t> parameters;
                // The record's array has room for EXCEPTION_MAXIMUM_PARAMETERS entries, so a
                // damaged count can't lead the loop past its end.
                for (DWORD i = 0; i < record->NumberParameters && i < EXCEPTION_MAXIMUM_PARAMETERS; ++i)
                    parameters.push_back(record->ExceptionInformation[i]);
                report.ActiveMessage = ExternalExceptionText(record->ExceptionCode, parameters);
            }
        }
        report.ActiveAddr = address ? DescribeAddress(address) : std::u16string();

        report.FileName = InternalCrashReportFileName();
        // An earlier report of the same name is removed first, so that old content can't be taken
        // for this crash.
        ForceDeleteFile(report.FileName);
        const std::u16string fileText =
            InternalCrashReportFileText(report, address ? GetCallStackDump(address) : std::u16string(), lastStack);
        SaveAnsiStringToFile(report.FileName, AsciiBytes(fileText) + "\r\n", false);

        const std::u16string text = InternalCrashReportText(report);
        LowLevelDebugOutput(text);
        const std::u16string box = InternalCrashBoxText(text);
        const std::u16string caption(kCrashReportCaption);
        // wchar_t is 16 bits wide on Windows, so the UTF-16 text can be passed by a cast.
        // MB_SERVICE_NOTIFICATION requires a null owner window; giving the box an owner would make
        // the call fail.
        MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(box.c_str()),
                    reinterpret_cast<const wchar_t*>(caption.c_str()),
                    MB_ICONERROR | MB_TASKMODAL | MB_TOPMOST | MB_SERVICE_NOTIFICATION);
    } catch (const std::exception& e) {
        LowLevelDebugOutput(u"FullInternalErrorReport fail: " + ExceptionText(&e));
    } catch (...) {
        LowLevelDebugOutput(u"FullInternalErrorReport fail: ");
    }
    // TerminateProcess runs no DLL detach code and no static destructors, so nothing of the failed
    // facility gets another turn. ExitProcess is reached only if that call returns, and keeps the
    // promise of [[noreturn]].
    TerminateProcess(GetCurrentProcess(), kCrashReportExitCode);
    ExitProcess(kCrashReportExitCode);
}

}  // namespace tolvane::errorreport
