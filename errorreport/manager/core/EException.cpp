// The exception information object: creation in its fixed order, the lazy
// captures, the one-way flags, the kind detection, the bug identifier and
// the variables of report texts.
#include "EException.h"

#include <array>
#include <cstring>

#include "ECallStackFormat.h"
#include "EClassesNameValues.h"
#include "EEvents.h"
#include "EHash.h"
#include "EInfoFormat.h"
#include "EStrConsts.h"
#include "ESysInfoTexts.h"
#include "ESysInfoVariables.h"
#include "ETools.h"
#include "ETypes.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

constexpr std::u16string_view kUnit = u"EException";
constexpr char16_t kNul = u'\0';

// Serves whenever gEnvironment holds null, so ExceptionInfoEnvironment() can return a reference
// and callers need no null check.
TExceptionInfoEnvironment gDefaultEnvironment;
std::atomic<TExceptionInfoEnvironment*> gEnvironment{nullptr};
// Where the identifier lies inside an object (known once one was made).
std::atomic<std::ptrdiff_t> gIdentOffset{-1};

// Widens each byte to one UTF-16 unit, which is right for ASCII only; the constructor uses it to
// compare class names with the exception type.
std::u16string FromAscii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Works unit by unit, so the length stays the same and surrogate halves are mapped separately.
std::u16string LowerCaseLocale(std::u16string_view s) {
    std::u16string result(s);
    for (char16_t& c : result) c = LowerCaseChar(c);
    return result;
}

// The call-stack argument's marker values.
const TEmberBaseStackList* MarkerOne() noexcept {
    // Address 1 is a tag to be compared, not dereferenced. Null cannot serve here because the
    // constructor takes it as the request to build the stack at once.
    return reinterpret_cast<const TEmberBaseStackList*>(std::uintptr_t{1});
}
const TEmberBaseStackList* MarkerTwo() noexcept {
    return reinterpret_cast<const TEmberBaseStackList*>(std::uintptr_t{2});
}

}  // namespace

// ---- context copy ----

std::uintptr_t TExceptionContextCopy::Register(TContextRegister reg) const noexcept {
    const std::size_t offset = Offset(reg);
    // The flags field is 32 bits wide; a pointer-wide read in a 64-bit process would mix in the
    // bytes that follow it.
    if (reg == TContextRegister::Flags) {
        std::uint32_t flags = 0;
        std::memcpy(&flags, Bytes + offset, sizeof flags);
        return flags;
    }
    std::uintptr_t value = 0;
    std::memcpy(&value, Bytes + offset, sizeof value);
    return value;
}

void TExceptionContextCopy::SetRegister(TContextRegister reg, std::uintptr_t value) noexcept {
    const std::size_t offset = Offset(reg);
    if (reg == TContextRegister::Flags) {
        // Only four bytes are written, so the field's neighbours survive. In a 64-bit process the
        // upper half of the value is dropped: 0x100000246 is stored as 0x246.
        const auto flags = static_cast<std::uint32_t>(value);
        std::memcpy(Bytes + offset, &flags, sizeof flags);
    } else {
        std::memcpy(Bytes + offset, &value, sizeof value);
    }
}

bool TExceptionContextCopy::Empty() const noexcept {
    using R = TContextRegister;
    // Flags is not among the tested registers, so a context with nothing but flags set still
    // counts as empty.
    for (R r : {R::Ip, R::Sp, R::Bp, R::Di, R::Si, R::Bx, R::Dx, R::Cx, R::Ax})
        if (Register(r) != 0) return false;
    return true;
}

// ---- environment ----

std::u16string TExceptionInfoEnvironment::MailDate(double dateTime) { return DateTimeToRFC822(dateTime, 0); }

// Only the pointer is stored, so the environment must stay alive while it is set. Null brings back
// the default one. A method that already fetched its reference keeps using the old environment
// until it returns.
void SetExceptionInfoEnvironment(TExceptionInfoEnvironment* environment) noexcept { gEnvironment = environment; }

TExceptionInfoEnvironment& ExceptionInfoEnvironment() noexcept {
    TExceptionInfoEnvironment* environment = gEnvironment.load();
    return environment ? *environment : gDefaultEnvironment;
}

// ---- creation and destruction ----

const TEmberBaseStackList* const TEmberExceptionInfo::NoCallStackYet = MarkerOne();
// With this marker the constructor neither builds a stack nor records frames; a later CallStack()
// passes the replay builder whatever FRecordedTraces holds by then.
const TEmberBaseStackList* const TEmberExceptionInfo::RawFramesKeptByMaker = MarkerTwo();

