/*
 * Sends the facility's own debug lines to a log file or to the debugger output. The start step
 * chooses the hook functions by the release profile; where the profile keeps a log, the
 * command-line switch turns tracing on and opens the file, whose handle is published in gLog. The
 * Dump routines format their values as text and pass it to WriteDebugLine, which picks the
 * destination by that handle. Lines written before the file is open, or after it could not be
 * created, therefore go to the debugger.
 */
#include "EInternalDebug.h"

#include <shellapi.h>

#include <algorithm>
#include <cwctype>
#include <typeinfo>

#include "EAppType.h"
#include "EBase.h"
#include "ELowLevel.h"
#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "EReleaseProfile.h"
#include "Format.h"
#include "RaisedException.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

constexpr std::wstring_view kSwitch = L"--el_debug";
constexpr std::u16string_view kLogName = u"el_debug.log";

// The open log, kept until the process ends: the units that stop after this
// one still write to it, and the process end closes it. Nil while no file
// is open (then lines go to the debugger output).
constinit std::atomic<HANDLE> gLog{nullptr};

void NoTrace(std::u16string_view) {}
void ToDebugger(std::u16string_view text) { OutputDebugStringW(ToWide(text).c_str()); }

// SafeExec's trace of each unit step.
void TraceStep(std::u16string_view text) {
    // The start step installs this trace even without the switch, so the test here is what keeps
    // such runs from sending two lines per step to the debugger.
    if (!DebugLogSwitchedOn.load(std::memory_order_acquire)) return;
    WriteDebugLine(u"SafeExec");
    DumpString(text);
}

