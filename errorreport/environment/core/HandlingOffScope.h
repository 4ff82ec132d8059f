// Switches exception reporting off for the calling thread while a decoder of
// outside input runs, so that the errors the decoders meet internally are
// never reported. The symbol unmangling and the Itanium demangler open one
// scope per call; the foundation's per-thread handling pair plugs into the
// two hooks below (until then they are empty and the scope does nothing).
#pragma once

namespace tolvane::environment {

// The per-thread handling pair of the facility's foundation: whether
// reporting is active in the calling thread, and setting it. Both empty by
// default; the foundation's start step installs its routines here.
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