// The order of the steps matters. The record copy must exist before CreateReader() looks at it,
// the reader must have settled type, message and address before the full stop, the stack build and
// the leak test use them, and the leak test must precede the processes refresh that it can
// suppress.
TEmberExceptionInfo::TEmberExceptionInfo(const TExceptionData& data, bool earlyCapture,
                                         const TEmberBaseStackList* callStack) {
    TExceptionInfoEnvironment& env = ExceptionInfoEnvironment();
    FDebugIdentGUID = kDebugIdentGUID;
    // The distance from the object's start to its mark; IsLiveObject() adds it to a bare address
    // to find the mark there.
    gIdentOffset = reinterpret_cast<const char*>(&FDebugIdentGUID) - reinterpret_cast<const char*>(this);
    FActive = true;
    FNested = false;

    // This copies the caller's pointers too. The two blocks below redirect the record and context
    // pointers to copies held in this object, so those two outlive the caller's data.
    FInfo = data;
    if (data.ExceptionRecord) {
        // The system's record in the process's width has this layout.
        TExceptionRecordCopy record;
        std::memcpy(static_cast<void*>(&record), data.ExceptionRecord, sizeof record);
        SetExceptionRecord(record);
    }
    if (data.ExceptionContext) {
        TExceptionContextCopy context;
        std::memcpy(context.Bytes, data.ExceptionContext, TExceptionContextCopy::kSize);
        SetContext(context);
    }
    FInfo.ExceptionMark = this;
    FTime = env.Now();

    // A bound given by the caller is kept; zero counts as not given and is filled from the
    // environment.
    if (FInfo.StackTop == 0) FInfo.StackTop = env.CurrentStackTop();
    if (FInfo.StackPoint == 0) FInfo.StackPoint = env.CurrentStackFrame();

    FExceptionObject = FInfo.ExceptionObject;
    // May replace the type, message, address and object in FInfo, so everything below works on the
    // reader's results rather than on the caller's values.
    CreateReader();
    // An address read from the registers of a stopped thread (a hang) is
    // where that thread stands, not the return address of a raise whose
    // call the reader steps back to.
    if (data.ExceptionAddress != 0 && data.ExceptionContext && FContext.InstructionPointer() == data.ExceptionAddress)
        FInfo.ExceptionAddress = data.ExceptionAddress;

    // An empty message stays empty, so that ExceptionMessage() can still supply its fallback text.
    // "Access denied" becomes "Access denied.", while "Retry?" is left alone.
    std::u16string& message = FInfo.ExceptionMessage;
    if (!message.empty() && message.back() != u'!' && message.back() != u'.' && message.back() != u'?')
        message += u'.';

    FEarlyCapture = earlyCapture;
    FNative = FInfo.ExceptionNative;
    if (earlyCapture) CaptureWindows();

    FExceptionNumber = -1;
    // The list may be null; the refresh is then skipped and ModulesObject() returns null.
    FModules = env.NewModulesList();
    if (earlyCapture && FModules) {
        // Set before the refresh, so that a request for the list from within it would not start a
        // second one.
        FModulesRefreshed = true;
        env.RefreshModules(*FModules);
    }

    // Null builds the stack now, NoCallStackYet only records raw frames for a later build,
    // RawFramesKeptByMaker does nothing here, and any other pointer is taken as a real list whose
    // entries are assigned to a list of our own.
    if (callStack == nullptr) {
        TStackBuildArgs args;
        args.FirstAddr = Address();
        args.StackFrame = StackPoint();
        args.TopOfStack = StackTop();
        args.StartLevel = -1;
        args.LevelsNumber = -1;
        // The detail constants are bit numbers, so each wanted detail sets one bit of the mask.
        args.DebugDetails = (1u << ddModule) | (1u << ddUnit) | (1u << ddProcedure) | (1u << ddSourceCode);
        args.ThreadID = ThreadID();
        args.RunningThread = true;
        args.GetDebugInfo = true;
        args.ShowBeginCalls = false;
        args.AllowedMethods = 0x80000000u;
        args.KeepFirstAddr = data.ExceptionRecord != nullptr;  // a system exception's address, even 0
        FCallStack = CreateCallStack(args);
    } else if (callStack == NoCallStackYet) {
        RecordRawFrames();
    } else if (callStack != RawFramesKeptByMaker) {
        FCallStack = NewDefaultStackList();
        FCallStack->Assign(callStack);
    }

    // Leaks are recognised by exact class name, because at this point the type is known only as
    // text.
    const std::u16string& type = FInfo.ExceptionType;
    FLeak = type == FromAscii(EMemoryLeak::StaticClassInfo.ClassName()) ||
            type == FromAscii(EResourceLeak::StaticClassInfo.ClassName());
    // Marks the list as refreshed without filling it, so Processes() returns an empty list for a
    // leak instead of enumerating processes.
    if (FLeak) FProcessesRefreshed = true;

    FProcesses = CreateObject<TEmberProcessesList>();
    if (earlyCapture && !FProcessesRefreshed) {
        FProcessesRefreshed = true;
        env.RefreshProcesses(*FProcesses);
    }
}