bool HasDebugSwitch() {
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments) return false;
    bool found = false;
    // Argument 0 is the program itself, so the search starts at 1.
    for (int i = 1; i < count && !found; ++i) {
        std::wstring argument(arguments[i]);
        // Lower-casing the argument lets "--EL_DEBUG" match too; kSwitch must therefore stay in
        // lower case.
        std::transform(argument.begin(), argument.end(), argument.begin(),
                       [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
        found = argument == kSwitch;
    }
    // The array and its strings are one block, which this single call frees.
    LocalFree(arguments);
    return found;
}

// The executable's folder with its trailing backslash.
std::u16string ProgramFolder() {
    std::u16string path = ModuleFileName(nullptr);
    // For "C:\Tools\app.exe" the last backslash is at 8, so everything from 9 on goes. Without a
    // separator npos + 1 wraps to 0 and the result is empty.
    path.erase(path.find_last_of(u"\\/") + 1);
    return path;
}

void OpenLog() {
    std::u16string name = ProgramFolder() + std::u16string(kLogName);
    if (const TDebugLogPlaceCheck check = DebugLogPlaceCheck.load()) {
        // The check works on a copy, so a name it changed before answering false is not used.
        std::u16string checked = name;
        if (check(checked)) name = std::move(checked);
    }
    // gLog is not set yet, so this line goes to the debugger and not into the file.
    WriteDebugLine(u"Using " + name);
    // CREATE_ALWAYS empties the log of an earlier run; the share flags let other programs open the
    // file while it is being written.
    const HANDLE file = CreateFileW(ToWide(name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                    FILE_FLAG_WRITE_THROUGH | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    // A log that cannot be created keeps no handle: its lines go to the debugger.
    if (file == INVALID_HANDLE_VALUE) return;
    constexpr unsigned char kByteOrderMark[] = {0xFF, 0xFE};
    DWORD written = 0;
    WriteFile(file, kByteOrderMark, sizeof kByteOrderMark, &written, nullptr);
    // Published only after the byte-order mark is written, so no line of another thread can come
    // before the mark.
    gLog.store(file, std::memory_order_release);
}

std::u16string Hex(std::uint32_t value) { return Format(u"%.8x", value); }
std::u16string Hex(const void* p) { return Format(u"%p", p); }
std::u16string HexWord(std::uintptr_t value) { return Format(u"%p", reinterpret_cast<const void*>(value)); }
std::u16string Decimal(std::uintptr_t value) { return Format(u"%u", value); }

std::u16string NameOf(const TClassInfo* cls) {
    return cls ? Utf8ToUtf16(cls->ClassName()) : std::u16string(u"TObject");
}

bool IsLanguageExceptionCode(DWORD code) {
    // Both ranges include their ends; codes between them, such as 0x0EEDFAD6, count as system
    // exceptions.
    return (code >= 0x0EEDFACE && code <= 0x0EEDFAD5) || (code >= 0x0EEDFADE && code <= 0x0EEDFAE5);
}

}  // namespace

void EInternalDebugStart() {
    if (!ReleaseProfile().InternalDebugLog) {
        DebugOutputHook = &ToDebugger;
        InternalErrorOutputHook = &DebugDumpString;
        InitDoneTraceHook = &NoTrace;
        return;
    }
    InternalErrorOutputHook = &DumpString;
    if (HasDebugSwitch()) {
        // Set before the file is opened and kept if that fails: the flag says that the switch was
        // given, not that a file exists.
        DebugLogSwitchedOn.store(true, std::memory_order_release);
        OpenLog();
    }
    InitDoneTraceHook = &TraceStep;
}

// SafeExec reads the hook before it runs a step, so this step is still traced when run through it,
// and later ones are not.
void EInternalDebugStop() { InitDoneTraceHook = nullptr; }

void WriteDebugLine(std::u16string_view text) {
    const HANDLE file = gLog.load(std::memory_order_acquire);
    if (!file) {
        ToDebugger(text);
        return;
    }
    // Text and line end are joined first so that one write carries both and another thread's line
    // cannot fall between them.
    std::u16string line(text);
    line += u"\r\n";
    // char16_t is UTF-16 little-endian on every Windows target: the bytes as they are.
    DWORD written = 0;
    // The length is in bytes: "abc" with its line end is 5 units, so 10 bytes.
    WriteFile(file, line.data(), static_cast<DWORD>(line.size() * sizeof(char16_t)), &written, nullptr);
}

void DumpString(std::u16string_view text) { WriteDebugLine(u"Dump(String): \"" + std::u16string(text) + u"\""); }

void DumpBoolean(bool value) { WriteDebugLine(value ? u"Dump(Boolean): True" : u"Dump(Boolean): False"); }

void DumpCardinal(std::uint32_t value) { WriteDebugLine(u"Dump(Cardinal): " + Decimal(value)); }

void DumpPointer(const void* p) { WriteDebugLine(u"Dump(Pointer): " + Hex(p)); }

void DumpClass(const TClassInfo* cls) { WriteDebugLine(u"Dump(Class): " + Hex(cls) + u" " + NameOf(cls)); }

void DumpObject(const TObject* object) {
    std::u16string line = u"Dump(Object): " + Hex(object) + u" " + NameOf(object ? &object->ClassInfo() : nullptr);
    // The cast of a nil object gives nil, so only a live Exception adds its message.
    if (const auto* e = dynamic_cast<const Exception*>(object)) line += u" \"" + e->Message() + u"\"";
    WriteDebugLine(line);
}

void DumpExceptionPointers(const EXCEPTION_POINTERS* p) {
    DumpPointer(p ? p->ContextRecord : nullptr);
    DumpPointer(p ? p->ExceptionRecord : nullptr);
}

void DumpContext(const CONTEXT& c) {
#if defined(_WIN64)
    WriteDebugLine(u"Dump(TContext): ContextFlags=" + Hex(c.ContextFlags) + u", RAX=" + HexWord(c.Rax) +
                   u", RBX=" + HexWord(c.Rbx) + u", RCX=" + HexWord(c.Rcx) + u", RDX=" + HexWord(c.Rdx) +
                   u", RSI=" + HexWord(c.Rsi) + u", RDI=" + HexWord(c.Rdi) + u", RBP=" + HexWord(c.Rbp) +
                   u", RSP=" + HexWord(c.Rsp) + u", RIP=" + HexWord(c.Rip) + u", EFlags=" + Hex(c.EFlags));
#else
    WriteDebugLine(u"Dump(TContext): ContextFlags=" + Hex(c.ContextFlags) + u", EAX=" + Hex(c.Eax) + u", EBX=" +
                   Hex(c.Ebx) + u", ECX=" + Hex(c.Ecx) + u", EDX=" + Hex(c.Edx) + u", ESI=" + Hex(c.Esi) +
                   u", EDI=" + Hex(c.Edi) + u", EBP=" + Hex(c.Ebp) + u", ESP=" + Hex(c.Esp) + u", EIP=" +
                   Hex(c.Eip) + u", EFlags=" + Hex(c.EFlags));
#endif
}

void DumpExceptionRecord(const EXCEPTION_RECORD& r) {
    std::u16string line = u"Dump(TExceptionRecord): Code=" + Hex(r.ExceptionCode) + u", Flags=" +
                          Hex(r.ExceptionFlags) + u", ExceptionAddress=" + Hex(r.ExceptionAddress);
    const DWORD count = r.NumberParameters;
    if (!IsLanguageExceptionCode(r.ExceptionCode)) {
        line += u", ExceptionRecord=" + Hex(r.ExceptionRecord) + u", NumberParameters=" + Decimal(count);
        // The count comes from the record and is printed as it stands, but the loop stops at the
        // size of the parameter array.
        for (DWORD i = 0; i < std::min<DWORD>(count, EXCEPTION_MAXIMUM_PARAMETERS); ++i)
            line += u", " + Decimal(r.ExceptionInformation[i]) + u" (" + HexWord(r.ExceptionInformation[i]) + u")";
        WriteDebugLine(line);
        return;
    }
    // Parameters beyond the record's count read as nil, so a short record still gives a complete
    // line.
    const auto parameter = [&](DWORD i) {
        return i < count ? reinterpret_cast<void*>(r.ExceptionInformation[i]) : nullptr;
    };
    line += u", OuterException=" + Hex(r.ExceptionRecord) + u", NumberParameters=" + Decimal(count) +
            u", ExceptAddr=" + Hex(parameter(0)) + u", ExceptObject=" + Hex(parameter(1));
    WriteDebugLine(line);
    // The object is named only when it is one of the runtime's objects.
    void* object = parameter(1);
    const auto* type = static_cast<const std::type_info*>(parameter(2));
    // The third parameter is probed before use because the record may hold any value there. When a
    // test fails, root stays nil and the object's line shows a nil address with the name TObject.
    const Exception* root = object && type && IsReadableMemory(type, sizeof(void*)) ? AsRootException(object, type)
                                                                                   : nullptr;
    DumpObject(root);
}

void TraceDebug(std::u16string_view text) noexcept {
    // Building the line allocates and may throw; an exception leaving a noexcept function would
    // end the process, so it is dropped here with the line.
    try {
        if (InternalDebugOn()) DumpString(text);
    } catch (...) {
    }
}

void DebugLogOrOutput(std::u16string_view text) noexcept {
    try {
        if (InternalDebugOn()) DumpString(text);
        else ToDebugger(text);
    } catch (...) {
    }
}

}  // namespace tolvane::errorreport
