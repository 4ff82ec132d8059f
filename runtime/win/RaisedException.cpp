/*
 * Keeps two things for each thread in TLS slots: the exception its handlers are working on, and
 * the object, address and origin of its last recorded throw. TRaisedExceptionScope sets and
 * restores the first; RecordThrow and RecordForeignThrow write the second. CaughtException matches
 * the caught object against that record to find a raise address, and RaiseAgain uses its result to
 * tell the hook before the exception goes on.
 */
#include "RaisedException.h"

#include <cstring>
#include <exception>

#include "TlsSlot.h"

namespace tolvane {

namespace {

constinit TTlsSlot gCurrent;        // TRaisedException* of the innermost scope
constinit TTlsSlot gThrowObject;    // the last throw of the thread
constinit TTlsSlot gThrowAddress;
constinit TTlsSlot gThrowWrapped;   // nil: another module's throw, found by the hooks

// libstdc++'s exception_ptr is the thrown object's address and nothing else.
static_assert(sizeof(std::exception_ptr) == sizeof(void*));
// Copies the pointer's bytes without taking a reference, so the address is good only while
// something else holds the exception.
const void* ObjectOf(const std::exception_ptr& p) noexcept {
    const void* object;
    std::memcpy(&object, &p, sizeof object);
    return object;
}

}  // namespace

const TRaisedException* CurrentRaisedException() noexcept {
    return static_cast<const TRaisedException*>(gCurrent.Get());
}

// The old value is saved before the body replaces it, so nested scopes must end in reverse order
// on the same thread.
TRaisedExceptionScope::TRaisedExceptionScope(const TRaisedException& raised) noexcept : previous_(gCurrent.Get()) {
    gCurrent.Set(const_cast<TRaisedException*>(&raised));
}

TRaisedExceptionScope::~TRaisedExceptionScope() { gCurrent.Set(const_cast<void*>(previous_)); }

// Written on every throw of the process: straight into the thread's block.
void RecordThrow(const void* object, const std::type_info*, const void* address) noexcept {
    gThrowObject.SetFast(const_cast<void*>(object));
    gThrowAddress.SetFast(const_cast<void*>(address));
    // The slot's own address serves as a flag; only its being non-nil is tested.
    gThrowWrapped.SetFast(&gThrowWrapped);
}

void RecordForeignThrow(const void* object, const void* address) noexcept {
    gThrowObject.SetFast(const_cast<void*>(object));
    gThrowAddress.SetFast(const_cast<void*>(address));
    gThrowWrapped.SetFast(nullptr);
}

bool IsWrappedThrow(const void* object) noexcept {
    return object != nullptr && gThrowObject.GetFast() == object && gThrowWrapped.GetFast() != nullptr;
}

bool IsForeignThrow(const void* object, const void** address) noexcept {
    if (object == nullptr || gThrowObject.GetFast() != object || gThrowWrapped.GetFast() != nullptr) return false;
    if (address) *address = gThrowAddress.Get();
    return true;
}

void RaiseAgain(const std::exception_ptr& failure) {
    try {
        // Raised and caught here first, because CaughtException can describe only an exception
        // that is being handled.
        std::rethrow_exception(failure);
    } catch (...) {
        if (const TThrowHook hook = RaiseAgainHook.load(std::memory_order_acquire)) {
            const TRaisedException raised = CaughtException();
            EXCEPTION_RECORD record{};
            record.ExceptionCode = kLanguageExceptionCode;
            record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
            record.ExceptionAddress = const_cast<void*>(raised.Address);
            record.NumberParameters = 3;
            record.ExceptionInformation[0] = reinterpret_cast<ULONG_PTR>(raised.Address);
            record.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(raised.Object);
            record.ExceptionInformation[2] = reinterpret_cast<ULONG_PTR>(raised.Type);
            hook(record);
        }
        // Passes on the same object, not a copy, whether or not a hook was called.
        throw;
    }
}

Exception* AsRootException(void* object, const std::type_info* type) noexcept {
    // The same test a handler of the root class makes when it catches.
    void* adjusted = object;
    // On a match __do_catch moves adjusted to the Exception base, which may lie at another address
    // than the thrown object.
    if (!type || !typeid(Exception).__do_catch(type, &adjusted, 1)) return nullptr;
    return static_cast<Exception*>(adjusted);
}

TRaisedException CaughtException() noexcept {
    TRaisedException raised;
    const std::exception_ptr current = std::current_exception();
    if (!current) return raised;
    raised.Object = ObjectOf(current);
    raised.Type = current.__cxa_exception_type();
    raised.Root = AsRootException(const_cast<void*>(raised.Object), raised.Type);
    // The root's own address comes first, as it travels with the object between threads. The
    // thread's record counts only if it is for this very object; otherwise Address stays nil, as
    // for a non-root exception brought from another thread.
    if (raised.Root && raised.Root->RaiseAddress())
        raised.Address = raised.Root->RaiseAddress();
    else if (gThrowObject.Get() == raised.Object)
        raised.Address = gThrowAddress.Get();
    return raised;
}

TRaisedException OSException(const EXCEPTION_RECORD* record, const CONTEXT* context) noexcept {
    TRaisedException raised;
    raised.Record = record;
    raised.Context = context;
    raised.Address = record ? record->ExceptionAddress : nullptr;
    return raised;
}

}  // namespace tolvane
