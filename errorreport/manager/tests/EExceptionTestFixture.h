// Small fixtures of the exception information object's tests: a recording
// system door, exception data and hand-made call stacks.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "EException.h"

namespace tolvane::errorreport::testing {

// Answers the questions that exception information objects ask of the system from plain fields, so
// a test sets the wanted state and runs without real windows, memory or processes. A test hands
// its fake to TEnvironmentScope, which keeps it installed while the scope lives. ExceptionData
// supplies the raised exception, while SourceFrame and ModuleFrame make entries that StackOf
// gathers into a list. The two counters record how often window state and processes were asked
// for, so a test can also check that nothing was queried.
class TFakeInfoEnvironment : public TExceptionInfoEnvironment {
public:
    int WindowQueries = 0;
    int ProcessRefreshes = 0;
    std::u16string Application = u"Midlark";
    std::u16string Executable = u"C:\\Program Files\\Midlark\\midlark.exe";
    std::u16string Library = u"C:\\Program Files\\Midlark\\fadrel.dll";
    std::map<std::u16string, std::u16string> Variables;
    std::map<std::u16string, std::u16string> Versions;
    std::uint32_t ErrorCode = 0;
    bool HasErrorCode = false;
    std::u16string ObjectMessage;
    // Borrowed pointer: nothing here frees it, so the test keeps the options alive for as long as
    // they can be read.
    TEmberModuleOptions* LibraryOptions = nullptr;
    // Readable memory: a copy of Bytes at Base.
    std::uintptr_t Base = 0;
    std::vector<std::uint8_t> Bytes;
    double Clock = 46000.25;

