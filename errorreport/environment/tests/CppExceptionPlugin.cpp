// A plug-in of another C++ runtime for the C++ exception probe: a DLL built
// with MinGW g++ alone (its own static C++ library, no hook or wrapper of
// ours), whose entry points throw C++ exceptions out to their caller.
#include <stdexcept>

// Not derived from std::exception, and without a vtable: only the throw's
// type information names it.
struct PluginProbeFailure {
    int Code;
};

namespace {

[[gnu::noinline]] void ThrowRuntimeErrorInPlugin() {
    throw std::runtime_error("Probe plug-in: runtime_error out of an entry point");
}

[[gnu::noinline]] void ThrowFailureInPlugin() { throw PluginProbeFailure{42}; }

}  // namespace

extern "C" __declspec(dllexport) void ProbeThrowRuntimeError() { ThrowRuntimeErrorInPlugin(); }

extern "C" __declspec(dllexport) void ProbeThrowPlainType() { ThrowFailureInPlugin(); }

// Writable data of the plug-in, where a test lays out a vtable of its own.
extern "C" {
__declspec(dllexport) unsigned char ProbeWritableData[256];
}