TEmberExceptionInfo::~TEmberExceptionInfo() {
    // The notification runs first, while the members are still intact for the handler to read. The
    // field is cleared before the call, so the handler cannot be triggered a second time.
    if (FDeleteNotify) {
        const TNotifyEvent notify = FDeleteNotify;
        FDeleteNotify = {};
        notify(this);
    }
    FCallStack.reset();
    FRecordedTraces.reset();
    FModules.reset();
    FProcesses.reset();
    FReader.reset();
    FStackDump.reset();
    FOptions.reset();
    FDebugIdentGUID = TGUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
}

TOwned<TEmberExceptionInfo> TEmberExceptionInfo::Create(const TExceptionData& data, bool earlyCapture,
                                                        const TEmberBaseStackList* callStack) {
    return CreateObject<TEmberExceptionInfo>(data, earlyCapture, callStack);
}

// The candidate may be any number, so it is read through the memory reader, which can report
// failure, and is not dereferenced directly. The answer is false until a first object has stored
// the offset.
bool TEmberExceptionInfo::IsLiveObject(std::uintptr_t candidate, const TMemoryReader& memory) noexcept {
    const std::ptrdiff_t offset = gIdentOffset.load();
    if (offset < 0 || candidate == 0) return false;
    std::uint8_t bytes[sizeof(TGUID)];
    if (!memory.Read(candidate + static_cast<std::uintptr_t>(offset), bytes, sizeof bytes)) return false;
    return std::memcmp(bytes, &kDebugIdentGUID, sizeof bytes) == 0;
}

// A reader class named in the data comes first, then a lookup by object, then one by record. If
// none yields a reader, FInfo keeps what the caller supplied.
void TEmberExceptionInfo::CreateReader() {
    const TExceptionRecordCopy* record = HasExceptionRecord() ? &FRecord : nullptr;
    const auto object = reinterpret_cast<std::uintptr_t>(FExceptionObject);
    TExceptionReaderPtr reader;
    // An object that the data's reader read already: its address is the
    // call the reader stepped back to from the raise, not a raise address.
    bool readAgain = false;
    // A given class that lacks the needed function yields no reader; the general lookups in the
    // other branches are not tried as a substitute.
    if (const auto readerClass = static_cast<TExceptionReaderClass>(FInfo.ExceptionReaderClass)) {
        readAgain = object != 0 && readerClass->CheckAndCreateObject && FInfo.ExceptionAddress != 0;
        if (object != 0 && readerClass->CheckAndCreateObject)
            reader = readerClass->CheckAndCreateObject(object, Address(), record);
        else if (object == 0 && record && readerClass->CheckAndCreateRecord)
            reader = readerClass->CheckAndCreateRecord(*record);
    } else if (object != 0) {
        reader = ExceptionReaderFromObject(object, Address());
    } else if (record) {
        reader = ExceptionReaderFromRecord(*record);
    }
    if (!reader) return;
    FReader = std::move(reader);
    FInfo.ExceptionReaderClass = FReader->ReaderClass();
    // When the object had been read before, the stored address has already been stepped back to
    // the call, and taking the reader's address would step back again. A zero address counts as
    // not read yet.
    if (!readAgain) FInfo.ExceptionAddress = FReader->ExceptionAddress();
    FInfo.ExceptionType = FReader->ExceptionType();
    FInfo.ExceptionMessage = FReader->ExceptionMessage();
    // Only the field in FInfo takes the reader's object; FExceptionObject keeps the pointer the
    // reader was made from.
    FInfo.ExceptionObject = reinterpret_cast<const void*>(FReader->ExceptionObject());
}

// ---- options ----

TEmberModuleOptions& TEmberExceptionInfo::Options() {
    // The first call creates this exception's own options, starting from the library's if there
    // are any. Later calls return that same object and do not consult the library again.
    if (!FOptions) {
        TEmberModuleOptions* library = ExceptionInfoEnvironment().LibraryModuleOptions();
        if (library) {
            FOptions = CreateObject<TEmberModuleOptions>(library->ModuleName());
            FOptions->Assign(library);
        } else {
            FOptions = CreateObject<TEmberModuleOptions>(std::u16string_view{});
        }
    }
    return *FOptions;
}

TEmberModuleOptions& TEmberExceptionInfo::OptionsForReading() {
    // Without options of its own, the exception lends out the library's shared object instead of
    // creating one. Callers must not change the result, since the change would reach the whole
    // library.
    if (!FOptions)
        if (TEmberModuleOptions* library = ExceptionInfoEnvironment().LibraryModuleOptions()) return *library;
    return Options();
}

