// The process list filled from the system: ids from EnumProcesses (else the
// process snapshot), names from the image-path queries mapped to drive
// paths, memory, priority and thread counts; SeDebugPrivilege enabled for
// the walk when the caller did not have it on. Routines that older systems
// lack are bound by name.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <vector>

#include "ECompatibilityWin.h"
#include "EDLLs.h"
#include "ESysInfo.h"
#include "ESysInfoBind.h"
#include "ESysInfoProcesses.h"
#include "ELowLevelModules.h"
#include "EModules.h"
#include "EReleaseProfile.h"
#include "ESysInfoTexts.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

using TQueryFullProcessImageNameW = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);
using TGetProcessImageFileNameW = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD);
using TGetModuleFileNameExW = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);
using TGetProcessMemoryInfo = BOOL(WINAPI*)(HANDLE, PPROCESS_MEMORY_COUNTERS, DWORD);
using TCreateToolhelp32Snapshot = HANDLE(WINAPI*)(DWORD, DWORD);
using TProcess32W = BOOL(WINAPI*)(HANDLE, LPPROCESSENTRY32W);
using TEnumProcesses = BOOL(WINAPI*)(DWORD*, DWORD, DWORD*);

// The bound entry points for one refresh. Any of them may be null, so each use tests its pointer
// first.
struct TProcessRoutines {
    TQueryFullProcessImageNameW QueryFullName = nullptr;
    TGetProcessImageFileNameW ImageFileName = nullptr;
    TGetModuleFileNameExW ModuleFileNameEx = nullptr;
    TGetProcessMemoryInfo MemoryInfo = nullptr;
    TCreateToolhelp32Snapshot Snapshot = nullptr;
    TProcess32W First = nullptr, Next = nullptr;
    TEnumProcesses Enum = nullptr;

    TProcessRoutines() {
        const HMODULE kernel = Kernel32Handle(), psapi = PsApiHandle();
        QueryFullName = BoundProc<TQueryFullProcessImageNameW>(kernel, "QueryFullProcessImageNameW");
        // The same query can be exported by different libraries: the K32 name is tried only when
        // the release profile asks for it, then psapi, then kernel under the plain name. The first
        // one found is kept.
        if (ReleaseProfile().K32ProcessImageFileName)
            ImageFileName = BoundProc<TGetProcessImageFileNameW>(kernel, "K32GetProcessImageFileNameW");
        if (!ImageFileName) ImageFileName = BoundProc<TGetProcessImageFileNameW>(psapi, "GetProcessImageFileNameW");
        if (!ImageFileName) ImageFileName = BoundProc<TGetProcessImageFileNameW>(kernel, "GetProcessImageFileNameW");
        ModuleFileNameEx = BoundProc<TGetModuleFileNameExW>(psapi, "GetModuleFileNameExW");
        MemoryInfo = BoundProc<TGetProcessMemoryInfo>(psapi, "GetProcessMemoryInfo");
        Snapshot = BoundProc<TCreateToolhelp32Snapshot>(kernel, "CreateToolhelp32Snapshot");
        First = BoundProc<TProcess32W>(kernel, "Process32FirstW");
        Next = BoundProc<TProcess32W>(kernel, "Process32NextW");
        Enum = BoundProc<TEnumProcesses>(psapi, "EnumProcesses");
    }
    // The snapshot walk needs all three routines, so a partly bound set counts as none.
    bool HasToolhelp() const { return Snapshot && First && Next; }
};

// Fills what the snapshot alone can tell. The name is a bare file name and the priority is derived
// from the base priority; ReadDetails improves on both when the process can be opened.
void FromSnapshotRecord(const PROCESSENTRY32W& record, TEmberProcessInfo& info) {
    info.ProcessID = record.th32ProcessID;
    info.Threads = record.cntThreads;
    // wcsnlen bounds the read to MAX_PATH characters even if no null is met.
    info.Name = FromWide(std::wstring_view(record.szExeFile, wcsnlen(record.szExeFile, MAX_PATH)));
    info.Priority = PriorityClassOfBasePriority(record.pcPriClassBase);
}

