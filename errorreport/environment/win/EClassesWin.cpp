#include "EClassesWin.h"

#include <shlobj.h>

#include "EBase.h"
#include "ECompatibilityWin.h"
#include "EConfigWin.h"
#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "ESysInfo.h"
#include "ETools.h"
#include "Format.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

std::u16string FromW(const wchar_t* text) { return FromWide(text); }

// A REG_SZ value of HKEY_LOCAL_MACHINE; empty when missing.
std::u16string MachineValue(const wchar_t* key, const wchar_t* name) {
    wchar_t buffer[1024];
    DWORD size = sizeof buffer;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) return {};
    return FromW(buffer);
}

std::u16string RegisteredValue(const wchar_t* name, const wchar_t* oldName) {
    std::u16string value = MachineValue(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name);
    if (value.empty()) value = MachineValue(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", name);
    if (value.empty()) value = MachineValue(L"SOFTWARE\\Microsoft\\MS Setup (ACME)\\User Info", oldName);
    return value == u"Microsoft" ? std::u16string() : value;
}

TWin32OptionsEnvironment gWin32Environment;

}  // namespace

std::u16string TWin32OptionsEnvironment::RegisteredCompany() {
    return RegisteredValue(L"RegisteredOrganization", L"DefCompany");
}

std::u16string TWin32OptionsEnvironment::RegisteredOwner() { return RegisteredValue(L"RegisteredOwner", L"DefName"); }

std::u16string TWin32OptionsEnvironment::ComputerName() {
    std::wstring buffer(4096, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!GetComputerNameW(buffer.data(), &size)) return {};
    buffer.resize(size);
    return FromWide(std::wstring_view(buffer));
}

std::u16string TWin32OptionsEnvironment::LoggedOnUserName() {
    std::wstring buffer(4096, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!GetUserNameW(buffer.data(), &size) || size == 0) return {};
    buffer.resize(size - 1);  // the count includes the terminator
    return FromWide(std::wstring_view(buffer));
}

std::u16string TWin32OptionsEnvironment::StoredUserEMail() { return ReadConfigString(u"User", u"Email", u""); }

std::u16string TWin32OptionsEnvironment::GetVariable(std::u16string_view name) { return DefaultGetEnvVariable(name); }

std::u16string TWin32OptionsEnvironment::AppDataFolder() { return GetAppDataFolder(); }

std::u16string TWin32OptionsEnvironment::ThisModuleFileName() { return ModuleFileName(ThisModuleHandle()); }

bool TWin32OptionsEnvironment::RunsInsideIDE() { return DevelopmentEnvironmentFlag.load() == 1; }

std::uintptr_t TWin32OptionsEnvironment::ModuleHandleOf(std::u16string_view name) {
    return reinterpret_cast<std::uintptr_t>(GetModuleHandleW(ToWide(name).c_str()));
}

std::u16string TWin32OptionsEnvironment::NowStamp() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    return Format(u"%.4d%.2d%.2d%.2d%.2d%.2d", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

void TWin32OptionsEnvironment::ForceDirectories(std::u16string_view folder) {
    if (!folder.empty()) ForceDirectoriesEx(folder);
}

bool TWin32OptionsEnvironment::EnsureAccessibleFileName(std::u16string& fileName, bool aSubFolder, bool aRead) {
    return tolvane::errorreport::EnsureAccessibleFileName(fileName, aSubFolder, aRead);
}

void InstallWin32OptionsEnvironment() { SetOptionsEnvironment(&gWin32Environment); }

std::unique_ptr<THModuleStream> OpenModuleStream(HMODULE hModule, std::int32_t aSize) {
    static const TProcessMemoryReader reader;
    return std::make_unique<THModuleStream>(
        reader, reinterpret_cast<std::uintptr_t>(hModule), aSize,
        [](std::uintptr_t module) -> std::optional<std::uint64_t> {
            const std::u16string name = LockedModuleFileName(reinterpret_cast<HMODULE>(module));
            if (name.empty()) return std::nullopt;
            WIN32_FILE_ATTRIBUTE_DATA data;
            if (!GetFileAttributesExW(ToWide(name).c_str(), GetFileExInfoStandard, &data)) return 0;
            return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        });
}

}  // namespace tolvane::errorreport
