// The test tools' wait for the programs they started (a restarted instance,
// a mail client stand-in), so that a test reads their files only after
// they ended.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

namespace tolvane::errorreport::fixtures {

// Whether a process runs a program of the system's own folder. Wine starts
// its desktop process (explorer.exe) and services as children of the first
// program that needs them; they stay for the whole session.
inline bool IsSystemProgram(HANDLE process) {
    wchar_t image[MAX_PATH + 1] = {}, windows[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH + 1;
    const UINT length = GetWindowsDirectoryW(windows, MAX_PATH + 1);
    if (!QueryFullProcessImageNameW(process, 0, image, &size) || length == 0 || length > MAX_PATH) return false;
    return size > length && image[length] == L'\\' &&
           CompareStringOrdinal(image, static_cast<int>(length), windows, static_cast<int>(length), TRUE) == CSTR_EQUAL;
}

// Waits (up to a minute each) for the programs this process started, not
// for the system's programs started along with them.
inline void WaitForChildren() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != GetCurrentProcessId()) continue;
        if (const HANDLE child = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                             entry.th32ProcessID)) {
            if (!IsSystemProgram(child)) WaitForSingleObject(child, 60000);
            CloseHandle(child);
        }
    }
    CloseHandle(snapshot);
}

}  // namespace tolvane::errorreport::fixtures