void TEmberExceptionInfo::SetOptions(const TEmberModuleOptions& value) {
    // Does not go through Options(), which would first fill the new object with library settings
    // that the Assign below replaces. Without a library the options are named after the
    // executable.
    if (!FOptions) {
        TExceptionInfoEnvironment& env = ExceptionInfoEnvironment();
        TEmberModuleOptions* library = env.LibraryModuleOptions();
        FOptions = CreateObject<TEmberModuleOptions>(library ? library->ModuleName() : env.ExecutableFileName());
    }
    FOptions->Assign(&value);
}

TEmberModuleOptions* TEmberExceptionInfo::GetOptionsOrCurrent() {
    // Creates nothing. The result may belong to the environment rather than to this exception.
    return FOptions ? FOptions.get() : ExceptionInfoEnvironment().CurrentOptions();
}

// Options and name-value storages go into this exception's options; anything else, null included,
// is left to the base class.
void TEmberExceptionInfo::Assign(const TObject* source) {
    if (source && (source->InheritsFrom(TNameValueStorage::StaticClassInfo) ||
                   source->InheritsFrom(TEmberModuleOptions::StaticClassInfo))) {
        Options().Assign(source);
        return;
    }
    // A string list is accepted and ignored, so it does not reach the base class.
    if (source && source->InheritsFrom(TStringsLowLevel::StaticClassInfo)) return;
    TInterfacedPersistent::Assign(source);
}

void TEmberExceptionInfo::AssignTo(TObject& dest) const {
    // Producing the text can build the call stack, and Options() can create the options object, so
    // copying from a const exception may still fill in its lazy members.
    auto& self = const_cast<TEmberExceptionInfo&>(*this);
    if (dest.InheritsFrom(TStringsLowLevel::StaticClassInfo)) {
        static_cast<TStringsLowLevel&>(dest).SetTextStr(self.ToString());
    } else if (dest.InheritsFrom(TEmberModuleOptions::StaticClassInfo)) {
        static_cast<TEmberModuleOptions&>(dest).Assign(&self.Options());
    } else if (dest.InheritsFrom(TNameValueStorage::StaticClassInfo)) {
        static_cast<TNameValueStorage&>(dest).Assign(&self.Options());
    } else {
        TInterfacedPersistent::AssignTo(dest);
    }
}

// Forces the call stack to be built, so it needs a builder unless a stack is already there.
std::u16string TEmberExceptionInfo::ToString() { return ExceptionMessage() + u"\r\n\r\n" + CallStack().ToString(); }

// The exact name is compared first, with case. Ancestors are known only to the reader's class,
// which needs the live object; after DetachExceptionObject() only the exact name can match.
bool TEmberExceptionInfo::IsChildClass(std::u16string_view className) const {
    if (ExceptionClass() == className) return true;
    if (FReader && FExceptionObject) {
        const TExceptionReaderClass readerClass = FReader->ReaderClass();
        if (readerClass && readerClass->IsChildClass)
            return readerClass->IsChildClass(reinterpret_cast<std::uintptr_t>(FExceptionObject), className);
    }
    return false;
}

// ---- flags ----

void TEmberExceptionInfo::SetHandled(bool value) {
    // The flag goes one way: clearing it once set is an assertion failure, while passing false
    // before that changes nothing.
    if (FHandled && !value) AssertionFailure(kUnit, __LINE__, u"Handled cannot be cleared");
    FHandled = value;
}

void TEmberExceptionInfo::SetProcessed(bool value) {
    if (FProcessed && !value) AssertionFailure(kUnit, __LINE__, u"Processed cannot be cleared");
    FProcessed = value;
    // A processed exception is no longer active, and passing false does not make it active again.
    if (value) FActive = false;
}

void TEmberExceptionInfo::SetFailed(bool value) {
    if (FFailed && !value) AssertionFailure(kUnit, __LINE__, u"Failed cannot be cleared");
    FFailed = value;
}

// ---- raw data ----

void TEmberExceptionInfo::SetExceptionRecord(const TExceptionRecordCopy& value) noexcept {
    FRecord = value;
    // The pointer leads into this object, so a copy of FInfo can use it only while this object
    // lives.
    FInfo.ExceptionRecord = &FRecord;
}

void TEmberExceptionInfo::SetContext(const TExceptionContextCopy& value) noexcept {
    FContext = value;
    FInfo.ExceptionContext = &FContext;
}

