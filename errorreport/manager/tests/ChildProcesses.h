// The test tools' wait for the programs they started (a restarted instance,
// a mail client stand-in), so that a test reads their files only after
// they ended.
#pragma once

#include <windows.h>
#include <tlhelp32.h>

namespace tolvane::errorreport::fixtures {

// Waits (up to a minute each) for the programs this process started.
inline void WaitForChildren() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID != GetCurrentProcessId()) continue;
        if (const HANDLE child = OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID)) {
            WaitForSingleObject(child, 60000);
            CloseHandle(child);
        }
    }
    CloseHandle(snapshot);
}

}  // namespace tolvane::errorreport::fixtures
