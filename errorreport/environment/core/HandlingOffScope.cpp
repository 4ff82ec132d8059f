#include "HandlingOffScope.h"

namespace tolvane::environment {

constinit TIsHandlingActiveInThreadHook IsHandlingActiveInThreadHook = nullptr;
constinit TSetHandlingActiveInThreadHook SetHandlingActiveInThreadHook = nullptr;

THandlingOffScope::THandlingOffScope() {
    if (IsHandlingActiveInThreadHook && SetHandlingActiveInThreadHook && IsHandlingActiveInThreadHook()) {
        SetHandlingActiveInThreadHook(false);
        switchedOff_ = true;
    }
}

THandlingOffScope::~THandlingOffScope() {
    if (switchedOff_ && SetHandlingActiveInThreadHook) SetHandlingActiveInThreadHook(true);
}

}  // namespace tolvane::environment
