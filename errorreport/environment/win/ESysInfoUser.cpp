// The user facts of a report: computer and user names, the registered owner
// and organisation, the remembered e-mail address and the privileges of
// the process token.
#include <vector>

#include "EConfigWin.h"
#include "ESysInfo.h"
#include "ESysInfoTexts.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// The first non-empty of three registry values; "Microsoft" counts as
// empty on Vista and later.
std::u16string RegisteredValue(std::u16string_view name, std::u16string_view setupName) {
    std::u16string value = ReadRegistryValue(HKEY_LOCAL_MACHINE, u"\\SOFTWARE\\MICROSOFT\\WINDOWS NT\\CURRENTVERSION", name, u"");
    if (value.empty()) value = ReadRegistryValue(HKEY_LOCAL_MACHINE, u"\\SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION", name, u"");
    // Setup keeps the same facts under names of its own, so this last try for the owner asks for
    // DefName where the two keys above were asked for RegisteredOwner.
    if (value.empty())
        value = ReadRegistryValue(HKEY_LOCAL_MACHINE, u"\\SOFTWARE\\MICROSOFT\\MS SETUP (ACME)\\USER INFO", setupName, u"");
    // The check comes after the whole chain, so a "Microsoft" found in the first key yields an
    // empty result and does not send the search on to the later keys.
    if (IsWindowsVistaOrLater() && value == u"Microsoft") value.clear();
    return value;
}

}  // namespace

std::u16string GetComputerNameText() {
    std::wstring buffer(4096, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!GetComputerNameW(buffer.data(), &size)) return {};
    // On success the size leaves out the terminating zero, unlike GetUserNameW below, so nothing
    // is taken off here.
    buffer.resize(size);
    return FromWide(std::wstring_view(buffer));
}

std::u16string GetUserNameText() {
    std::wstring buffer(4096, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    // A size of 0 has to be turned away here, because size - 1 would wrap round to a huge length.
    if (!GetUserNameW(buffer.data(), &size) || size == 0) return {};
    buffer.resize(size - 1);  // the count includes the terminating zero
    return FromWide(std::wstring_view(buffer));
}

std::u16string GetRegisteredOwner() { return RegisteredValue(u"RegisteredOwner", u"DefName"); }
std::u16string GetRegisteredOrganization() { return RegisteredValue(u"RegisteredOrganization", u"DefCompany"); }

std::u16string LoadUserEMail() { return ReadConfigString(u"User", u"Email", u""); }
void SaveUserEMail(std::u16string_view value) { WriteConfigString(u"User", u"Email", value); }

std::u16string GetUserPrivileges() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::u16string result;
    DWORD size = 0;
    GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
    // The call above fails by design and is made for the size alone. The bound is the bare header,
    // 16 - 12 = 4 bytes, so a token without privileges still passes.
    if (size >= sizeof(TOKEN_PRIVILEGES) - sizeof(LUID_AND_ATTRIBUTES)) {
        std::vector<std::uint8_t> buffer(size);
        if (GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size)) {
            const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
            // The count in the data is capped by what fits the returned bytes: 40 bytes have room
            // for (40 - 4) / 12 = 3 entries, whatever PrivilegeCount says.
            const std::size_t room = (size - offsetof(TOKEN_PRIVILEGES, Privileges)) / sizeof(LUID_AND_ATTRIBUTES);
            const std::size_t count = std::min<std::size_t>(privileges->PrivilegeCount, room);
            for (std::size_t i = 0; i < count; ++i) {
                LUID luid = privileges->Privileges[i].Luid;
                DWORD length = 0;
                LookupPrivilegeNameW(nullptr, &luid, nullptr, &length);
                std::wstring name(length + 1, L'\0');
                length = static_cast<DWORD>(name.size());
                // The first lookup fills in the length needed and the second the name. An entry
                // whose name can't be read is left out, and the rest still get their lines.
                if (!LookupPrivilegeNameW(nullptr, &luid, name.data(), &length)) continue;
                name.resize(length);
                result += PrivilegeLine(FromWide(std::wstring_view(name)),
                                        (privileges->Privileges[i].Attributes & SE_PRIVILEGE_ENABLED) != 0);
            }
        }
    }
    CloseHandle(token);
    return result;
}

}  // namespace tolvane::errorreport
