// Every C++ throw of the module passes here: each program and library links
// with -Wl,--wrap=__cxa_throw (the C++ library is linked statically, so its
// own throws are wrapped too); so does the end of every thrown object
// (-Wl,--wrap=__cxa_free_exception). The wrapper records the throw for the
// facility's handlers without allocating, lets a root exception complete its
// raise (raise address, stack information), calls the throw hook with the
// language exception record, then throws for real.
#include <windows.h>

#include <cxxabi.h>

#include "RaisedException.h"

using TDestructor = void(_GLIBCXX_CDTOR_CALLABI*)(void*);

extern "C" [[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, TDestructor destructor);

extern "C" [[noreturn]] __attribute__((noinline)) void __wrap___cxa_throw(void* object, std::type_info* type,
                                                                          TDestructor destructor) {
    using namespace tolvane;
    const void* address = __builtin_return_address(0);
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
