// The link to the development environment: finds the environment's process
// (the parent process, or the one the rendezvous mapping names, either
// owning a top-level window of the environment's class) and sends it the
// unit, class, procedure and line of a call-stack row through its mailslot.
#include <windows.h>
#include <tlhelp32.h>

#include <cstring>

#include "EAppType.h"
#include "ECompatibilityWin.h"
#include "EDLLs.h"
#include "EEncoding.h"
#include "ESysInfo.h"
#include "ESysInfoBind.h"
#include "ESysInfoIDE.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

DWORD ParentProcessId() {
    using TCreateToolhelp32Snapshot = HANDLE(WINAPI*)(DWORD, DWORD);
    using TProcess32W = BOOL(WINAPI*)(HANDLE, LPPROCESSENTRY32W);
    const HMODULE kernel = Kernel32Handle();
    const auto snapshot = BoundProc<TCreateToolhelp32Snapshot>(kernel, "CreateToolhelp32Snapshot");
    const auto first = BoundProc<TProcess32W>(kernel, "Process32FirstW");
    const auto next = BoundProc<TProcess32W>(kernel, "Process32NextW");
    if (!snapshot || !first || !next) return 0;
    TOwnedHandle list(snapshot(TH32CS_SNAPPROCESS, 0));
    if (!list.Valid()) return 0;
    PROCESSENTRY32W record{};
    record.dwSize = sizeof record;
    const DWORD self = GetCurrentProcessId();
    for (BOOL ok = first(list.Get(), &record); ok; ok = next(list.Get(), &record))
        if (record.th32ProcessID == self) return record.th32ParentProcessID;
    return 0;
}

struct TWindowSearch {
    DWORD ProcessId;
    bool Found;
};

BOOL CALLBACK FindEnvironmentWindow(HWND window, LPARAM data) {
    auto& search = *reinterpret_cast<TWindowSearch*>(data);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search.ProcessId) return TRUE;
    wchar_t name[256];
    const int n = GetClassNameW(window, name, 256);
    if (n > 0 && FromWide(std::wstring_view(name, static_cast<std::size_t>(n))) == kIDEWindowClass) {
        search.Found = true;
        return FALSE;
    }
    return TRUE;
}

bool OwnsEnvironmentWindow(DWORD processId) {
    TWindowSearch search{processId, false};
    EnumWindows(FindEnvironmentWindow, reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

// The process id the rendezvous mapping holds; 0 without one.
DWORD MappedProcessId() {
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, ToWide(kIDEMappingName).c_str());
    if (!mapping) return 0;
    TOwnedHandle owner(mapping);
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4);
    if (!view) return 0;
    DWORD id = 0;
    std::memcpy(&id, view, 4);
    UnmapViewOfFile(view);
    return id;
}

// One write of the whole record to the mailslot; False when it does not open.
bool SendRecord(std::u16string_view mailslot, const void* data, DWORD size) {
    TOwnedHandle slot(CreateFileW(ToWide(mailslot).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  0, nullptr));
    if (!slot.Valid()) return false;
    DWORD written = 0;
    WriteFile(slot.Get(), data, size, &written, nullptr);
    return true;
}

}  // namespace

std::uint32_t GetIDEProcessID() {
    DWORD id = ParentProcessId();
    if (id == 0 || !OwnsEnvironmentWindow(id)) {
        // Any process can create the mapping: its id counts only when that
        // process shows the environment's window.
        id = MappedProcessId();
        if (id != 0 && !OwnsEnvironmentWindow(id)) id = 0;
    }
    if (id != 0) {
        using TAllowSetForegroundWindow = BOOL(WINAPI*)(DWORD);
        if (const auto allow = BoundProc<TAllowSetForegroundWindow>(User32Handle(), "AllowSetForegroundWindow"))
            allow(id);
    }
    return id;
}

void OpenFileInIDE(std::u16string_view aLine, std::u16string_view aUnit, std::u16string_view aClass,
                   std::u16string_view aProcedure, std::u16string_view aLineOffset, double aCompilationDate) {
    const std::int32_t line = IDENumber(aLine);
    const std::int32_t offset = IDENumber(aLineOffset);
    if (!IsWorthSendingToIDE(aUnit, line, aProcedure)) return;
    const std::uint32_t id = GetIDEProcessID();
    const TIDEWideRecord wide = BuildIDEWideRecord(aUnit, aClass, aProcedure, line, offset, aCompilationDate);
    bool sent = SendRecord(IDEWideMailslotName(id), wide.data(), static_cast<DWORD>(wide.size()));
    if (!sent && line >= 0) {
        const TIDEAnsiRecord ansi =
            BuildIDEAnsiRecord(TextToAnsi(aUnit), TextToAnsi(aClass), TextToAnsi(aProcedure), line, offset,
                               aCompilationDate);
        sent = SendRecord(IDEAnsiMailslotName(id), ansi.data(), static_cast<DWORD>(ansi.size()));
    }
    if (!sent) DebugDumpString(u"Unable to open file in IDE editor: " + SysErrorMessage(GetLastError()));
}

}  // namespace tolvane::errorreport
