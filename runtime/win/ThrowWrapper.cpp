// Every C++ throw of the module passes here: each program and library links
// with -Wl,--wrap=__cxa_throw (the C++ library is linked statically, so its
// own throws are wrapped too); so does the end of every thrown object
// (-Wl,--wrap=__cxa_free_exception). The wrapper records the throw for the
// facility's handlers without allocating, lets a root exception complete its
// raise (raise address, stack information), calls the throw hook with the
// language exception record, then throws for real.
//
// In the 32-bit build each module unwinds with its own runtime's DWARF-2
// tables, and a throw that finds no handler in the module that threw it
// (one bound for a frame of another module) ends in that module's
// terminate. The module's terminate handler (installed at its start while
// the runtime's own is in place) hands such a throw on as GCC's raise of a
// throw, from the throw site's registers, so that whichever module of the
// process reports exceptions sees it before the process ends; when no one
// ends it, the runtime's own handler goes on as before.
#include <windows.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

#include "RaisedException.h"
#include "TlsSlot.h"

#if defined(__i386__)
namespace {
// The stack pointer of the routine that called the wrapper, as it is after
// the call (the wrapper's frame, with the return address and the caller's
// frame pointer, lies just below it), and the return address.
constinit tolvane::TTlsSlot gSiteStack;
constinit tolvane::TTlsSlot gSiteReturn;
}  // namespace
#endif

using TDestructor = void(_GLIBCXX_CDTOR_CALLABI*)(void*);

extern "C" [[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, TDestructor destructor);

extern "C" [[noreturn]] __attribute__((noinline)) void __wrap___cxa_throw(void* object, std::type_info* type,
                                                                          TDestructor destructor) {
    using namespace tolvane;
    const void* address = __builtin_return_address(0);
#if defined(__i386__)
    gSiteStack.SetFast(static_cast<char*>(__builtin_frame_address(0)) + 2 * sizeof(void*));
    gSiteReturn.SetFast(const_cast<void*>(address));
#endif
    EXCEPTION_RECORD record{};
    record.ExceptionCode = kLanguageExceptionCode;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.NumberParameters = 3;
    if (Exception* root = AsRootException(object, type)) {
        record.ExceptionAddress = const_cast<void*>(root->RaiseAddress() ? root->RaiseAddress() : address);
        record.ExceptionInformation[0] = reinterpret_cast<ULONG_PTR>(record.ExceptionAddress);
        record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(object);
        record.ExceptionInformation[2] = reinterpret_cast<ULONG_PTR>(type);
        root->Raising(address, &record);
    } else {
        record.ExceptionAddress = const_cast<void*>(address);
        record.ExceptionInformation[0] = reinterpret_cast<ULONG_PTR>(address);
        record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(object);
        record.ExceptionInformation[2] = reinterpret_cast<ULONG_PTR>(type);
    }
    RecordThrow(object, type, record.ExceptionAddress);
    if (const TThrowHook hook = ThrowHook.load(std::memory_order_acquire)) hook(record);
    __real___cxa_throw(object, type, destructor);
}

// Every thrown object's storage goes back through here (the C++ library's
// own clean-up of a caught exception included: it is linked statically and
// -Wl,--wrap=__cxa_free_exception reaches its calls too).
extern "C" void __real___cxa_free_exception(void* object) noexcept;

extern "C" void __wrap___cxa_free_exception(void* object) noexcept {
    if (const tolvane::TFreeExceptionHook hook = tolvane::FreeExceptionHook.load(std::memory_order_acquire)) hook(object);
    __real___cxa_free_exception(object);
}

#if defined(__i386__)
namespace {

using namespace tolvane;

constinit std::atomic<std::terminate_handler> gRuntimeTerminate{nullptr};
// The header of the throw that the calling thread hands on.
constinit TTlsSlot gHandedOn;

[[noreturn]] void RuntimeTerminate() noexcept {
    if (const std::terminate_handler handler = gRuntimeTerminate.load()) handler();
    std::abort();
}

// Last of the process's vectored handlers while a throw is handed on: no
// one before it ended the process, so the runtime's handler ends it as it
// would have.
LONG WINAPI EndHandedOnThrow(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    const void* header = gHandedOn.Get();
    if (header != nullptr && record->ExceptionCode == kGccThrowCode && record->NumberParameters == 1 &&
        record->ExceptionInformation[0] == reinterpret_cast<ULONG_PTR>(header))
        RuntimeTerminate();
    return EXCEPTION_CONTINUE_SEARCH;
}

using TNtRaiseException = LONG(NTAPI*)(EXCEPTION_RECORD*, CONTEXT*, BOOLEAN);

// Looked up at the module's start: a look-up by name takes the loader lock,
// which another thread may keep while it waits for the throwing one (inside
// a library's DllMain), and the throw would then never be handed on.
constinit std::atomic<TNtRaiseException> gNtRaiseException{nullptr};

// The terminate handler: a throw of this module that found no handler
// comes here from the runtime's throw, its frames still in place.
void HandOnUncaughtThrow() noexcept {
    const TRaisedException raised = CaughtException();
    auto* const site = static_cast<void**>(gSiteStack.Get());
    const void* here = __builtin_frame_address(0);
    // Only the last throw of this thread, while the frame of its wrapper
    // is in place: not a terminate after unwinding (a noexcept routine) or
    // called with an exception being handled.
    if (raised.Object == nullptr || !IsWrappedThrow(raised.Object) || site == nullptr || here >= site ||
        site[-1] != gSiteReturn.Get())
        RuntimeTerminate();
    const TNtRaiseException raise = gNtRaiseException.load();
    if (raise == nullptr) RuntimeTerminate();
    const auto header = reinterpret_cast<std::uintptr_t>(raised.Object) - sizeof(_Unwind_Exception);
    gHandedOn.Set(reinterpret_cast<void*>(header));
    if (AddVectoredExceptionHandler(0, &EndHandedOnThrow) == nullptr) RuntimeTerminate();
    // The raise comes from the throw site: the registers of the routine
    // that threw as they are after its call of the wrapper.
    CONTEXT context{};
    RtlCaptureContext(&context);
    context.ContextFlags = CONTEXT_FULL;
    context.Eip = reinterpret_cast<DWORD>(site[-1]);
    context.Ebp = reinterpret_cast<DWORD>(site[-2]);
    context.Esp = reinterpret_cast<DWORD>(site);
    EXCEPTION_RECORD record{};
    record.ExceptionCode = kGccThrowCode;
    record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    record.ExceptionAddress = site[-1];
    record.NumberParameters = 1;
    record.ExceptionInformation[0] = header;
    raise(&record, &context, TRUE);
    RuntimeTerminate();
}

__attribute__((constructor)) void InstallTerminateHandler() {
    if (const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll"))
        gNtRaiseException.store(
            reinterpret_cast<TNtRaiseException>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtRaiseException"))));
    // A handler that the module set (the exception hooks') stays.
    if (std::get_terminate() == &__gnu_cxx::__verbose_terminate_handler)
        gRuntimeTerminate.store(std::set_terminate(&HandOnUncaughtThrow));
}

}  // namespace

std::terminate_handler tolvane::HandOnTerminateHandler() noexcept { return &HandOnUncaughtThrow; }
#else
std::terminate_handler tolvane::HandOnTerminateHandler() noexcept { return nullptr; }
#endif
