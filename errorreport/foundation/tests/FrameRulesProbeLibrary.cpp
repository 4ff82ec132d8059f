// A library for the loaded-module rules' test: FrameRulesProbeCall keeps a
// frame pointer (see its CMake targets) and calls back into the test, so
// that its frame lies on the test's stack while the test loads and unloads
// it. The bare form has no runtime and no call-frame section, and asks for
// the same base as the full one.
extern "C" __declspec(dllexport) __attribute__((noinline)) int FrameRulesProbeCall(int (*callback)(void*),
                                                                                   void* data) {
    volatile int keep = 3;  // a local of its own, and work after the call: no jump to the callback
    return callback(data) * keep + 1;
}

#ifdef FRAME_RULES_PROBE_BARE
extern "C" int __stdcall FrameRulesProbeEntry(void*, unsigned long, void*) { return 1; }
#endif