void TEmberExceptionInfo::SetExceptionObject(const void* value) {
    // Only the first object given to an exception that has neither type nor message is examined by
    // a reader. In other cases just the pointer changes, and the type, message and object in FInfo
    // stay as they were.
    if (FExceptionObject == nullptr && value != nullptr && FInfo.ExceptionType.empty() &&
        FInfo.ExceptionMessage.empty()) {
        FExceptionObject = value;
        FInfo.ExceptionObject = value;
        CreateReader();
    } else {
        FExceptionObject = value;
    }
}

void TEmberExceptionInfo::DetachExceptionObject() {
    if (!FInfo.ExceptionObject) return;
    // The reader was made from the object and must go with it. The type and message are already
    // stored as text in FInfo, so reports can still show them.
    FReader.reset();
    FInfo.ExceptionReaderClass = nullptr;
    FInfo.ExceptionObject = nullptr;
    // The object is about to be freed: nothing may read it through this
    // pointer afterwards (the bug identifier asks native objects).
    FExceptionObject = nullptr;
}

std::u16string TEmberExceptionInfo::ExceptionClass() const {
    // The fallback is made on reading and not stored, because SetExceptionObject() tests the
    // stored field for emptiness.
    return FInfo.ExceptionType.empty() ? TranslatedText(u"Unknown exception type") : FInfo.ExceptionType;
}

std::u16string TEmberExceptionInfo::ExceptionMessage() const {
    return FInfo.ExceptionMessage.empty() ? TranslatedText(u"Unknown error message") : FInfo.ExceptionMessage;
}

std::u16string TEmberExceptionInfo::ModuleVersion() const {
    return ExceptionInfoEnvironment().FileVersionText(FInfo.ExceptionModuleName);
}

std::u16string TEmberExceptionInfo::ExceptionDate() const {
    return ExceptionInfoEnvironment().MailDate(FTime);
}

std::u16string TEmberExceptionInfo::ApplicationUpTime() const {
    // Measured up to the moment this object was created, so the value does not grow while a report
    // is being written.
    return FormatTimeSpan(FTime - ExceptionInfoEnvironment().ApplicationStartTime());
}

TEmberExceptionInfo* TEmberExceptionInfo::BaseException() noexcept {
    // Follows the inner links to the innermost exception and returns this object if there is none.
    // The chain must not contain a loop.
    TEmberExceptionInfo* info = this;
    while (info->FInnerException) info = info->FInnerException;
    return info;
}

void TEmberExceptionInfo::CaptureStackDump(std::uintptr_t address) {
    TExceptionInfoEnvironment& env = ExceptionInfoEnvironment();
    // The whole range must be readable; otherwise an earlier dump is kept unchanged.
    if (!env.IsReadable(address, kStackDumpSize)) return;
    std::unique_ptr<std::uint8_t[], TStackDumpFree> dump(new std::uint8_t[kStackDumpSize]());
    // If the read fails despite the check, partly read bytes are wiped and a full-size dump of
    // zeros is stored.
    if (!env.ReadMemory(address, dump.get(), kStackDumpSize)) std::memset(dump.get(), 0, kStackDumpSize);
    FStackDump = std::move(dump);
}

// ---- call stack ----

void TEmberExceptionInfo::SetStackDump(const std::uint8_t* bytes) {
    // The source must hold at least kStackDumpSize bytes. The old dump is released only after the
    // copy, so the source may even be the current dump.
    std::unique_ptr<std::uint8_t[], TStackDumpFree> dump(new std::uint8_t[kStackDumpSize]);
    std::memcpy(dump.get(), bytes, kStackDumpSize);
    FStackDump = std::move(dump);
}

void TEmberExceptionInfo::RecordRawFrames() {
    std::uintptr_t start = 0, top = 0;
    // Without a usable stack range nothing is recorded, and the replay builder later receives a
    // null recording.
    if (!StackBuildRange(StackPoint(), StackTop(), start, top)) return;
    // Every method a later build may ask for.
    auto traces = std::make_unique<TRecordedTraces>(static_cast<std::size_t>(MaxStackEntries) * 2);
    // The mask has every bit set except bit 0.
    traces->Record(0xFFFFFFFEu, nullptr, start, top);
    FRecordedTraces = std::move(traces);
}

bool TEmberExceptionInfo::CanBuildCallStack() const noexcept {
    // Callers that can manage without a stack ask this first, because CallStack() fails an
    // assertion when there is neither a stack nor a builder.
    return FCallStack || DeferredCallStackReplayBuilder.load() || DeferredCallStackBuilder.load();
}

