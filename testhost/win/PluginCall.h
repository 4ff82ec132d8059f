// Every call of the test host into the plug-in: it runs inside an exception
// frame of the program's own, so that a fault the plug-in does not handle is
// the program's unhandled exception at once (reported, and the program ends
// with its code unless the unhandled-exception filter resumes it). A call
// made below a system callback frame (the plug-in's start while the window
// is created) would otherwise have that fault ended without a word and the
// program would go on half-started.
#pragma once

#include <type_traits>

namespace tolvane::testhost {

// Calls Proc(Data) as above. A C++ exception that leaves Proc is thrown
// again from here, outside the frame.
void CallPluginWithFaultsUnhandled(void (*proc)(void* data), void* data);

// Runs Call() as above.
template <class F>
void CallPlugin(F&& call) {
    using TCall = std::remove_reference_t<F>;
    CallPluginWithFaultsUnhandled([](void* data) { (*static_cast<TCall*>(data))(); }, &call);
}

}  // namespace tolvane::testhost
