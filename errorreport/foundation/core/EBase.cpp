/*
 * Combines process-wide atomic flags with a per-thread hook into one answer: whether reporting may
 * run now. The thread hook is consulted only after the global test passes.
 */
#include "EBase.h"

namespace tolvane::errorreport {

namespace {
constinit std::atomic<bool> gStarted{false};
constinit std::atomic<bool> gActive{true};
constinit std::atomic<bool> gPanic{false};
}  // namespace

bool DefaultIsActiveInThread(std::uint32_t) { return true; }
void DefaultSetStateInThread(std::uint32_t, bool) {}

void MarkHandlingStarted() noexcept { gStarted = true; }
bool IsHandlingStarted() noexcept { return gStarted; }
void SetHandlingActive(bool active) noexcept { gActive = active; }

// A flag of -1 (not known yet) does not block; only 1 does.
bool IsHandlingActive() noexcept { return DevelopmentEnvironmentFlag != 1 && gStarted && gActive; }

bool IsHandlingActiveInThread(std::uint32_t threadId) {
    // Loaded once, so that a concurrent change of the hook cannot slip between test and call.
    const TIsActiveInThreadProc hook = IsActiveInThreadHook.load(std::memory_order_acquire);
    return hook ? hook(threadId) : DefaultIsActiveInThread(threadId);
}

void SetHandlingActiveInThread(std::uint32_t threadId, bool active) {
    if (const TSetStateInThreadProc hook = SetStateInThreadHook.load(std::memory_order_acquire))
        hook(threadId, active);
}

bool IsHandlingActiveInCurrentThread() { return IsHandlingActive() && IsHandlingActiveInThread(0); }

bool IsPanicMode() noexcept { return gPanic; }

bool EnterPanicMode() noexcept {
    bool expected = false;
    // When several threads race, exactly one finds false and gets True.
    return gPanic.compare_exchange_strong(expected, true);
}

}  // namespace tolvane::errorreport
