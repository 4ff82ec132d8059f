// A library planted under a system library's name (psapi.dll) in the test
// program's folder and the current folder: the facility must never load it.
#include <windows.h>

extern "C" __declspec(dllexport) int PlantedLibraryMarker() { return 1; }

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
