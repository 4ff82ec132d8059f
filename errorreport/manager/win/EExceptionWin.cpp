// The process's answers to the exception information object: local time,
// the calling thread's stack, the foreground window and focused control
// (texts of other threads' windows read without a message, so a hung or
// stopped thread cannot block the capture), options, the module and
// process lists, memory read without faulting and the facts of native
// error objects.
#include "EExceptionWin.h"

#include <cstddef>

#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "ELowLevelStack.h"
#include "ELowLevelText.h"
#include "EInfoFormatWin.h"
#include "EModules.h"
#include "ESysInfo.h"
#include "ESysInfoTexts.h"
#include "EToolsWin.h"
#include "EExceptionInfoWin.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

// The object's layouts are the system's.
static_assert(sizeof(EXCEPTION_RECORD) == kExceptionRecordSize);
// The offsets are checked one by one because equal sizes alone would let two fields trade places
// unnoticed.
static_assert(offsetof(EXCEPTION_RECORD, ExceptionAddress) == offsetof(TExceptionRecordCopy, ExceptionAddress));
static_assert(offsetof(EXCEPTION_RECORD, NumberParameters) == offsetof(TExceptionRecordCopy, NumberParameters));
static_assert(offsetof(EXCEPTION_RECORD, ExceptionInformation) ==
              offsetof(TExceptionRecordCopy, ExceptionInformation));
#ifdef _WIN64
// On 64-bit the copy spans the whole CONTEXT, so size and alignment must both agree:
// ExceptionContextCopy moves the bytes with one memcpy of kSize.
static_assert(sizeof(CONTEXT) == TExceptionContextCopy::kSize);
static_assert(alignof(CONTEXT) == alignof(TExceptionContextCopy));
#define TOLVANE_CONTEXT_REGISTERS(X) \
    X(Ax, Rax) X(Bx, Rbx) X(Cx, Rcx) X(Dx, Rdx) X(Si, Rsi) X(Di, Rdi) X(Bp, Rbp) X(Sp, Rsp) X(Ip, Rip) X(Flags, EFlags)
#else
// On 32-bit the copy ends where ExtendedRegisters begins, so kSize is smaller than sizeof(CONTEXT)
// and the memcpy leaves that area out.
static_assert(offsetof(CONTEXT, ExtendedRegisters) == TExceptionContextCopy::kSize);
#define TOLVANE_CONTEXT_REGISTERS(X) \
    X(Ax, Eax) X(Bx, Ebx) X(Cx, Ecx) X(Dx, Edx) X(Si, Esi) X(Di, Edi) X(Bp, Ebp) X(Sp, Esp) X(Ip, Eip) X(Flags, EFlags)
#endif

namespace {

// Makes one compile-time check per register pair. On 64-bit, X(Ax, Rax) becomes an assertion that
// offsetof(CONTEXT, Rax) equals Offset(TContextRegister::Ax), so a wrong offset stops the build
// instead of yielding another register's value.
#define TOLVANE_CHECK_REGISTER(name, field) \
    static_assert(offsetof(CONTEXT, field) == TExceptionContextCopy::Offset(TContextRegister::name));
TOLVANE_CONTEXT_REGISTERS(TOLVANE_CHECK_REGISTER)
#undef TOLVANE_CHECK_REGISTER

HWND AsWindow(std::uintptr_t handle) { return reinterpret_cast<HWND>(handle); }

// GetWindowThreadProcessId gives 0 for a window that no longer exists, and no thread has the id 0,
// so a destroyed window counts as foreign and takes the path without a message.
bool OwnThreadWindow(HWND window) { return GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId(); }

// Declares no data of its own, so one static instance can answer several threads at once. Answers
// that differ by thread, such as the stack bounds or the focus, come from the thread that makes
// the call.
class TProcessExceptionInfoEnvironment final : public TExceptionInfoEnvironment {
public:
    double Now() override { return NowDateTime(); }
    // The qualified name is required: inside the class a plain CurrentStackTop() finds this method
    // first and would call itself without end.
    std::uintptr_t CurrentStackTop() override { return reinterpret_cast<std::uintptr_t>(::tolvane::errorreport::CurrentStackTop()); }
    std::uintptr_t CurrentStackFrame() override { return reinterpret_cast<std::uintptr_t>(CurrentFramePointer()); }

