// The module the report benchmark loads a hundred times under different
// names: a little code and data of its own, so that each copy is a real
// image with sections, exports and a version-less header.
#include <windows.h>

extern "C" __declspec(dllexport) int ReportBenchModuleValue(int value) {
    volatile int sum = 0;
    for (int i = 0; i < value; ++i) sum = sum + i;
    return sum;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
