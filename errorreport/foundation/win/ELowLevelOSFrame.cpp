#include "ELowLevelOSFrame.h"

#include "TlsSlot.h"

namespace {

using tolvane::errorreport::TOSFrameHandler;

// GCC's own codes for C++ throws and unwinding on x86-64 (0x20474343 "GCC"
// and its unwind and forced-unwind variants).
bool IsCppCode(DWORD code) { return (code & 0x00FFFFFFu) == 0x00474343u && (code >> 24) <= 0x22; }

EXCEPTION_DISPOSITION Ask(TOSFrameHandler handler, void* data, EXCEPTION_RECORD* record, CONTEXT* context) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    if (IsCppCode(record->ExceptionCode)) return ExceptionContinueSearch;
    return handler(record, context, data);
}

}  // namespace

#if defined(__x86_64__)

// The x86-64 frame: the directive below adds the handler to the unwind data
// that the compiler writes for the wrapper (which has no cleanups or catch
// blocks, so the compiler names no handler of its own), and a record on
// its stack, linked through a TLS slot, holds the handler and Data. The
// system gives the handler the frame's establisher address, at or below the
// wrapper's frame pointer and above every frame it calls: the innermost
// record whose frame lies at or above it is the wrapper's. Being a function
// of the compiler's, the wrapper has debug information like its neighbours,
// so that call-stack reports keep its frame.
namespace {

struct TFrameRecord {
    TFrameRecord* Previous;
    const void* Frame;
    TOSFrameHandler Handler;
    void* Data;
};

constinit tolvane::TTlsSlot gInnermost;  // TFrameRecord* of the calling thread's innermost frame

}  // namespace

extern "C" EXCEPTION_DISPOSITION TolvaneOSFrameHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                       CONTEXT* context, void*) {
    for (auto* r = static_cast<const TFrameRecord*>(gInnermost.Get()); r != nullptr; r = r->Previous)
        if (r->Frame >= establisherFrame) return Ask(r->Handler, r->Data, record, context);
    return ExceptionContinueSearch;
}

// One copy only: the handler directive belongs to this function's own unwind data.
__attribute__((noinline, noclone)) void tolvane::errorreport::CallInOSFrame(TOSFrameProc proc, void* data,
                                                                            TOSFrameHandler handler) {
    asm volatile(".seh_handler TolvaneOSFrameHandler, @except");
    TFrameRecord record{static_cast<TFrameRecord*>(gInnermost.Get()), __builtin_frame_address(0), handler, data};
    gInnermost.Set(&record);
    proc(data);
    gInnermost.Set(record.Previous);
}

#elif defined(__i386__)

// The i686 wrapper: a registration record on the stack, linked at FS:[0] for
// the call.
namespace {

struct TRegistration {
    TRegistration* Previous;
    void* Handler;
    TOSFrameHandler Ask;
    void* Data;
};

extern "C" EXCEPTION_DISPOSITION __cdecl TolvaneOSFrameHandler(EXCEPTION_RECORD* record, void* establisherFrame,
                                                               CONTEXT* context, void*) {
    const auto* registration = static_cast<TRegistration*>(establisherFrame);
    return Ask(registration->Ask, registration->Data, record, context);
}

}  // namespace

__attribute__((noinline)) void tolvane::errorreport::CallInOSFrame(TOSFrameProc proc, void* data,
                                                                   TOSFrameHandler handler) {
    TRegistration record{nullptr, reinterpret_cast<void*>(&TolvaneOSFrameHandler), handler, data};
    const TFS0Link linked(record);
    proc(data);
    asm volatile("" ::: "memory");  // the call stays inside the linked record's lifetime
}

#else
#error "the exception frame is written for x86 and x86-64"
#endif

EXCEPTION_DISPOSITION tolvane::errorreport::HandleAsUnhandled(EXCEPTION_RECORD* record, CONTEXT* context) noexcept {
    EXCEPTION_POINTERS pointers{record, context};
    switch (UnhandledExceptionFilter(&pointers)) {
    case EXCEPTION_CONTINUE_EXECUTION: return ExceptionContinueExecution;
    case EXCEPTION_CONTINUE_SEARCH: return ExceptionContinueSearch;  // a debugger takes it
    default:
        TerminateProcess(GetCurrentProcess(), record->ExceptionCode);
        return ExceptionContinueSearch;
    }
}

namespace {

// Done below the callback frames that would otherwise swallow the exception.
EXCEPTION_DISPOSITION UnhandledHere(EXCEPTION_RECORD* record, CONTEXT* context, void*) noexcept {
    return tolvane::errorreport::HandleAsUnhandled(record, context);
}

}  // namespace

void tolvane::errorreport::CallWithFaultsUnhandled(TOSFrameProc proc, void* data) noexcept {
    CallInOSFrame(proc, data, &UnhandledHere);
}
