// A plug-in without debug information for callstack-probe (linked
// stripped, no library data): its code can be named only by its exports.
// HiddenFault lies before the first export, so no export lies at or below
// it; it calls the host's callback (which notes the true stack), then
// faults. The exports call it and back into the host.
using TPluginCallback = void (*)();

static volatile int* gPluginNowhere = nullptr;
static volatile int gPluginSink = 0;

extern "C" __attribute__((noinline, used)) void HiddenFault(TPluginCallback before) {
    before();
    *gPluginNowhere = 1;
    gPluginSink = gPluginSink + 1;
}

extern "C" __declspec(dllexport) __attribute__((noinline)) void PluginFault(TPluginCallback before) {
    HiddenFault(before);
    gPluginSink = gPluginSink + 1;
}

extern "C" __declspec(dllexport) __attribute__((noinline)) void PluginCallBack(TPluginCallback callback) {
    callback();
    gPluginSink = gPluginSink + 1;
}
