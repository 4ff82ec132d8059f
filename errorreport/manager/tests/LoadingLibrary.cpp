// A library that loads another library from its DllMain, under the system's
// loader lock, and frees it when it is unloaded: a plug-in that does so makes
// the test host's module list refresh itself while the loader lock is held.
#include <windows.h>

namespace {
HMODULE gLoaded = nullptr;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) gLoaded = LoadLibraryW(L"usp10.dll");
    if (reason == DLL_PROCESS_DETACH && gLoaded) FreeLibrary(gLoaded);
    return TRUE;
}
