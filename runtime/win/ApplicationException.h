// The application's handling of an exception that reached an edge of the
// program: a window or dialog procedure (Guarded), an exported call that
// answers an HRESULT (SafeCall). HandleException hands the caught exception
// to the replaceable HandleExceptionHook (the exception manager sets one at
// its start); without one, or when it declines, ShowException shows the
// exception: through the replaceable ShowExceptionHook (the framework
// adapter sets one while exception handling is on), else in the runtime's
// error box.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include "RaisedException.h"

namespace tolvane {

// The application's handler. Must not throw.
using THandleExceptionProc = void (*)(const TRaisedException& raised) noexcept;
inline constinit std::atomic<THandleExceptionProc> HandleExceptionHook{nullptr};

// The application's way of showing an exception. Must not throw.
using TShowExceptionProc = void (*)(const TRaisedException& raised) noexcept;
inline constinit std::atomic<TShowExceptionProc> ShowExceptionHook{nullptr};

// Inside a catch block: the caught exception goes to HandleExceptionHook,
// else to ShowException. Never throws.
void HandleException() noexcept;
// ShowExceptionHook when set, else ShowExceptionBox.
void ShowException(const TRaisedException& raised) noexcept;
// The runtime's error box: the exception's message, the program's name as
// caption.
void ShowExceptionBox(const TRaisedException& raised) noexcept;

// Body() for a window or dialog procedure: what escapes it goes to
// HandleException and the procedure answers Neutral.
template <class R, class F>
R Guarded(R neutral, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        HandleException();
        return neutral;
    }
}

}  // namespace tolvane

// The frame of every HRESULT export: runs Body(Context); an exception that
// leaves it ends here (the thrown object goes back inside this frame, where
// the exception manager recognises the call) and the answer is E_UNEXPECTED.
extern "C" HRESULT _HandleAutoException(HRESULT (*body)(void* context), void* context) noexcept;

namespace tolvane {

// Body() for an exported HRESULT call: S_OK when Body returns nothing, its
// own answer when it returns an HRESULT, E_UNEXPECTED on an exception.
template <class F>
HRESULT SafeCall(F&& body) noexcept {
    auto call = [](void* context) -> HRESULT {
        F& f = *static_cast<std::remove_reference_t<F>*>(context);
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            return S_OK;
        } else {
            return f();
        }
    };
    return _HandleAutoException(call, const_cast<void*>(static_cast<const void*>(std::addressof(body))));
}

}  // namespace tolvane
