// The exception information object over the real process: records and
// contexts of raised exceptions, windows of a stopped thread, the module and
// process lists, the stack copy and native error objects.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "EExceptionInfoWin.h"
#include "EExceptionWin.h"
#include "EModules.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {
namespace {

// Checks exception information objects against the running Windows process instead of a fake.
// DataOf builds the input, and TSeen supplies a record and context caught from an exception that
// was really raised. TStoppedWindowThread provides windows whose thread cannot answer messages, to
// show that their texts are read without its help. Most of the tests that create an information
// object first open a TProcessScope, which must outlive that object.
std::string U8(std::u16string_view s) { return Utf16ToUtf8(s); }

TOwned<TEmberExceptionInfo> Make(const TExceptionData& data, const TEmberBaseStackList* stack) {
    return TEmberExceptionInfo::Create(data, false, stack);
}

// Pairs start and stop through the destructor, so the stop also runs when a failed ASSERT leaves
// the test early.
class TProcessScope {
public:
    TProcessScope() { EExceptionStart(); }
    ~TProcessScope() { EExceptionStop(); }
    TProcessScope(const TProcessScope&) = delete;
    TProcessScope& operator=(const TProcessScope&) = delete;
};

TExceptionData DataOf(const TExceptionRecordCopy* record, const TExceptionContextCopy* context) {
    TExceptionData data;
    data.ExceptionThreadID = GetCurrentThreadId();
    // Record and context are passed on by address; both must stay alive until the information
    // object has been created from this data.
    data.ExceptionRecord = record;
    data.ExceptionContext = context;
    data.ExceptionType = u"EExternalException";
    data.ExceptionMessage = u"raised";
    if (record) data.ExceptionAddress = record->ExceptionAddress;
    return data;
}

// What a vectored handler saw of the last exception raised on this thread.
struct TSeen {
    // The state is static because the system calls the handler through a plain function pointer
    // with no room for an object. Code must be set before the exception is raised, since the
    // handler compares against it.
    static inline DWORD Code = 0;
    static inline TExceptionRecordCopy Record{};
    static inline TExceptionContextCopy Context{};
    static LONG CALLBACK Handler(EXCEPTION_POINTERS* p) {
        // Vectored handlers see the exceptions of the whole process, so foreign codes are passed
        // on untouched.
        if (p->ExceptionRecord->ExceptionCode != Code) return EXCEPTION_CONTINUE_SEARCH;
        Record = RecordData(*p->ExceptionRecord);
        Context = ExceptionContextCopy(*p->ContextRecord);
        // Resumes after the RaiseException call, so the test needs no try block. This works
        // because the exception is raised with flags 0, which makes it continuable.
        return EXCEPTION_CONTINUE_EXECUTION;
    }
};

TEST(ExceptionInfoWin, RecordAndContextOfARaisedException) {
    TProcessScope scope;
    TSeen::Code = 0xE0C0FFEE;
    // The 1 puts the handler at the front of the chain, ahead of handlers that might take the
    // exception first.
    void* handler = AddVectoredExceptionHandler(1, &TSeen::Handler);
    ASSERT_NE(handler, nullptr);
    const ULONG_PTR arguments[3] = {11, 22, 33};
    RaiseException(TSeen::Code, 0, 3, arguments);
    RemoveVectoredExceptionHandler(handler);

    TOwnedStackList none = NewDefaultStackList();
    auto info = TEmberExceptionInfo::Create(DataOf(&TSeen::Record, &TSeen::Context), false, none.get());
    EXPECT_EQ(info->ExceptionRecord().ExceptionCode, TSeen::Code);
    EXPECT_EQ(info->ExceptionRecord().NumberParameters, 3u);
    EXPECT_EQ(info->ExceptionRecord().ExceptionInformation[2], 33u);
    EXPECT_FALSE(info->Context().Empty());
    EXPECT_EQ(info->Context().InstructionPointer(), info->ExceptionRecord().ExceptionAddress)
        << "the instruction pointer is where the exception was raised";
    const std::uintptr_t sp = info->Context().StackPointer();
    const auto here = reinterpret_cast<std::uintptr_t>(&sp);
    // Together the two checks accept a distance below 1 MB in either direction. Adding on both
    // sides avoids an unsigned subtraction that could wrap below zero.
    EXPECT_LT(sp, here + 0x100000);
    EXPECT_GT(sp + 0x100000, here) << "the stack pointer lies on this thread's stack";
    // Changes the source after the object was made; if the object had kept the pointer, the next
    // read would give 0.
    TSeen::Context.SetRegister(TContextRegister::Ip, 0);
    EXPECT_NE(info->Context().InstructionPointer(), 0u) << "a copy, not the caller's";
}

TEST(ExceptionInfoWin, ContextCopyReadsTheSystemsRegisters) {
    CONTEXT context{};
    // Both sides of each comparison come from this one capture, as the live registers change with
    // every further call.
    RtlCaptureContext(&context);
    const TExceptionContextCopy copy = ExceptionContextCopy(context);
#ifdef _WIN64
    EXPECT_EQ(copy.InstructionPointer(), context.Rip);
    EXPECT_EQ(copy.StackPointer(), context.Rsp);
    EXPECT_EQ(copy.Register(TContextRegister::Bx), context.Rbx);
#else
    EXPECT_EQ(copy.InstructionPointer(), context.Eip);
    EXPECT_EQ(copy.StackPointer(), context.Esp);
    EXPECT_EQ(copy.Register(TContextRegister::Bx), context.Ebx);
#endif
    EXPECT_EQ(copy.Register(TContextRegister::Flags), context.EFlags);
}

// A window with a static control, owned by a thread that is then suspended.
class TStoppedWindowThread {
public:
    TStoppedWindowThread() {
        // Started in the body, when all members are initialized. In the initializer list the
        // thread could touch fields that are declared after thread_ and not yet set up.
        thread_ = std::thread([this] { Run(); });
        while (!ready_.load()) Sleep(1);
        // On failure the handle stays null and Suspend reports false.
        handle_ = OpenThread(THREAD_SUSPEND_RESUME, FALSE, threadId_);
    }
    ~TStoppedWindowThread() {
        if (handle_) {
            // Must come before the join: a suspended thread never takes WM_QUIT from its queue,
            // and the join would wait forever. Resuming a thread that was not suspended does no
            // harm.
            ResumeThread(handle_);
            CloseHandle(handle_);
        }
        PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        thread_.join();
    }
    // SuspendThread returns the previous suspend count, so 0 means success and only -1 is a
    // failure.
    bool Suspend() { return handle_ && SuspendThread(handle_) != static_cast<DWORD>(-1); }
    HWND Form() const { return form_; }
    HWND Control() const { return control_; }

private:
    void Run() {
        threadId_ = GetCurrentThreadId();
        form_ = CreateWindowExW(0, L"STATIC", L"Stopped form\tcaption", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
        control_ = CreateWindowExW(0, L"STATIC", L"Label\ttext", WS_CHILD | WS_VISIBLE, 0, 0, 100, 20, form_,
                                   nullptr, GetModuleHandleW(nullptr), nullptr);
        MSG msg;
        PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue exists
        // Set last: the constructor waits for this flag, and the atomic store makes the thread id
        // and both window handles, which are plain fields, visible to it.
        ready_ = true;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
        // Only the creating thread may destroy a window, so this happens here and not in the
        // destructor. The child control goes with its parent.
        DestroyWindow(form_);
    }

    std::thread thread_;
    std::atomic<bool> ready_{false};
    DWORD threadId_ = 0;
    HANDLE handle_ = nullptr;
    HWND form_ = nullptr, control_ = nullptr;
};

TEST(ExceptionInfoWin, WindowsOfAStoppedThreadAreReadWithoutAMessage) {
    TStoppedWindowThread owner;
    ASSERT_NE(owner.Form(), nullptr);
    ASSERT_NE(owner.Control(), nullptr);
    // Reading a text by message would now block, because the owner no longer handles any. The
    // reads below therefore return only if they do without one.
    ASSERT_TRUE(owner.Suspend());
    TExceptionInfoEnvironment& env = ProcessExceptionInfoEnvironment();
    const auto form = reinterpret_cast<std::uintptr_t>(owner.Form());
    const auto control = reinterpret_cast<std::uintptr_t>(owner.Control());
    EXPECT_EQ(U8(env.FormText(form)), "Stopped form caption") << "control characters collapsed";
    // The system reports the class name as it was registered, not as it was spelled when the
    // window was created.
    EXPECT_EQ(U8(env.FormClassName(form)), "Static");
    EXPECT_EQ(U8(env.ControlText(control)), "Label\ttext");
    // The raw read keeps the tab that FormText turned into a space; ControlText keeps it as well.
    EXPECT_EQ(U8(WindowTextWithoutMessage(owner.Form())), "Stopped form\tcaption");
}

TEST(ExceptionInfoWin, OwnThreadsWindowsAreReadAsBefore) {
    HWND form = CreateWindowExW(0, L"STATIC", L"Own caption", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(form, nullptr);
    HWND edit = CreateWindowExW(0, L"EDIT", L"secret", WS_CHILD | ES_PASSWORD, 0, 0, 100, 20, form, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(edit, nullptr);
    TExceptionInfoEnvironment& env = ProcessExceptionInfoEnvironment();
    EXPECT_EQ(U8(env.FormText(reinterpret_cast<std::uintptr_t>(form))), "Own caption");
    // The password style masks each character: the six letters come back as six asterisks.
    EXPECT_EQ(U8(env.ControlText(reinterpret_cast<std::uintptr_t>(edit))), "******");
    DestroyWindow(form);
}

TEST(ExceptionInfoWin, ListsAreFilledOnFirstRead) {
    TProcessScope scope;
    TOwnedStackList none = NewDefaultStackList();
    auto info = TEmberExceptionInfo::Create(DataOf(nullptr, nullptr), false, none.get());
    TEmberModulesList* modules = info->Modules();
    ASSERT_NE(modules, nullptr);
    // A null name gives the handle of the executable itself, which has to be in the list along
    // with the system libraries.
    EXPECT_NE(modules->FindModuleInfoByHandle(reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr))), nullptr);
    EXPECT_NE(modules->FindModuleInfoByHandle(reinterpret_cast<std::uintptr_t>(GetModuleHandleW(L"kernel32.dll"))),
              nullptr);
    bool self = false;
    TEmberProcessesList& processes = info->Processes();
    for (std::int32_t i = 0; i < processes.Count(); ++i)
        self = self || processes.Item(i)->ProcessID == GetCurrentProcessId();
    EXPECT_TRUE(self);
}

TEST(ExceptionInfoWin, StackDumpOfReadableAndReservedMemory) {
    TProcessScope scope;
    TOwnedStackList none = NewDefaultStackList();
    auto info = TEmberExceptionInfo::Create(DataOf(nullptr, nullptr), false, none.get());
    // Reserved pages have an address but no memory behind them, so touching one would fault.
    void* reserved = VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(reserved, nullptr);
    info->CaptureStackDump(reinterpret_cast<std::uintptr_t>(reserved));
    EXPECT_EQ(info->StackDump(), nullptr);
    VirtualFree(reserved, 0, MEM_RELEASE);

    unsigned char bytes[TEmberExceptionInfo::kStackDumpSize];
    // Neighbouring bytes differ (0xA0, 0xA1 and so on), so a copy shifted by one byte would fail
    // the comparison.
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(0xA0 + i);
    info->CaptureStackDump(reinterpret_cast<std::uintptr_t>(bytes));
    ASSERT_NE(info->StackDump(), nullptr);
    EXPECT_EQ(std::memcmp(info->StackDump(), bytes, sizeof bytes), 0);

    // The last slots of a committed region followed by reserved memory.
    auto* page = static_cast<unsigned char*>(VirtualAlloc(nullptr, 65536, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(page, nullptr);
    // Commits only the first page; the rest of the 64 KB stays reserved and unreadable.
    ASSERT_NE(VirtualAlloc(page, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
    // A fresh object, so the dump captured above cannot be mistaken for a result of the next
    // calls.
    auto edge = Make(DataOf(nullptr, nullptr), none.get());
    // The range runs 8 bytes past the committed page. For a dump of 64 bytes it would start at
    // 4040 and end at 4104, while the next capture ends exactly at 4096.
    edge->CaptureStackDump(reinterpret_cast<std::uintptr_t>(page + 4096 - sizeof bytes + 8));
    EXPECT_EQ(edge->StackDump(), nullptr) << "partly readable gives none";
    edge->CaptureStackDump(reinterpret_cast<std::uintptr_t>(page + 4096 - sizeof bytes));
    EXPECT_NE(edge->StackDump(), nullptr);
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST(ExceptionInfoWin, NativeSystemErrorNamesItsCode) {
    TProcessScope scope;
    EExceptionInfoWinStart();
    try {
        throw EOSError(u"Access is denied", 5);
    } catch (const EOSError& e) {
        TOwnedStackList none = NewDefaultStackList();
        TExceptionData data = DataOf(nullptr, nullptr);
        // Converted to the base class first, because a base part may lie at another address than
        // the whole object. The object lives only as long as this handler, so the information is
        // created and read inside it.
        data.ExceptionObject = static_cast<const Exception*>(&e);
        data.ExceptionType = u"";
        data.ExceptionMessage = u"";
        data.ExceptionNative = true;
        auto info = TEmberExceptionInfo::Create(data, false, none.get());
        EXPECT_EQ(U8(info->ExceptionClass()), "EOSError");
        // The expected text ends in a period that the thrown text lacks.
        EXPECT_EQ(U8(info->ExceptionMessage()), "Access is denied.");
        const std::u16string source = info->BugIDSource();
        // The null characters on both sides make this match a whole part, so "eoserror_50" would
        // not pass. The first is built by count, because a literal starting with a null would give
        // an empty string.
        EXPECT_NE(source.find(std::u16string(1, u'\0') + u"eoserror_5" + u'\0'), std::u16string::npos)
            << U8(source);
    }
    // The checks above are EXPECTs, which do not leave the function when they fail, so this stop
    // is still reached. It runs before the scope ends, in reverse order of the starts.
    EExceptionInfoWinStop();
}

}  // namespace
}  // namespace tolvane::errorreport