// Gives the device a drive letter stands for: 'C' asks for "C:", without a backslash. The system
// may return several null-terminated targets one after another, the current one first, and
// FromWide stops at the first null. A letter with no drive gives an empty text.
std::u16string DosTarget(char16_t letter) {
    const wchar_t drive[3] = {static_cast<wchar_t>(letter), L':', 0};
    std::vector<wchar_t> buffer(10240, L'\0');
    if (!QueryDosDeviceW(drive, buffer.data(), static_cast<DWORD>(buffer.size()))) return {};
    return FromWide(buffer.data());
}

// The path queries in order, each with its own open of the process, until
// one gives a name; priority and memory read through each open handle.
void ReadDetails(const TProcessRoutines& r, TEmberProcessInfo& info) {
    // The snapshot's name is set aside and the field cleared, because the queries below take an
    // empty name as the sign to go on. It comes back at the end if no query gave a path, for
    // example when the process cannot be opened.
    const std::u16string snapshotName = std::move(info.Name);
    info.Name.clear();
    std::vector<wchar_t> buffer(10240, L'\0');
    const auto withProcess = [&](DWORD access, auto&& query) {
        HANDLE process = OpenProcess(access, FALSE, info.ProcessID);
        // Systems before Windows Vista do not know the limited right and refuse it, so the open is
        // repeated with the older, wider right.
        if (!process && access == PROCESS_QUERY_LIMITED_INFORMATION)
            process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, info.ProcessID);
        if (!process) return;
        query(process);
        info.Priority = GetPriorityClass(process);
        PROCESS_MEMORY_COUNTERS counters{};
        counters.cb = sizeof counters;
        // cb must hold the structure's size before the call. Memory keeps its earlier value when
        // the query fails.
        if (r.MemoryInfo && r.MemoryInfo(process, &counters, sizeof counters)) info.Memory = counters.WorkingSetSize;
        CloseHandle(process);
    };
    const DWORD limited = PROCESS_QUERY_LIMITED_INFORMATION;
    if (info.Name.empty() && r.QueryFullName)
        withProcess(limited, [&](HANDLE process) {
            DWORD size = static_cast<DWORD>(buffer.size());
            // size goes in as the buffer's capacity and comes out as the characters written,
            // without the null.
            if (r.QueryFullName(process, 0, buffer.data(), &size)) info.Name = FromWide(std::wstring_view(buffer.data(), size));
        });
    if (info.Name.empty() && r.ImageFileName)
        withProcess(limited, [&](HANDLE process) {
            const DWORD n = r.ImageFileName(process, buffer.data(), static_cast<DWORD>(buffer.size()));
            // This query returns a device path such as "\Device\HarddiskVolume1\a.exe"; DosTarget
            // supplies the targets of the drive letters by which it is mapped back to a drive
            // path.
            if (n > 0) info.Name = DevicePathToDrivePath(FromWide(std::wstring_view(buffer.data(), n)), DosTarget);
        });
    if (info.Name.empty() && r.ModuleFileNameEx)
        withProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, [&](HANDLE process) {
            // A null module asks for the process's executable. This query needs the right to read
            // the process's memory, which the two before it do not, so it comes last.
            const DWORD n = r.ModuleFileNameEx(process, nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (n > 0) info.Name = FromWide(std::wstring_view(buffer.data(), n));
        });
    if (info.Name.empty()) info.Name = snapshotName;
    if (!info.Name.empty()) GetFileVersionInfoText(info.Name, info.Description, info.Version);
}

// A processes table takes its captions from this module's options once the
// process-wide module list exists, as the modules table does.
const TEmberModuleOptions* ProcessTableOptions() {
    return PeekCurrentModulesList() ? GetModuleOptions(ThisModuleHandle()) : nullptr;
}
// The bool exists only so that its initializer runs during static initialization and sets
// OptionsSource; the comma expression then yields true.
const bool gOptionsSourceSet = (TEmberProcessesList::OptionsSource = &ProcessTableOptions, true);

}  // namespace