TEmberBaseStackList& TEmberExceptionInfo::CallStack() {
    if (!FCallStack) {
        // The replay builder is preferred, since it alone is given the frames recorded at
        // creation.
        if (const TDeferredCallStackReplayProc replay = DeferredCallStackReplayBuilder.load()) {
            FCallStack = replay(FInfo, FRecordedTraces.get());
        } else {
            const TDeferredCallStackBuilderProc builder = DeferredCallStackBuilder.load();
            if (!builder) AssertionFailure(kUnit, __LINE__, u"No call stack builder");
            FCallStack = builder(FInfo);
        }
        // A builder that returns nothing leaves an empty list, so the returned reference is valid
        // and the build is not tried again.
        if (!FCallStack) FCallStack = NewDefaultStackList();
        // The recording is needed for this one build only and can be released.
        FRecordedTraces.reset();
    }
    return *FCallStack;
}

void TEmberExceptionInfo::SetCallStack(const TEmberBaseStackList& value) {
    if (!FCallStack) FCallStack = NewDefaultStackList();
    FCallStack->Assign(&value);
    // The identifier is derived from the stack entries, so the next BugID() computes it anew, also
    // replacing a value given through SetBugID().
    FBugIDBuild = false;
}

// ---- kind detection ----

void TEmberExceptionInfo::DetectExceptionKind() {
    if (FDetectedType) return;
    // Detection runs once. The flag is set before the early returns, so a stack assigned later
    // does not change the answers.
    FDetectedType = true;
    FInitExc = InInitialization.load() || InFinalization.load();
    // The stack of an object made without one is built only when a builder
    // can make it.
    if (!CanBuildCallStack()) return;
    TEmberBaseStackList& stack = CallStack();
    const std::int32_t count = stack.Count();
    if (count == 0) return;
    // The last entry is the outermost call: with five entries it is stack[4].
    const TELLocationInfo& outer = stack[count - 1]->Location;
    FSynch = outer.ProcedureName == u"CheckSynchronize" && outer.UnitName == u"Classes";
    // Walks from the outermost call inwards and stops at the first match. It is skipped entirely
    // if the global flags have already given the answer.
    for (std::int32_t i = count - 1; i >= 0 && !FInitExc; --i) {
        const TELLocationInfo& l = stack[i]->Location;
        if ((l.UnitName == u"System" && l.ClassName.empty() && l.ProcedureName == u"InitUnits") ||
            l.ProcedureName == u"FinalizeUnits")
            FInitExc = true;
    }
}

bool TEmberExceptionInfo::SynchronizeException() {
    DetectExceptionKind();
    return FSynch;
}

bool TEmberExceptionInfo::InitializationException() {
    DetectExceptionKind();
    return FInitExc;
}

// ---- bug identifier ----

std::u16string TEmberExceptionInfo::EntryBugText(const TEmberDebugInfo& entry) const {
    const TELLocationInfo& l = entry.Location;
    std::u16string text;
    if (l.DebugDetail == ddSourceCode) {
        // Each field is a letter, its value and a NUL, which keeps neighbouring values from
        // running together. Unit Main, class TForm, procedure Click, line offset 3 gives UMain,
        // CTForm, PClick and O3, each closed by a NUL.
        text += u'U' + l.UnitName + kNul;
        text += u'C' + l.ClassName + kNul;
        text += u'P' + l.ProcedureName + kNul;
        text += u'O' + Format(u"%d", l.ProcOffsetLine) + kNul;
    } else {
        text += u'M' + ExtractFileName(l.ModuleName) + kNul;
        // The offset within the module does not depend on where the module was loaded: address
        // 0x401500 in a module at 0x400000 gives O5376.
        text += u'O' + Format(u"%u", static_cast<std::uint64_t>(l.Address - l.Module)) + kNul;
        // Two fields without a value. They are part of the hashed text, so dropping them would
        // change the identifier of every exception that uses such an entry.
        text += u'R';
        text += kNul;
        text += u'R';
        text += kNul;
    }
    return text;
}