    double Now() override { return Clock; }
    std::uintptr_t Top = 0x190000, Frame = 0x18F000;
    std::uintptr_t CurrentStackTop() override { return Top; }
    std::uintptr_t CurrentStackFrame() override { return Frame; }
    // The comma operator bumps the counter before the value is returned. The cursor and the text
    // queries below count in the same field, so WindowQueries is one total over all of them.
    std::uintptr_t ForegroundWindow() override { return ++WindowQueries, 0x10010; }
    std::uintptr_t FocusWindow() override { return ++WindowQueries, 0x10020; }
    std::uintptr_t CurrentCursor() override { return ++WindowQueries, 0x10030; }
    TCursorPoint CursorPos() override { return ++WindowQueries, TCursorPoint{120, 45}; }
    std::u16string FormClassName(std::uintptr_t w) override { return ++WindowQueries, Name(u"FormClass", w); }
    std::u16string FormText(std::uintptr_t w) override { return ++WindowQueries, Name(u"FormText", w); }
    std::u16string ControlClassName(std::uintptr_t w) override { return ++WindowQueries, Name(u"ControlClass", w); }
    std::u16string ControlText(std::uintptr_t w) override { return ++WindowQueries, Name(u"ControlText", w); }
    TEmberModuleOptions* LibraryModuleOptions() override { return LibraryOptions; }
    std::u16string ExecutableFileName() override { return Executable; }
    std::u16string LibraryModuleFileName() override { return Library; }
    std::u16string ApplicationName() override { return Application; }
    std::u16string ModuleDisplayName(std::u16string_view path) override { return u"display of " + std::u16string(path); }
    std::u16string FileVersionText(std::u16string_view path) override {
        // A path without an entry gives an empty text. The key must match the path exactly,
        // including case.
        const auto it = Versions.find(std::u16string(path));
        return it == Versions.end() ? std::u16string() : it->second;
    }
    std::u16string DefaultVariable(std::u16string_view name) override {
        const auto it = Variables.find(std::u16string(name));
        return it == Variables.end() ? std::u16string() : it->second;
    }
    bool IsReadable(std::uintptr_t address, std::size_t size) override {
        // The size is compared with what is left after the offset, so a huge size cannot wrap
        // around. With Base 0x1000 and 32 bytes, address 0x1010 has offset 16: a size of 16
        // passes, 17 fails.
        return address >= Base && address - Base <= Bytes.size() && size <= Bytes.size() - (address - Base);
    }
    bool ReadMemory(std::uintptr_t address, void* out, std::size_t size) override {
        // A partly covered range copies nothing and leaves the output untouched.
        if (!IsReadable(address, size)) return false;
        std::memcpy(out, Bytes.data() + (address - Base), size);
        return true;
    }
    bool NativeErrorCode(const void*, std::uint32_t& code) override {
        // The code is stored even when the result is false, so callers go by the result and not by
        // the value.
        code = ErrorCode;
        return HasErrorCode;
    }
    bool NativeMessage(const void*, std::u16string& message) override {
        message = ObjectMessage;
        // An empty ObjectMessage stands for an object without a message.
        return !ObjectMessage.empty();
    }
    void RefreshProcesses(TEmberProcessesList& list) override {
        ++ProcessRefreshes;
        TEmberProcessInfo p;
        p.ProcessID = 4;
        p.Name = u"System";
        // Appends without clearing the list first; ProcessRefreshes shows whether a second fill
        // took place.
        list.Add(p);
    }

private:
    static std::u16string Name(std::u16string_view what, std::uintptr_t window) {
        // The digit is the second lowest hex digit of the handle: 0x10010 gives "FormClass#1" and
        // 0x10020 gives "FormClass#2". This lets a test see which window a text was read from.
        return std::u16string(what) + u"#" + std::u16string(1, static_cast<char16_t>(u'0' + (window >> 4 & 0xF)));
    }
};

// Installs an environment for one test.
class TEnvironmentScope {
public:
    explicit TEnvironmentScope(TExceptionInfoEnvironment& environment) { SetExceptionInfoEnvironment(&environment); }
    // Goes back to null, not to the environment installed before, so an inner scope would also end
    // the outer one. The environment is held by address and must outlive the scope.
    ~TEnvironmentScope() { SetExceptionInfoEnvironment(nullptr); }
    TEnvironmentScope(const TEnvironmentScope&) = delete;
    TEnvironmentScope& operator=(const TEnvironmentScope&) = delete;
};

inline TExceptionData ExceptionData(std::u16string type, std::u16string message,
                                    std::u16string module = u"C:\\Program Files\\Midlark\\midlark.exe") {
    TExceptionData data;
    data.ExceptionModule = 0x400000;
    data.ExceptionModuleName = std::move(module);
    // Lies 0x1234 above the module base set in ExceptionModule, so the address belongs to the
    // named module.
    data.ExceptionAddress = 0x401234;
    data.ExceptionThreadID = 7;
    data.StackTop = 0x130000;
    data.StackPoint = 0x12F000;
    data.ExceptionType = std::move(type);
    data.ExceptionMessage = std::move(message);
    return data;
}

// A frame resolved to a source line.
inline TEmberDebugInfo SourceFrame(std::uint32_t thread, std::u16string unit, std::u16string className,
                                   std::u16string procedure, std::int32_t lineOffset) {
    TEmberDebugInfo e;
    e.ThreadID = thread;
    e.Methods = 1u << 5;
    e.Location.Address = 0x401000;
    e.Location.Module = 0x400000;
    e.Location.ModuleName = u"C:\\Program Files\\Midlark\\midlark.exe";
    e.Location.UnitName = std::move(unit);
    e.Location.ClassName = std::move(className);
    e.Location.ProcedureName = std::move(procedure);
    e.Location.ProcOffsetLine = lineOffset;
    e.Location.LineNumber = 10 + lineOffset;
    e.Location.DebugDetail = ddSourceCode;
    return e;
}

// A frame known only by its module.
inline TEmberDebugInfo ModuleFrame(std::uint32_t thread, std::u16string module, std::uintptr_t base,
                                   std::uintptr_t address) {
    TEmberDebugInfo e;
    e.ThreadID = thread;
    e.Methods = 1u << 5;
    e.Location.Address = address;
    e.Location.Module = base;
    e.Location.ModuleName = std::move(module);
    e.Location.DebugDetail = ddModule;
    return e;
}

// Adds the frames in the order written; no frames give an empty list. The caller owns the result.
inline TOwnedStackList StackOf(std::initializer_list<TEmberDebugInfo> frames) {
    TOwnedStackList list = NewDefaultStackList();
    for (const TEmberDebugInfo& frame : frames) list->Add(frame);
    return list;
}

}  // namespace tolvane::errorreport::testing
