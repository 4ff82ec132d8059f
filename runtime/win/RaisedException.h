// The exception being handled, as the exception-reporting facility's
// handlers see it: a C++ object (with its type and raise address) or an OS
// exception record (with its context). SafeExec and the exception hooks make
// it current for the calling thread while they call a handler; the throw
// wrapper records every C++ throw of the module (linked with
// -Wl,--wrap=__cxa_throw, see ThrowWrapper.cpp).
#pragma once

#include <windows.h>

#include <unwind.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <typeinfo>

#include "Exception.h"

namespace tolvane {

struct TRaisedException {
    const void* Object = nullptr;              // the thrown C++ object; nil for an OS exception
    const std::type_info* Type = nullptr;      // its type
    const Exception* Root = nullptr;           // the object as the root class, when it is one
    const void* Address = nullptr;             // raise address, or where the fault happened
    const EXCEPTION_RECORD* Record = nullptr;  // the OS exception, when the OS saw one
    const CONTEXT* Context = nullptr;
};

// The exception made current in the calling thread; nil when none.
const TRaisedException* CurrentRaisedException() noexcept;

// Makes Raised the calling thread's current exception while the scope lives;
// scopes nest. Raised must outlive the scope.
class TRaisedExceptionScope {
public:
    explicit TRaisedExceptionScope(const TRaisedException& raised) noexcept;
    ~TRaisedExceptionScope();
    TRaisedExceptionScope(const TRaisedExceptionScope&) = delete;
    TRaisedExceptionScope& operator=(const TRaisedExceptionScope&) = delete;

private:
    const void* previous_;
};

// Inside a catch block: the exception being caught, with the raise address
// that the throw wrapper recorded for it. Outside one: all nil.
TRaisedException CaughtException() noexcept;
// An OS exception (a hardware fault) as the handlers see it.
TRaisedException OSException(const EXCEPTION_RECORD* record, const CONTEXT* context) noexcept;

// The language exception that the throw wrapper forms for every C++ throw:
// code 0x0EEDFADE, parameters [0] raise address, [1] object, [2] type_info.
constexpr DWORD kLanguageExceptionCode = 0x0EEDFADE;

// libstdc++'s header of a thrown object (__cxa_exception) up to the
// unwinder's part, whose address a raise of a C++ throw's code passes (the
// 64-bit unwinder's, and a 32-bit module's terminate handler that hands on
// a throw that found no handler); the object follows it.
struct TThrownHeader {
    const std::type_info* ExceptionType;
    void* ExceptionDestructor;
    void* UnexpectedHandler;
    void* TerminateHandler;
    void* NextException;
    int HandlerCount;
    int HandlerSwitchValue;
    const void* ActionRecord;
    const void* LanguageSpecificData;
    std::uintptr_t CatchTemp;
    void* AdjustedPtr;
    _Unwind_Exception UnwindHeader;
};
#if defined(__x86_64__)
static_assert(offsetof(TThrownHeader, UnwindHeader) == 80);
#elif defined(__i386__)
static_assert(offsetof(TThrownHeader, UnwindHeader) == 48);
#endif
// The class of a thrown object's own header ("GNUCC++" and 0); an
// exception_ptr raised again has a dependent header (last byte 1) of its own.
constexpr std::uint64_t kPrimaryExceptionClass = 0x474E5543432B2B00ull;
constexpr std::uint64_t kDependentExceptionClass = 0x474E5543432B2B01ull;
// GCC's code for a throw, raised with the unwinder's part of the thrown
// object's header as the only parameter.
constexpr DWORD kGccThrowCode = 0x20474343;

// The thrown object that follows the unwinder's part of a header at Header,
// and the slot of its type in the header (address arithmetic only: nothing
// is read).
inline const void* ObjectOfThrownHeader(std::uintptr_t header) noexcept {
    return reinterpret_cast<const void*>(header + sizeof(_Unwind_Exception));
}
inline std::uintptr_t TypeSlotOfThrownHeader(std::uintptr_t header) noexcept {
    return header - offsetof(TThrownHeader, UnwindHeader) + offsetof(TThrownHeader, ExceptionType);
}

// The terminate handler that every module installs at its start in the
// 32-bit build, while its runtime's own is in place: it hands a throw of
// the module that found no handler on as GCC's raise of a throw, from the
// throw site (see ThrowWrapper.cpp). Nil in the 64-bit build.
std::terminate_handler HandOnTerminateHandler() noexcept;

// Called by the throw wrapper for every C++ throw, after the root class's
// raise handling and before the throw goes on. Must not throw. Nil by
// default; the exception manager's hooks install it.
using TThrowHook = void (*)(const EXCEPTION_RECORD& languageRecord) noexcept;
inline constinit std::atomic<TThrowHook> ThrowHook{nullptr};

// Called when a thread raises again an exception that another thread threw
// and caught (a synchronised call's failure handed back to the thread that
// waited for it, see Classes.h), with the language record of the object
// as the throw wrapper forms it, before the raise goes on in this thread.
// Must not throw. Nil by default; the exception manager's hooks install it,
// so the manager sees the exception in the raising thread too.
inline constinit std::atomic<TThrowHook> RaiseAgainHook{nullptr};

// Raises Failure again in the calling thread, after telling RaiseAgainHook.
[[noreturn]] void RaiseAgain(const std::exception_ptr& failure);

// Called for every thrown object when its storage is given back (the C++
// library's __cxa_free_exception, wrapped with
// -Wl,--wrap=__cxa_free_exception), after its destructor ran. Must not
// throw. Nil by default; the exception hooks install it to release what
// they recorded for the object at its throw.
using TFreeExceptionHook = void (*)(void* object) noexcept;
inline constinit std::atomic<TFreeExceptionHook> FreeExceptionHook{nullptr};

// Used by the throw wrapper: records the throw for CaughtException and gives
// the object as the root class when it is one.
void RecordThrow(const void* object, const std::type_info* type, const void* address) noexcept;
// Records a throw of another module's C++ runtime, which has no wrapper of
// ours, for CaughtException: its object and the address where it was
// thrown, as the exception hooks find them at its raise.
void RecordForeignThrow(const void* object, const void* address) noexcept;
// Whether Object is the calling thread's last recorded throw, and who
// recorded it: this module's throw wrapper, or the hooks for another
// module. Both answer without a system call: every throw of the process
// asks the first.
// IsForeignThrow gives the recorded address in Address when asked.
bool IsWrappedThrow(const void* object) noexcept;
bool IsForeignThrow(const void* object, const void** address = nullptr) noexcept;
Exception* AsRootException(void* object, const std::type_info* type) noexcept;

}  // namespace tolvane
