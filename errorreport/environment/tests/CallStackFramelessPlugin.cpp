// A plug-in for callstack-probe built as third parties build theirs, with
// no frame pointers (see its CMake target): FramelessEntry calls
// FramelessStrlenCaller, which hands a bad pointer to the C library's
// strlen. Neither routine keeps a frame; each uses the other's result, so
// neither call becomes a jump.
#include <cstddef>
#include <cstring>

extern "C" __attribute__((noinline)) std::size_t FramelessStrlenCaller(const char* text) {
    return std::strlen(text) + 3;
}

extern "C" __declspec(dllexport) __attribute__((noinline)) int FramelessEntry(const char* text) {
    return int(FramelessStrlenCaller(text)) * 5;
}
