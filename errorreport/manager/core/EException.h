// The exception information object (unit EException): one captured
// exception from its registration by the exception manager until the last
// report, dialog and sender are done with it. It keeps a copy of the raw
// exception data (record, context, stack bounds), the reader of the exception
// object, a private copy of the module options, the call stack, the module
// and process lists, the active window and control, the time, the life-cycle
// flags and the bug identifier that groups equal failures. Everything it
// needs from the system comes through TExceptionInfoEnvironment, which the
// Win32 binding (win/EExceptionWin) installs at start-up and tests replace.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "ECallStack.h"
#include "EClassesBase.h"
#include "EClassesFilters.h"
#include "EClassesOptions.h"
#include "EExceptionInfo.h"
#include "ESysInfoProcesses.h"

namespace tolvane::errorreport {

class TEmberExceptionInfo;
class TEmberModulesList;  // the module list of the Win32 side (EModules.h)

// ---- the process-width copies of the operating system's records ----

// The exception record as the system lays it out in the process's pointer
// width (80 bytes in a 32-bit process, 152 in a 64-bit one).
using TExceptionRecordCopy = TExceptionRecordData;
inline constexpr std::size_t kExceptionRecordSize = sizeof(void*) == 8 ? 152 : 80;
static_assert(sizeof(TExceptionRecordCopy) == kExceptionRecordSize);

// The registers a report shows, by name.
enum class TContextRegister : std::uint8_t { Ax, Bx, Cx, Dx, Si, Di, Bp, Sp, Ip, Flags };

// The thread context as the system lays it out in the process's width: in
// a 32-bit process the x86 context without the extended-register area (204
// bytes), in a 64-bit process the native context (1232 bytes, 16-byte
// aligned). The register accessors read the width's own registers (Eip..Eax
// or Rip..Rax).
struct alignas(16) TExceptionContextCopy {
    static constexpr std::size_t kSize = sizeof(void*) == 8 ? 1232 : 204;
    std::uint8_t Bytes[kSize] = {};

    // The byte offset of a register in this width's layout (Ax Bx Cx Dx Si
    // Di Bp Sp Ip Flags); Flags is 32 bits wide, the others a pointer.
    static constexpr std::size_t Offset(TContextRegister reg) noexcept {
        constexpr std::size_t offsets64[] = {0x78, 0x90, 0x80, 0x88, 0xA8, 0xB0, 0xA0, 0x98, 0xF8, 0x44};
        constexpr std::size_t offsets32[] = {0xB0, 0xA4, 0xAC, 0xA8, 0xA0, 0x9C, 0xB4, 0xC4, 0xB8, 0xC0};
        const auto i = static_cast<std::size_t>(reg);
        return sizeof(void*) == 8 ? offsets64[i] : offsets32[i];
    }
    std::uintptr_t Register(TContextRegister reg) const noexcept;
    void SetRegister(TContextRegister reg, std::uintptr_t value) noexcept;
    std::uintptr_t InstructionPointer() const noexcept { return Register(TContextRegister::Ip); }
    std::uintptr_t StackPointer() const noexcept { return Register(TContextRegister::Sp); }
    std::uintptr_t FramePointer() const noexcept { return Register(TContextRegister::Bp); }
    // No context was captured: Ip, Sp, Bp, Di, Si, Bx, Dx, Cx and Ax all 0.
    bool Empty() const noexcept;
};

// A screen point.
struct TCursorPoint {
    std::int32_t X = 0;
    std::int32_t Y = 0;
    friend bool operator==(const TCursorPoint&, const TCursorPoint&) = default;
};

// ---- what the object asks of the system ----

// The door to the system. Every answer has a harmless default, so an
// object made before the binding is installed (or in a test that does not
// care) still works: no windows, no lists, time 0.
class TExceptionInfoEnvironment {
public:
    virtual ~TExceptionInfoEnvironment() = default;

    // The local date-time now (days since 1899-12-30, millisecond precision).
    virtual double Now() { return 0; }
    // The calling thread's top of stack and current stack frame.
    virtual std::uintptr_t CurrentStackTop() { return 0; }
    virtual std::uintptr_t CurrentStackFrame() { return 0; }

