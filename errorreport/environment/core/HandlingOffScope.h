// Switches exception reporting off for the calling thread while a decoder of
// outside input runs, so that the errors the decoders meet internally are
// never reported. The symbol unmangling and the Itanium demangler open one
// scope per call; the two hooks below ask and set the foundation's
// per-thread handling state (IsHandlingActiveInThread and
// SetHandlingActiveInThread for the calling thread) unless a test replaces them.
#pragma once

namespace tolvane::environment {

// Whether reporting is active in the calling thread, and setting it. By
// default the foundation's per-thread pair; nil makes the scope do nothing.
using TIsHandlingActiveInThreadHook = bool (*)();
using TSetHandlingActiveInThreadHook = void (*)(bool active);

extern TIsHandlingActiveInThreadHook IsHandlingActiveInThreadHook;
extern TSetHandlingActiveInThreadHook SetHandlingActiveInThreadHook;

// While it lives, reporting is inactive in the calling thread: when it was
// active at construction it is set inactive, and active again at
// destruction (also when the scope is left by an exception).
class THandlingOffScope {
public:
    THandlingOffScope();
    ~THandlingOffScope();
    THandlingOffScope(const THandlingOffScope&) = delete;
    THandlingOffScope& operator=(const THandlingOffScope&) = delete;

private:
    bool switchedOff_ = false;
};

}  // namespace tolvane::environment
