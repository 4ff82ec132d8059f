/*
 * Keeps named integers and texts in one registry key of the current user. The two open functions
 * are the only way to get an object, which then owns the handle until its destructor closes it. A
 * read answers nullopt alike for a missing value, another type or a failed call.
 */
#include "SettingsKey.h"

#include <vector>

#include "WideText.h"

namespace tolvane::converter {

std::unique_ptr<TSettingsKey> TSettingsKey::OpenForReading() {
    HKEY key = nullptr;
    // KEY_READ alone: the write methods need an object from OpenForWriting.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
    return std::unique_ptr<TSettingsKey>(new TSettingsKey(key));
}

std::unique_ptr<TSettingsKey> TSettingsKey::OpenForWriting() {
    HKEY key = nullptr;
    // An existing key is opened with its values kept.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_READ | KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return std::unique_ptr<TSettingsKey>(new TSettingsKey(key));
}

TSettingsKey::~TSettingsKey() { RegCloseKey(key_); }

std::optional<uint32_t> TSettingsKey::ReadInteger(const std::u16string& name) const {
    DWORD type = 0, value = 0, size = sizeof value;
    const std::wstring n = ToWide(name);
    if (RegQueryValueExW(key_, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // A four-byte value of another type also fits, such as the REG_SZ text "1" with its
    // terminator, so the type is checked too.
    if (type != REG_DWORD || size != sizeof value) return std::nullopt;
    return value;
}

std::optional<std::u16string> TSettingsKey::ReadString(const std::u16string& name) const {
    const std::wstring n = ToWide(name);
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key_, n.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
    // One spare element, also covering an odd byte count: 7 bytes give 4 elements. A value that
    // outgrows this between the two queries makes the second fail.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key_, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &got) !=
            ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    // The stored text may or may not end with its terminator.
    size_t len = std::min<size_t>(got / sizeof(wchar_t), buffer.size());
    while (len > 0 && buffer[len - 1] == L'\0') --len;
    // Stored "ab" with its terminator is 6 bytes: len goes from 3 to 2.
    return ToU16(std::wstring(buffer.data(), len));
}

void TSettingsKey::WriteInteger(const std::u16string& name, uint32_t value) {
    const DWORD v = value;
    RegSetValueExW(key_, ToWide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

void TSettingsKey::WriteString(const std::u16string& name, const std::u16string& value) {
    const std::wstring v = ToWide(value);
    // The size is in bytes and includes the terminator: "abc" is stored as 8.
    RegSetValueExW(key_, ToWide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                   static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
}

}  // namespace tolvane::converter
