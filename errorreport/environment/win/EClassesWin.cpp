#include "EClassesWin.h"

#include <wincrypt.h>

#include <cstring>
#include <vector>

#include "EBase.h"
#include "ECompatibilityWin.h"
#include "EConfigWin.h"
#include "ELastingValue.h"
#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "ESysInfo.h"
#include "ETools.h"
#include "Format.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Still asked by the units' stop steps, which run after the static destructors.
TLastingValue<TWin32OptionsEnvironment> gWin32Environment;

}  // namespace

std::u16string TWin32OptionsEnvironment::RegisteredCompany() { return GetRegisteredOrganization(); }
std::u16string TWin32OptionsEnvironment::RegisteredOwner() { return GetRegisteredOwner(); }
std::u16string TWin32OptionsEnvironment::ComputerName() { return GetComputerNameText(); }
std::u16string TWin32OptionsEnvironment::LoggedOnUserName() { return GetUserNameText(); }
std::u16string TWin32OptionsEnvironment::StoredUserEMail() { return LoadUserEMail(); }

// A kept password is the hexadecimal text of a DPAPI blob of the user (the
// form PowerShell's ConvertFrom-SecureString writes), so that only this user
// on this machine can read it: never the password itself. Anything else kept
// there is unreadable, and never taken as a password; an empty value too
// (a sealed empty password is the way to keep "no password").
TKeptPassword TWin32OptionsEnvironment::StoredPassword(std::u16string_view option) {
    // No hexadecimal text: stands for a value that is not there at all.
    constexpr std::u16string_view kNotKept = u"-";
    const std::u16string hex = ReadConfigString(kPasswordsSection, option, kNotKept);
    if (hex == kNotKept) return {};
    const TKeptPassword unreadable{{}, true};
    if (hex.empty() || hex.size() % 2 != 0) return unreadable;
    const auto nibble = [](char16_t c) -> int {
        if (c >= u'0' && c <= u'9') return c - u'0';
        if (c >= u'a' && c <= u'f') return c - u'a' + 10;
        if (c >= u'A' && c <= u'F') return c - u'A' + 10;
        return -1;
    };
    std::vector<BYTE> sealed(hex.size() / 2);
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        const int high = nibble(hex[2 * i]), low = nibble(hex[2 * i + 1]);
        if (high < 0 || low < 0) return unreadable;
        sealed[i] = static_cast<BYTE>(high << 4 | low);
    }
    DATA_BLOB in{static_cast<DWORD>(sealed.size()), sealed.data()};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) return unreadable;
    const std::unique_ptr<BYTE, decltype(&LocalFree)> plain(out.pbData, &LocalFree);
    // A secure string is UTF-16: an odd byte count is no password of ours.
    if (out.cbData % 2 != 0) {
        SecureZeroMemory(out.pbData, out.cbData);
        return unreadable;
    }
    TKeptPassword kept;
    kept.Text.assign(out.cbData / 2, u'\0');
    std::memcpy(kept.Text.data(), out.pbData, kept.Text.size() * 2);
    SecureZeroMemory(out.pbData, out.cbData);
    return kept;
}

std::u16string TWin32OptionsEnvironment::GetVariable(std::u16string_view name) { return DefaultGetEnvVariable(name); }

std::u16string TWin32OptionsEnvironment::AppDataFolder() { return GetAppDataFolder(); }

std::u16string TWin32OptionsEnvironment::ThisModuleFileName() { return ModuleFileName(ThisModuleHandle()); }

bool TWin32OptionsEnvironment::RunsInsideIDE() { return DevelopmentEnvironmentFlag.load() == 1; }

std::uintptr_t TWin32OptionsEnvironment::ModuleHandleOf(std::u16string_view name) {
    const TLoaderLockCall call;
    if (!call.Allowed()) return reinterpret_cast<std::uintptr_t>(ProcessModuleHandle(name));
    return reinterpret_cast<std::uintptr_t>(LoaderModuleHandle(ToWide(name).c_str()));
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

void InstallWin32OptionsEnvironment() { SetOptionsEnvironment(&gWin32Environment.Value); }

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
