// An empty library for the module-list tests; its resource script gives it
// library data and a version resource (or a zero version).
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
