// An empty library; its resource script decides what it holds (the package
// resources, one of them, or none) for the module-type tests.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
