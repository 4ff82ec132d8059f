// A call inside an operating-system exception frame of its own (unit
// ELowLevel): a small wrapper per architecture whose frame the system asks,
// in its search for a handler, about every exception that nothing inside the
// call handled: hardware faults and raised exceptions (not C++ throws, which
// the callee catches itself).
#pragma once

#include <windows.h>

#include <cstddef>

namespace tolvane::errorreport {

// Must not throw: it catches its own C++ exceptions.
using TOSFrameProc = void (*)(void* data) noexcept;
// Asked in the search phase only (never while unwinding), with the
// exception's record and the context where it happened; answers
// ExceptionContinueSearch (the system searches on) or
// ExceptionContinueExecution (the thread resumes with Context). Must not
// throw.
using TOSFrameHandler = EXCEPTION_DISPOSITION (*)(EXCEPTION_RECORD* record, CONTEXT* context, void* data) noexcept;

// Calls Proc(Data) with Handler(record, context, Data) as the frame's handler.
void CallInOSFrame(TOSFrameProc proc, void* data, TOSFrameHandler handler);

// Calls Proc(Data) so that a system exception (a hardware fault, a raised
// exception) that nothing inside it handles is the program's unhandled
// exception at once: the program's unhandled-exception filter sees it with
// the context of the fault, as at the top of a thread, and the process ends
// with the exception's code unless the filter resumes the thread. A window or
// dialog procedure runs below the system's callback frames, which would end
// such an exception without a word and leave the program running on.
void CallWithFaultsUnhandled(TOSFrameProc proc, void* data) noexcept;

// What the system does with an exception that no frame handled, done in a
// frame's handler that the search for a handler asks: the unhandled-exception
// filter with Record and Context. ExceptionContinueExecution when the filter
// resumes the thread, ExceptionContinueSearch when it leaves the exception to
// a debugger; otherwise the process ends with the exception's code.
EXCEPTION_DISPOSITION HandleAsUnhandled(EXCEPTION_RECORD* record, CONTEXT* context) noexcept;

// The same for a callable that throws nothing: Body() inside the frame.
template <class F>
void CallWithFaultsUnhandled(F& body) noexcept {
    static_assert(noexcept(body()), "a C++ exception must not leave the frame");
    CallWithFaultsUnhandled([](void* data) noexcept { (*static_cast<F*>(data))(); }, &body);
}

#if defined(__i386__)
// The i686 frame itself: Record, on the caller's stack, is linked at FS:[0]
// while the object lives. Record starts with the system's part of it: the
// next record, then the handler.
template <class Record>
class TFS0Link {
public:
    explicit TFS0Link(Record& record) noexcept : record_(record) {
        static_assert(offsetof(Record, Previous) == 0 && offsetof(Record, Handler) == 4);
        asm volatile("movl %%fs:0, %0" : "=r"(record_.Previous));
        asm volatile("movl %0, %%fs:0" : : "r"(&record_) : "memory");
    }
    ~TFS0Link() { asm volatile("movl %0, %%fs:0" : : "r"(record_.Previous) : "memory"); }
    TFS0Link(const TFS0Link&) = delete;
    TFS0Link& operator=(const TFS0Link&) = delete;

private:
    Record& record_;
};
#endif

}  // namespace tolvane::errorreport
