// System information of exception reporting (unit ESysInfo): what a report
// says about the machine, the session and the process's windows.
#pragma once

#include <windows.h>

namespace tolvane::errorreport {

// The bounding rectangle of the visible top-level windows of a process
// (windows of zero or negative width left out); (0, 0, 0, 0) when there are
// none. The screenshot of the application's area is taken of it.
void GetProcessWindowsRect(DWORD processId, RECT& rect);

}  // namespace tolvane::errorreport
