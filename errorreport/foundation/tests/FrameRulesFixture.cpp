// A 32-bit library whose routines have the frames GCC gives at -O2: leaves
// that save registers, a routine with a frame pointer, one that realigns
// its stack, early exits (remembered states), a throw and a catch. The
// call-frame rules check reads its .eh_frame (and the runtime's, linked in).
#include <cstring>
#include <stdexcept>

extern "C" {
__attribute__((noinline)) int Leaf(const int* a, int n) {
    int s = 0;
    for (int i = 0; i < n; ++i) s += a[i] * a[n - i - 1];
    return s;
}
__attribute__((noinline)) int Saver(const int* a, int n, int* b) {
    if (n < 0) return -1;
    int s = 0;
    for (int i = 0; i < n; ++i) {
        s += Leaf(a + i, n - i) ^ b[i];
        b[i] = s;
    }
    return s;
}
__attribute__((noinline, optimize("no-omit-frame-pointer"))) int Framed(int* a, int n) {
    int buf[40];
    std::memcpy(buf, a, sizeof buf);
    return Saver(buf, n, a) + 1;
}
__attribute__((noinline, force_align_arg_pointer)) double Realigned(const double* d, int n) {
    alignas(16) double x[8];
    for (int i = 0; i < 8; ++i) x[i] = d[i] * n;
    return Leaf(reinterpret_cast<const int*>(x), n) + x[3];
}
}

__attribute__((noinline)) int Thrower(int n) {
    if (n > 3) throw std::runtime_error("fixture");
    return n + 1;
}
__attribute__((noinline)) int Catcher(int n) {
    try {
        return Thrower(n) * 2;
    } catch (const std::exception& e) {
        return int(std::strlen(e.what()));
    }
}

extern "C" __declspec(dllexport) int Entry(int n) {
    int a[64] = {};
    double d[8] = {};
    return Catcher(n) + Framed(a, n) + int(Realigned(d, n));
}