// Turns a privilege of the calling thread's token on or off and tells whether this call changed
// it. False covers both a failure and a privilege already in the asked state, so a caller undoes
// only what it did itself.
bool SetPrivilege(std::u16string_view name, bool enable) {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, FALSE, &token)) {
        // A thread has its own token only while it impersonates. ERROR_NO_TOKEN is the usual case
        // and leads to the process token; another error ends the attempt.
        if (GetLastError() != ERROR_NO_TOKEN ||
            !OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
            return false;
    }
    TOwnedHandle owner(token);
    TOKEN_PRIVILEGES wanted{};
    wanted.PrivilegeCount = 1;
    if (!LookupPrivilegeValueW(nullptr, ToWide(name).c_str(), &wanted.Privileges[0].Luid)) return false;
    wanted.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    TOKEN_PRIVILEGES previous{};
    DWORD returned = 0;
    SetLastError(0);
    if (!AdjustTokenPrivileges(token, FALSE, &wanted, sizeof previous, &previous, &returned)) return false;
    // AdjustTokenPrivileges reports success even when the token does not hold the privilege and
    // says so only through the last error, which is why that was set to 0 before the call.
    if (GetLastError() != 0) return false;
    // True only for a change this call made: a privilege already in the
    // asked state comes back without a previous state.
    if (previous.PrivilegeCount != 1) return false;
    const bool wasEnabled = (previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED) != 0;
    return wasEnabled != enable;
}

// Rebuilds the list from nothing: ids from EnumProcesses completed by a snapshot, or the snapshot
// alone when that routine is missing or fails. Without the privilege the walk still runs, with
// fewer details for processes that cannot be opened.
void TEmberProcessesList::Refresh() {
    Clear();
    const TProcessRoutines r;
    const bool privileged = SetPrivilege(u"SeDebugPrivilege", true);
    // Switches the privilege off again on every way out, exceptions included, but only if this
    // call switched it on; a host that already had it enabled keeps it.
    struct TUndo {
        bool active;
        ~TUndo() {
            if (active) SetPrivilege(u"SeDebugPrivilege", false);
        }
    } undo{privileged};

    bool done = false;
    if (r.Enum) {
        std::vector<DWORD> ids(1024000);
        DWORD needed = 0;
        // needed is in bytes, so more than 3 means at least one whole id: 400 bytes are 100 ids.
        // The buffer has room for 1024000 ids, and done is set only here, so the second way does
        // not add the processes twice.
        if (r.Enum(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &needed) && needed > 3) {
            done = true;
            TOwnedHandle snapshot(r.HasToolhelp() ? r.Snapshot(TH32CS_SNAPPROCESS, 0) : INVALID_HANDLE_VALUE);
            for (std::size_t i = 0; i < needed / sizeof(DWORD); ++i) {
                TEmberProcessInfo info;
                info.ProcessID = ids[i];
                if (snapshot.Valid()) {
                    PROCESSENTRY32W record{};
                    record.dwSize = sizeof record;
                    // The snapshot is searched from its start for each id. A process that started
                    // after the snapshot is not in it and keeps the default thread count, but is
                    // still listed.
                    for (BOOL ok = r.First(snapshot.Get(), &record); ok; ok = r.Next(snapshot.Get(), &record))
                        if (record.th32ProcessID == info.ProcessID) {
                            FromSnapshotRecord(record, info);
                            break;
                        }
                }
                ReadDetails(r, info);
                Add(info);
            }
        }
    }
    if (!done && r.HasToolhelp()) {
        TOwnedHandle snapshot(r.Snapshot(TH32CS_SNAPPROCESS, 0));
        if (snapshot.Valid()) {
            PROCESSENTRY32W record{};
            // dwSize has to be set before the first call, or Process32FirstW fails.
            record.dwSize = sizeof record;
            for (BOOL ok = r.First(snapshot.Get(), &record); ok; ok = r.Next(snapshot.Get(), &record)) {
                TEmberProcessInfo info;
                FromSnapshotRecord(record, info);
                ReadDetails(r, info);
                Add(info);
            }
        }
    }
    Sort();
}

}  // namespace tolvane::errorreport