void TEmberExceptionInfo::BuildBugID() {
    TExceptionInfoEnvironment& env = ExceptionInfoEnvironment();
    std::u16string source = ExceptionClass();
    // Only a native object that is still attached is asked for details; otherwise the class name
    // alone stands for the exception.
    if (FExceptionObject && FNative) {
        std::uint32_t code = 0;
        std::u16string message;
        if (IsChildClass(u"EOSError")) {
            env.NativeErrorCode(FExceptionObject, code);
            // Replaces the class name instead of extending it, so a class derived from EOSError
            // with code 5 also gives EOSError_5.
            source = u"EOSError_" + Format(u"%u", code);
        } else if (IsChildClass(u"EDatabaseError")) {
            if (!env.NativeMessage(FExceptionObject, message)) message = FInfo.ExceptionMessage;
            source += u'_' + message;
        } else if (IsChildClass(u"EOleSysError")) {
            env.NativeErrorCode(FExceptionObject, code);
            source += u'_' + DWordToHex(code);
        }
    }
    // The module enters without its path, so the same module in another folder gives the same
    // text.
    source = env.ApplicationName() + kNul + ExtractFileName(ModuleName()) + kNul + source + kNul;

    std::uint16_t customDefault = 0;
    TEmberBaseStackList* stack = nullptr;
    if (CanBuildCallStack()) stack = &CallStack();
    const std::int32_t count = stack ? stack->Count() : 0;
    // An ordinary exception uses the first two entries that belong to the thread of the first
    // entry. With threads 7, 9, 7, 7 these are entries 0 and 2.
    if (!FLeak) {
        if (count > 0) {
            const std::uint32_t thread = (*stack)[0]->ThreadID;
            int taken = 0;
            for (std::int32_t i = 0; i < count && taken < 2; ++i) {
                const TEmberDebugInfo& entry = *(*stack)[i];
                if (entry.ThreadID != thread) continue;
                source += EntryBugText(entry);
                ++taken;
            }
        }
    } else {
        // A leak uses its message and all entries of the stack, whatever their thread, and its
        // custom part defaults to 1.
        customDefault = 1;
        source += ExceptionMessage() + kNul;
        for (std::int32_t i = 0; i < count; ++i) source += EntryBugText(*(*stack)[i]);
    }

    // Names that differ only in case must give the same hash.
    FBugIDSource = LowerCaseLocale(source);
    std::uint16_t hash = CRC16OfString(FBugIDSource);
    // The default is passed by address, so the custom handling can change it. It is used only if
    // FCustomID is still zero afterwards.
    DoCustomBugID(this, hash, &customDefault);
    if (FCustomID == 0) FCustomID = customDefault;
    // The hash fills the upper 16 bits and the custom part the lower: 0xABCD and 1 give
    // 0xABCD0001.
    FBugID = (static_cast<std::uint32_t>(hash) << 16) | FCustomID;
    FBugIDBuild = true;
}

std::uint32_t TEmberExceptionInfo::BugID() {
    if (!FBugIDBuild) BuildBugID();
    return FBugID;
}

void TEmberExceptionInfo::SetBugID(std::uint32_t value) noexcept {
    FBugID = value;
    // Marks the identifier as built, so BugID() returns the given value without computing one; the
    // source text is left as it was.
    FBugIDBuild = true;
}

void TEmberExceptionInfo::SetCustomID(std::uint16_t value) {
    // The hash half must exist before the lower half is replaced: 0xABCD0001 with a new custom
    // part of 5 becomes 0xABCD0005.
    if (!FBugIDBuild) BuildBugID();
    FCustomID = value;
    FBugID = (FBugID & 0xFFFF0000u) | value;
}

std::u16string TEmberExceptionInfo::BugIDStr() { return DWordToHex(BugID()); }

const std::u16string& TEmberExceptionInfo::BugIDSource() {
    if (!FBugIDBuild) BuildBugID();
    return FBugIDSource;
}

// ---- windows ----

void TEmberExceptionInfo::CaptureWindows() {
    TExceptionInfoEnvironment& env = ExceptionInfoEnvironment();
    // The handles are taken first and the class names and texts are then asked for those same
    // handles, so that they belong together.
    FActiveForm = env.ForegroundWindow();
    FActiveControl = env.FocusWindow();
    FCursor = env.CurrentCursor();
    FCursorPos = env.CursorPos();
    FActiveFormClass = env.FormClassName(FActiveForm);
    FActiveFormText = env.FormText(FActiveForm);
    FActiveControlClass = env.ControlClassName(FActiveControl);
    FActiveControlText = env.ControlText(FActiveControl);
}

std::uintptr_t TEmberExceptionInfo::ActiveForm() {
    // After an early capture zero is a final answer, meaning there was no window then. Otherwise
    // zero means not known yet, and the environment is asked again on each call until it gives a
    // handle.
    if (FActiveForm == 0 && !FEarlyCapture) FActiveForm = ExceptionInfoEnvironment().ForegroundWindow();
    return FActiveForm;
}

std::uintptr_t TEmberExceptionInfo::ActiveControl() {
    if (FActiveControl == 0 && !FEarlyCapture) FActiveControl = ExceptionInfoEnvironment().FocusWindow();
    return FActiveControl;
}

std::uintptr_t TEmberExceptionInfo::Cursor() {
    if (FCursor == 0 && !FEarlyCapture) FCursor = ExceptionInfoEnvironment().CurrentCursor();
    return FCursor;
}

TCursorPoint TEmberExceptionInfo::CursorPos() {
    // The default point stands for not known yet, so a real position equal to it is simply asked
    // for again.
    if (FCursorPos == TCursorPoint{} && !FEarlyCapture) FCursorPos = ExceptionInfoEnvironment().CursorPos();
    return FCursorPos;
}