    // The window system may load its driver's libraries on first use, under
    // the loader lock: without that lock these are left out.
    std::uintptr_t ForegroundWindow() override {
        // The guard is a named local so that it lasts until the window call has returned. A result
        // of 0 means either that the call was not allowed or that no window is in the foreground.
        const TLoaderLockCall call;
        return call.Allowed() ? reinterpret_cast<std::uintptr_t>(GetForegroundWindow()) : 0;
    }
    std::uintptr_t FocusWindow() override {
        const TLoaderLockCall call;
        // GetFocus knows only the calling thread's message queue, so a worker thread without
        // windows gets 0 even while the user types in another thread's control.
        return call.Allowed() ? reinterpret_cast<std::uintptr_t>(GetFocus()) : 0;
    }
    std::uintptr_t CurrentCursor() override {
        const TLoaderLockCall call;
        return call.Allowed() ? reinterpret_cast<std::uintptr_t>(GetCursor()) : 0;
    }
    TCursorPoint CursorPos() override {
        const TLoaderLockCall call;
        POINT p{};
        // The order matters: when the call is not allowed, the short circuit keeps GetCursorPos
        // from running at all. Refusal and failure both give a value-initialized point.
        if (!call.Allowed() || !GetCursorPos(&p)) return {};
        return {p.x, p.y};
    }
    std::u16string FormClassName(std::uintptr_t window) override {
        return window ? GetFormClassName(AsWindow(window)) : std::u16string();
    }
    std::u16string FormText(std::uintptr_t window) override {
        const HWND w = AsWindow(window);
        if (!w) return {};
        // Only the thread that owns the window takes this path; for another thread's window a
        // message could wait forever on a thread that is hung or suspended.
        if (OwnThreadWindow(w)) return GetFormText(w);
        return CollapseControlChars(WindowTextWithoutMessage(w));
    }
    std::u16string ControlClassName(std::uintptr_t window) override {
        return window ? GetControlClassName(AsWindow(window)) : std::u16string();
    }
    std::u16string ControlText(std::uintptr_t window) override {
        const HWND w = AsWindow(window);
        if (!w) return {};
        if (OwnThreadWindow(w)) return GetControlText(w);
        const std::u16string className = GetControlClassName(w);
        const auto style = static_cast<std::uint32_t>(GetWindowLongPtrW(w, GWL_STYLE));
        // Class and style are judged before the text is fetched, so a hidden text is never read on
        // this path. Neither query needs an answer from the window's thread.
        if (IsControlTextHidden(className, style)) return {};
        return ReportedControlText(className, style, WindowTextWithoutMessage(w));
    }

    TEmberModuleOptions* LibraryModuleOptions() override { return GetModuleOptions(ThisModuleHandle()); }
    TEmberModuleOptions* CurrentOptions() override { return CurrentEmberLogOptions(); }
    std::u16string ExecutableFileName() override { return ModuleFileName(nullptr); }
    std::u16string LibraryModuleFileName() override { return ModuleFileName(ThisModuleHandle()); }

    std::u16string ApplicationName() override { return GetApplicationName(); }
    std::u16string ModuleDisplayName(std::u16string_view path) override { return GetModuleDisplayName(path); }
    std::u16string FileVersionText(std::u16string_view path) override { return GetFileVersionText(path); }
    double ApplicationStartTime() override { return GetApplicationStartTime(); }
    std::u16string MailDate(double dateTime) override { return DateTimeToRFC822(dateTime); }
    std::u16string DefaultVariable(std::u16string_view name) override { return DefaultGetEnvVariable(name); }

    bool IsReadable(std::uintptr_t address, std::size_t size) override {
        return TProcessMemoryReader().IsReadable(address, size);
    }
    bool ReadMemory(std::uintptr_t address, void* out, std::size_t size) override {
        return TProcessMemoryReader().Read(address, out, size);
    }

    bool NativeErrorCode(const void* object, std::uint32_t& code) override {
        const auto address = reinterpret_cast<std::uintptr_t>(object);
        // The object arrives untyped, so its class is tested by name before any cast. On false,
        // code keeps the caller's value.
        if (!ProcessReaderEnvironment().NativeInheritsFrom(address, u"EOSError")) return false;
        // The cast takes two steps because a void pointer may only return to the type it was made
        // from: the address must be that of the Exception part, from which the compiler then finds
        // EOSError.
        code = static_cast<const EOSError*>(static_cast<const Exception*>(object))->ErrorCode();
        return true;
    }
    bool NativeMessage(const void* object, std::u16string& message) override {
        TNativeExceptionFacts facts;
        if (!ProcessReaderEnvironment().ReadNativeException(reinterpret_cast<std::uintptr_t>(object), 0, facts))
            return false;
        // Assigned only after a successful read, so a failure leaves the caller's string as it
        // was.
        message = facts.Message;
        return true;
    }

    TOwned<TInterfacedPersistent> NewModulesList() override { return CreateObject<TEmberModulesList>(); }
    void RefreshModules(TInterfacedPersistent& list) override {
        // The cast is unchecked: the list must be one that NewModulesList made.
        static_cast<TEmberModulesList&>(list).Refresh(true);
    }
    void RefreshProcesses(TEmberProcessesList& list) override { list.Refresh(); }
};

TProcessExceptionInfoEnvironment gProcessEnvironment;

}  // namespace

TExceptionInfoEnvironment& ProcessExceptionInfoEnvironment() noexcept { return gProcessEnvironment; }

TExceptionContextCopy ExceptionContextCopy(const CONTEXT& context) noexcept {
    TExceptionContextCopy copy;
    // The source must be readable for kSize bytes. The result holds its own bytes and stays valid
    // after the system's context is gone.
    std::memcpy(copy.Bytes, &context, TExceptionContextCopy::kSize);
    return copy;
}

std::u16string WindowTextWithoutMessage(HWND window) {
    if (!window) return {};
    wchar_t buffer[1024];
    // The 1024 includes the terminating null, so at most 1023 characters come back: a caption of
    // 3000 is cut to its first 1023. An empty text and a failed call both return 0 and give an
    // empty string.
    const int n = InternalGetWindowText(window, buffer, 1024);
    return n > 0 ? FromWide(std::wstring_view(buffer, static_cast<std::size_t>(n))) : std::u16string();
}

// Relies on the installed environment creating a TEmberModulesList, as NewModulesList does here;
// an environment with another list type would break this unchecked cast.
TEmberModulesList* TEmberExceptionInfo::Modules() { return static_cast<TEmberModulesList*>(ModulesObject()); }

void EExceptionStart() { SetExceptionInfoEnvironment(&gProcessEnvironment); }

// Withdraws only the pointer; the environment is a static object and is not destroyed here.
void EExceptionStop() noexcept { SetExceptionInfoEnvironment(nullptr); }

}  // namespace tolvane::errorreport