    // The foreground window, the focused window, the cursor and its position.
    virtual std::uintptr_t ForegroundWindow() { return 0; }
    virtual std::uintptr_t FocusWindow() { return 0; }
    virtual std::uintptr_t CurrentCursor() { return 0; }
    virtual TCursorPoint CursorPos() { return {}; }
    // Class names and texts of a window (a form) and of a control. Texts of
    // windows of other threads are read without sending them a message.
    virtual std::u16string FormClassName(std::uintptr_t window) { (void)window; return {}; }
    virtual std::u16string FormText(std::uintptr_t window) { (void)window; return {}; }
    virtual std::u16string ControlClassName(std::uintptr_t window) { (void)window; return {}; }
    virtual std::u16string ControlText(std::uintptr_t window) { (void)window; return {}; }

    // The options of the module that holds the library (nil when none), the
    // library's current options (the Win32 side ends the process when there
    // are none, as the library's accessor does), and the file names of the
    // executable and of the library's module.
    virtual TEmberModuleOptions* LibraryModuleOptions() { return nullptr; }
    virtual TEmberModuleOptions* CurrentOptions() { return nullptr; }
    virtual std::u16string ExecutableFileName() { return {}; }
    virtual std::u16string LibraryModuleFileName() { return {}; }

    // Texts of the application and of module files.
    virtual std::u16string ApplicationName() { return {}; }
    virtual std::u16string ModuleDisplayName(std::u16string_view path) { return std::u16string(path); }
    // The file's version text, empty when it has none.
    virtual std::u16string FileVersionText(std::u16string_view path) { (void)path; return {}; }
    virtual double ApplicationStartTime() { return 0; }
    // A local date-time as a mail date (the local zone's offset).
    virtual std::u16string MailDate(double dateTime);
    // The library's default variable resolver (library variables, folders,
    // environment); empty when it does not know the name.
    virtual std::u16string DefaultVariable(std::u16string_view name) { (void)name; return {}; }

    // The memory of the process, read without faulting: the readable test
    // and the copy (False when any byte cannot be read).
    virtual bool IsReadable(std::uintptr_t address, std::size_t size) { (void)address; (void)size; return false; }
    virtual bool ReadMemory(std::uintptr_t address, void* out, std::size_t size) {
        (void)address; (void)out; (void)size;
        return false;
    }

    // What a native exception object tells the bug identifier: its system
    // error code (for EOSError and EOleSysError objects) and its own
    // message; False when the object says nothing of it.
    virtual bool NativeErrorCode(const void* object, std::uint32_t& code) { (void)object; (void)code; return false; }
    virtual bool NativeMessage(const void* object, std::u16string& message) { (void)object; (void)message; return false; }

    // The module list an object owns: made empty, filled on demand (the
    // Win32 side makes a TEmberModulesList). Nil: the object has none.
    virtual TOwned<TInterfacedPersistent> NewModulesList() { return nullptr; }
    virtual void RefreshModules(TInterfacedPersistent& list) { (void)list; }
    // Fills a process list from the system.
    virtual void RefreshProcesses(TEmberProcessesList& list) { (void)list; }
};

// The environment every object reads through (nil: the defaults above).
void SetExceptionInfoEnvironment(TExceptionInfoEnvironment* environment) noexcept;
TExceptionInfoEnvironment& ExceptionInfoEnvironment() noexcept;

// The builder of a call stack that was not made when the object was
// (deferred stacks): the exception manager installs its stack builder.
using TDeferredCallStackBuilderProc = TOwnedStackList (*)(const TExceptionData& data);
inline constinit std::atomic<TDeferredCallStackBuilderProc> DeferredCallStackBuilder{nullptr};
// The same builder given the raw frames the tracers found when the object
// was made (nil when none were taken): a deferred stack defers only the
// naming, since the frames of an exception are reused once it unwinds.
// Preferred over DeferredCallStackBuilder when installed.
using TDeferredCallStackReplayProc = TOwnedStackList (*)(const TExceptionData& data, const TRecordedTraces* replay);
inline constinit std::atomic<TDeferredCallStackReplayProc> DeferredCallStackReplayBuilder{nullptr};

// ---- the object ----

class TEmberExceptionInfo : public TInterfacedPersistent {
    TOLVANE_CLASS(TEmberExceptionInfo, TInterfacedPersistent)

public:
    // The value of a live object's identifier; zeroed when it dies.
    static constexpr TGUID kDebugIdentGUID{
        0x978B5719, 0x7BBE, 0x4277, {0xBD, 0x11, 0x2E, 0x55, 0x64, 0x20, 0xDD, 0x87}};
    // The call-stack argument that leaves the stack unbuilt until first use.
    static const TEmberBaseStackList* const NoCallStackYet;
    // The same, for a maker that records the raw frames itself and gives
    // them to the replay builder: the object records none of its own.
    static const TEmberBaseStackList* const RawFramesKeptByMaker;

