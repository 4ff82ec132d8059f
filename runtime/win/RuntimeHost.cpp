/*
 * Sends debug lines to OutputDebugStringW and ends the process with the given code.
 */
#include <windows.h>

#include "RuntimeHost.h"

namespace tolvane {

void RuntimeDebugLine(const char16_t* line) noexcept { OutputDebugStringW(reinterpret_cast<const wchar_t*>(line)); }

void RuntimeHalt(int exitCode) noexcept { ExitProcess(static_cast<UINT>(exitCode)); }

}  // namespace tolvane