std::u16string TEmberExceptionInfo::ActiveFormClass() {
    // Goes through ActiveForm() rather than the field, so the handle is fetched first if it is
    // still missing.
    if (FActiveFormClass.empty() && !FEarlyCapture)
        FActiveFormClass = ExceptionInfoEnvironment().FormClassName(ActiveForm());
    return FActiveFormClass;
}

std::u16string TEmberExceptionInfo::ActiveFormText() {
    if (FActiveFormText.empty() && !FEarlyCapture) FActiveFormText = ExceptionInfoEnvironment().FormText(ActiveForm());
    return FActiveFormText;
}

std::u16string TEmberExceptionInfo::ActiveControlClass() {
    if (FActiveControlClass.empty() && !FEarlyCapture)
        FActiveControlClass = ExceptionInfoEnvironment().ControlClassName(ActiveControl());
    return FActiveControlClass;
}

std::u16string TEmberExceptionInfo::ActiveControlText() {
    if (FActiveControlText.empty() && !FEarlyCapture)
        FActiveControlText = ExceptionInfoEnvironment().ControlText(ActiveControl());
    return FActiveControlText;
}

// ---- lists ----

TEmberProcessesList& TEmberExceptionInfo::Processes() {
    // The first request fills the list, unless the constructor already did so or marked it as done
    // for a leak.
    if (!FProcessesRefreshed) {
        FProcessesRefreshed = true;
        ExceptionInfoEnvironment().RefreshProcesses(*FProcesses);
    }
    return *FProcesses;
}

TInterfacedPersistent* TEmberExceptionInfo::ModulesObject() {
    if (FModules && !FModulesRefreshed) {
        FModulesRefreshed = true;
        ExceptionInfoEnvironment().RefreshModules(*FModules);
    }
    return FModules.get();
}

// ---- variables ----

std::u16string TEmberExceptionInfo::GetVariable(std::u16string_view name) {
    TExceptionInfoEnvironment& env = ExceptionInfoEnvironment();
    // The environment's variables take precedence over the names below; an empty value there
    // counts as unknown.
    std::u16string value = env.DefaultVariable(name);
    if (!value.empty()) return value;
    const auto is = [name](std::u16string_view candidate) { return SameTextIgnoringCase(name, candidate); };
    // Used for the main module and this module only; the version of the exception's module may
    // come back empty.
    const auto versionOrZero = [&env](std::u16string_view file) {
        std::u16string version = env.FileVersionText(file);
        return version.empty() ? std::u16string(u"0.0.0.0") : version;
    };
    if (is(u"bugid") || is(u"_BugID")) return BugIDStr();
    if (is(u"_ExceptType")) return ExceptionClass();
    if (is(u"_ExceptMsg")) return ExceptionMessage();
    if (is(u"_CallStack")) {
        TEmberBaseStackList& stack = CallStack();
        // The compact formatter takes over the settings of the stack's own formatter, which is
        // left unchanged for other users of the stack.
        TCompactStackFormatter compact;
        compact.Assign(&stack.Formatter());
        TStringListLowLevel lines;
        CallStackToStrings(&stack, &lines, {}, &compact);
        for (std::int32_t i = 0; i < lines.Count(); ++i) {
            // The break goes before each line but the first, so the text does not end with one.
            if (i > 0) value += u"\r\n";
            value += lines.Get(i).view();
        }
        return value;
    }
    if (is(u"_ExceptModulePath")) return ExtractFilePath(ModuleName());
    if (is(u"_ExceptModuleName")) return ExtractFileName(ModuleName());
    if (is(u"_ExceptModuleDesc")) return env.ModuleDisplayName(ModuleName());
    if (is(u"_ExceptModuleVer")) return ModuleVersion();
    if (is(u"_MainModuleDesc")) return env.ModuleDisplayName(env.ExecutableFileName());
    if (is(u"_MainModuleVer")) return versionOrZero(env.ExecutableFileName());
    if (is(u"_ThisModuleDesc")) return env.ModuleDisplayName(env.LibraryModuleFileName());
    if (is(u"_ThisModuleVer")) return versionOrZero(env.LibraryModuleFileName());
    // An unknown name gives an empty text, the same as a known variable without a value.
    return {};
}

std::u16string TEmberExceptionInfo::ExpandVariables(std::u16string_view text) {
    // Names are resolved through GetVariable(), so a text that mentions the bug identifier or the
    // call stack can cause the stack to be built here.
    return ExpandEnvVarsByMethod(text, [this](std::u16string_view name) { return GetVariable(name); });
}

}  // namespace tolvane::errorreport