    // CallStack: nil builds a fresh stack now, NoCallStackYet leaves it for
    // DeferredCallStackBuilder (with the raw frames of every method, taken
    // now), RawFramesKeptByMaker as well but without them, anything else is
    // copied.
    TEmberExceptionInfo(const TExceptionData& data, bool earlyCapture, const TEmberBaseStackList* callStack);
    ~TEmberExceptionInfo() override;
    // Made and its construction ended (the usual way to make one).
    static TOwned<TEmberExceptionInfo> Create(const TExceptionData& data, bool earlyCapture,
                                              const TEmberBaseStackList* callStack);

    // Whether Candidate points at a live information object: its identifier
    // read through Memory equals kDebugIdentGUID byte for byte. False before
    // the first object was made and for anything unreadable.
    static bool IsLiveObject(std::uintptr_t candidate, const TMemoryReader& memory) noexcept;

    // ---- options, reader, variables ----
    // Options copies from Source (a store or options object); a string list
    // does nothing; others: the base behaviour.
    void Assign(const TObject* source) override;
    // The exception's message, CR LF, CR LF and the call stack's text.
    std::u16string ToString();
    // ExceptionClass equals the name exactly, else the reader's own test of
    // the object's ancestry (with a reader and an object), else False.
    bool IsChildClass(std::u16string_view className) const;
    // The value of one variable; ExpandVariables replaces every %name%.
    std::u16string GetVariable(std::u16string_view name);
    virtual std::u16string ExpandVariables(std::u16string_view text);
    virtual void BuildBugID();

    void CaptureStackDump(std::uintptr_t address);
    // The stack copy from kStackDumpSize bytes copied before (from a thread
    // that was stopped then).
    void SetStackDump(const std::uint8_t* bytes);
    // The exception object is about to be freed: the reader goes and the
    // data forget the object and the reader class.
    void DetachExceptionObject();
    // The private options when made, else the current options (no copy made).
    TEmberModuleOptions* GetOptionsOrCurrent();
    void ResetHandled() noexcept { FHandled = false; }
    void SetActive(bool value) noexcept { FActive = value; }
    bool Active() const noexcept { return FActive; }
    void SetFailed(bool value);
    bool Failed() const noexcept { return FFailed; }
    bool Nested() const noexcept { return FNested; }
    void SetNested(bool value) noexcept { FNested = value; }
    bool EarlyCapture() const noexcept { return FEarlyCapture; }
    // A leak pseudo-exception (EMemoryLeak or EResourceLeak).
    bool IsLeak() const noexcept { return FLeak; }

    // ---- properties ----
    TEmberModuleOptions& Options();
    // The options to read a stored value from: the private copy when made,
    // else the library's options it would be copied from (no copy made; a
    // stored value reads the same in both), else the copy, made now.
    TEmberModuleOptions& OptionsForReading();
    void SetOptions(const TEmberModuleOptions& value);
    bool Handled() const noexcept { return FHandled; }
    void SetHandled(bool value);
    bool SafeCallExpt() const noexcept { return FSafeCall; }
    void SetSafeCallExpt(bool value) noexcept { FSafeCall = value; }
    bool SynchronizeException();
    void SetSynchronizeException(bool value) noexcept { FSynch = value; }
    bool InitializationException();
    void SetInitializationException(bool value) noexcept { FInitExc = value; }
    bool Processed() const noexcept { return FProcessed; }
    void SetProcessed(bool value);

