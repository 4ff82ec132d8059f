/*
 * Scopes switch the calling thread's reporting off through two replaceable hooks and restore it
 * when they end.
 */
#include "HandlingOffScope.h"

#include "EBase.h"

namespace tolvane::environment {

namespace {
bool CallingThreadActive() { return errorreport::IsHandlingActiveInThread(0); }
void SetCallingThreadActive(bool active) { errorreport::SetHandlingActiveInThread(0, active); }
}  // namespace

constinit TIsHandlingActiveInThreadHook IsHandlingActiveInThreadHook = &CallingThreadActive;
constinit TSetHandlingActiveInThreadHook SetHandlingActiveInThreadHook = &SetCallingThreadActive;

THandlingOffScope::THandlingOffScope() {
    if (IsHandlingActiveInThreadHook && SetHandlingActiveInThreadHook && IsHandlingActiveInThreadHook()) {
        SetHandlingActiveInThreadHook(false);
        // Set only by the scope that did the switching: a nested scope finds reporting already
        // off, and its end leaves it off for the outer one.
        switchedOff_ = true;
    }
}

THandlingOffScope::~THandlingOffScope() {
    if (switchedOff_ && SetHandlingActiveInThreadHook) SetHandlingActiveInThreadHook(true);
}

}  // namespace tolvane::environment