    const TExceptionData& Info() const noexcept { return FInfo; }
    std::uintptr_t Module() const noexcept { return FInfo.ExceptionModule; }
    void SetModule(std::uintptr_t value) noexcept { FInfo.ExceptionModule = value; }
    const std::u16string& ModuleName() const noexcept { return FInfo.ExceptionModuleName; }
    void SetModuleName(std::u16string_view value) { FInfo.ExceptionModuleName = value; }
    std::u16string ModuleVersion() const;
    std::uintptr_t Address() const noexcept { return FInfo.ExceptionAddress; }
    void SetAddress(std::uintptr_t value) noexcept { FInfo.ExceptionAddress = value; }
    std::uint32_t ThreadID() const noexcept { return FInfo.ExceptionThreadID; }
    void SetThreadID(std::uint32_t value) noexcept { FInfo.ExceptionThreadID = value; }
    // The record and context copies (all zero when none was given).
    const TExceptionRecordCopy& ExceptionRecord() const noexcept { return FRecord; }
    void SetExceptionRecord(const TExceptionRecordCopy& value) noexcept;
    const TExceptionContextCopy& Context() const noexcept { return FContext; }
    void SetContext(const TExceptionContextCopy& value) noexcept;
    bool HasExceptionRecord() const noexcept { return FInfo.ExceptionRecord != nullptr; }
    bool HasContext() const noexcept { return FInfo.ExceptionContext != nullptr; }
    std::uintptr_t StackTop() const noexcept { return FInfo.StackTop; }
    void SetStackTop(std::uintptr_t value) noexcept { FInfo.StackTop = value; }
    std::uintptr_t StackPoint() const noexcept { return FInfo.StackPoint; }
    void SetStackPoint(std::uintptr_t value) noexcept { FInfo.StackPoint = value; }
    const void* ExceptionObject() const noexcept { return FExceptionObject; }
    void SetExceptionObject(const void* value);
    bool ExceptionNative() const noexcept { return FNative; }
    TExceptionReader* Reader() const noexcept { return FReader.get(); }
    std::u16string ExceptionClass() const;
    void SetExceptionClass(std::u16string_view value) { FInfo.ExceptionType = value; }
    std::u16string ExceptionMessage() const;
    void SetExceptionMessage(std::u16string_view value) { FInfo.ExceptionMessage = value; }
    std::int32_t ExceptionNumber() const noexcept { return FExceptionNumber; }
    void SetExceptionNumber(std::int32_t value) noexcept { FExceptionNumber = value; }
    std::int32_t UnhandledExceptionNumber() const noexcept { return FUExceptionNumber; }
    void SetUnhandledExceptionNumber(std::int32_t value) noexcept { FUExceptionNumber = value; }
    // Built through DeferredCallStackBuilder when there is none yet (an
    // assertion failure without a builder).
    TEmberBaseStackList& CallStack();
    bool HasCallStack() const noexcept { return FCallStack != nullptr; }
    void SetCallStack(const TEmberBaseStackList& value);
    // The stack copy (16 slots: 64 bytes in a 32-bit process, 128 in a
    // 64-bit one), nil when none was taken.
    const std::uint8_t* StackDump() const noexcept { return FStackDump.get(); }
    static constexpr std::size_t kStackDumpSize = 16 * sizeof(void*);
    // The raw frames taken when the object was made without a call stack
    // (nil when there were none to take).
    const TRecordedTraces* RecordedTraces() const noexcept { return FRecordedTraces.get(); }
    std::uint32_t BugID();
    void SetBugID(std::uint32_t value) noexcept;
    std::uint16_t CustomID() const noexcept { return FCustomID; }
    void SetCustomID(std::uint16_t value);
    std::u16string BugIDStr();
    const std::u16string& BugIDSource();
    std::u16string ActiveFormClass();
    std::u16string ActiveFormText();
    std::u16string ActiveControlClass();
    std::u16string ActiveControlText();
    std::uintptr_t ActiveForm();
    std::uintptr_t ActiveControl();
    std::uintptr_t Cursor();
    TCursorPoint CursorPos();
    const std::u16string& ReproduceText() const noexcept { return FReproduceText; }
    void SetReproduceText(std::u16string_view value) { FReproduceText = value; }
    double Time() const noexcept { return FTime; }
    void SetTime(double value) noexcept { FTime = value; }
    std::u16string ExceptionDate() const;
    std::u16string ApplicationUpTime() const;
    TEmberProcessesList& Processes();
    // The module list (Win32 side; nil where the environment makes none).
    TEmberModulesList* Modules();
    TInterfacedPersistent* ModulesObject();
    TEmberExceptionInfo* InnerException() const noexcept { return FInnerException; }
    void SetInnerException(TEmberExceptionInfo* value) noexcept { FInnerException = value; }
    TEmberExceptionInfo* BaseException() noexcept;
    std::int32_t ExpectedContext() const noexcept { return FContextNumber; }
    void SetExpectedContext(std::int32_t value) noexcept { FContextNumber = value; }
    const std::u16string& ExpectedURL() const noexcept { return FURL; }
    void SetExpectedURL(std::u16string_view value) { FURL = value; }
    const std::u16string& AdditionalInfo() const noexcept { return FAdditionalData; }
    void SetAdditionalInfo(std::u16string_view value) { FAdditionalData = value; }

    // ---- the exception manager's and the dialogs' bookkeeping ----
    // The report builder of the dialog that shows this exception (not owned).
    TObject* LogBuilder() const noexcept { return FLogBuilder; }
    void SetLogBuilder(TObject* value) noexcept { FLogBuilder = value; }
    std::uintptr_t CreatorModule() const noexcept { return FCreatorModule; }
    void SetCreatorModule(std::uintptr_t value) noexcept { FCreatorModule = value; }
    // Called once from the destructor, then cleared.
    void SetDeleteNotify(TNotifyEvent value) noexcept { FDeleteNotify = value; }
    std::uintptr_t OriginalAddr() const noexcept { return FOriginalAddr; }
    void SetOriginalAddr(std::uintptr_t value) noexcept { FOriginalAddr = value; }
    bool CapturedSynchCaller() const noexcept { return FCapturedSynchCaller; }
    void SetCapturedSynchCaller(bool value) noexcept { FCapturedSynchCaller = value; }
    bool HasExceptObjRef() const noexcept { return FHasExceptObjRef; }
    void SetHasExceptObjRef(bool value) noexcept { FHasExceptObjRef = value; }
    bool FreeOnClear() const noexcept { return FFreeOnClear; }
    void SetFreeOnClear(bool value) noexcept { FFreeOnClear = value; }

protected:
    // A string list: its text becomes ToString; options or a store: they
    // assign from Options; others: the base behaviour.
    void AssignTo(TObject& dest) const override;
    void CreateReader();
    // The tracers' frames of the exception's stack, kept for a later build.
    void RecordRawFrames();
    bool CanBuildCallStack() const noexcept;
    void DetectExceptionKind();
    void CaptureWindows();
    std::u16string EntryBugText(const TEmberDebugInfo& entry) const;

    TExceptionData FInfo;
    TObject* FLogBuilder = nullptr;
    std::uintptr_t FCreatorModule = 0;
    TNotifyEvent FDeleteNotify;
    std::uintptr_t FOriginalAddr = 0;
    bool FCapturedSynchCaller = false;
    bool FHasExceptObjRef = false;
    bool FFreeOnClear = false;

private:
    struct TStackDumpFree {
        void operator()(std::uint8_t* p) const noexcept { delete[] p; }
    };

    TGUID FDebugIdentGUID{};
    TOwned<TEmberModuleOptions> FOptions;
    TExceptionReaderPtr FReader;
    std::u16string FAdditionalData;
    TOwnedStackList FCallStack;
    std::u16string FBugIDSource;
    std::uint32_t FBugID = 0;
    std::u16string FActiveControlClass, FActiveControlText;
    std::uintptr_t FCursor = 0;
    TCursorPoint FCursorPos;
    std::uintptr_t FActiveForm = 0, FActiveControl = 0;
    double FTime = 0;
    std::u16string FActiveFormClass, FActiveFormText;
    std::int32_t FExceptionNumber = -1;
    std::int32_t FUExceptionNumber = 0;
    std::u16string FReproduceText;
    std::uint16_t FCustomID = 0;
    TOwned<TInterfacedPersistent> FModules;
    TOwned<TEmberProcessesList> FProcesses;
    TEmberExceptionInfo* FInnerException = nullptr;
    const void* FExceptionObject = nullptr;
    std::u16string FURL;
    std::int32_t FContextNumber = 0;
    std::unique_ptr<std::uint8_t[], TStackDumpFree> FStackDump;
    std::unique_ptr<TRecordedTraces> FRecordedTraces;
    TExceptionRecordCopy FRecord{};
    TExceptionContextCopy FContext{};
    bool FEarlyCapture = false;
    bool FProcessesRefreshed = false, FModulesRefreshed = false;
    bool FActive = false;
    bool FHandled = false;
    bool FSafeCall = false;
    bool FProcessed = false;
    bool FSynch = false;
    bool FInitExc = false;
    bool FFailed = false;
    bool FNested = false;
    bool FBugIDBuild = false;
    bool FNative = false;
    bool FDetectedType = false;
    bool FLeak = false;
    bool FWindowsCaptured = false;
};

}  // namespace tolvane::errorreport
