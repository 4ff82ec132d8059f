/*
 * Stores named settings either in the registry under HKEY_CURRENT_USER or in an INI file, chosen
 * by one process-wide switch and path. EConfigStart selects the registry; SetConfigStorage can
 * change that later. Reads and writes check section and name first and then branch on the switch,
 * and integers travel as decimal strings. INI values are escaped on writing and unescaped on
 * reading, while registry values are stored as given.
 */
#include "EConfigWin.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "ECompatibilityWin.h"
#include "EConsts.h"
#include "EPChars.h"
#include "EStaticText.h"
#include "Exception.h"
#include "Format.h"
#include "NumberText.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

constexpr std::u16string_view kUnit = u"EConfig";

// The registry base key or INI file name (the stop step clears it after
// the program's static destructors).
constinit TStaticText gStoragePath;
constinit std::atomic<bool> gUseRegistry{false};

// Registry functions expect a subkey path without a leading backslash: "\Software\X" becomes
// "Software\X". Only one is removed.
std::u16string_view WithoutLeadingBackslash(std::u16string_view path) {
    if (path.starts_with(u'\\')) path.remove_prefix(1);
    return path;
}

// Closes the key on every way out of a function, exceptions included; a key that was never opened
// stays null and is left alone.
class TRegKey {
public:
    TRegKey() = default;
    ~TRegKey() {
        if (key_) RegCloseKey(key_);
    }
    TRegKey(const TRegKey&) = delete;
    TRegKey& operator=(const TRegKey&) = delete;
    // For one open or create call on an empty object; a key already held would be overwritten
    // without being closed.
    HKEY* Out() { return &key_; }
    HKEY Get() const { return key_; }

private:
    HKEY key_ = nullptr;
};

std::u16string_view Trim(std::u16string_view s) {
    while (!s.empty() && (s.front() == u' ' || s.front() == u'\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\t')) s.remove_suffix(1);
    return s;
}

// The entry Name of an INI section exactly as the file holds it (the
// profile reader would strip its quotes); false when there is none.
bool ReadRawIniEntry(const std::wstring& file, std::u16string_view section, std::u16string_view name,
                     std::u16string& value) {
    const std::wstring wideSection = ToWide(section);
    std::vector<wchar_t> buffer(16384);
    DWORD got;
    for (;;) {
        got = GetPrivateProfileSectionW(wideSection.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                        file.c_str());
        // When the buffer is too small the call returns its size minus 2: 16382 for 16384
        // characters, so 16382 + 2 is not below 16384 and the buffer doubles. At 16777216
        // characters growth stops and the section is used as far as it was read.
        if (got + 2 < buffer.size() || buffer.size() >= (1u << 24)) break;
        buffer.resize(buffer.size() * 2);  // the section did not fit
    }
    // Lines "key=value", each ended by #0.
    std::u16string_view lines(reinterpret_cast<const char16_t*>(buffer.data()),
                              std::min<std::size_t>(got, buffer.size()));
    while (!lines.empty()) {
        // Without a #0, find gives npos and the minimum takes the rest of the text. For "a=1", #0,
        // "b=2", end is 3 and four characters are removed, which leaves "b=2".
        const std::size_t end = std::min(lines.size(), lines.find(char16_t(0)));
        const std::u16string_view line = lines.substr(0, end);
        lines.remove_prefix(std::min(lines.size(), end + 1));
        // The first equals sign divides the line, so "a=b=c" is the entry "a" with the value
        // "b=c". Lines without one are skipped.
        const std::size_t equals = line.find(u'=');
        if (equals == std::u16string_view::npos) continue;
        if (CompareTextLocale(Trim(line.substr(0, equals)), name) != 0) continue;
        value.assign(Trim(line.substr(equals + 1)));
        // The first matching line wins when a name occurs twice.
        return true;
    }
    return false;
}

}  // namespace

void SetConfigStorage(bool useRegistry, std::u16string_view path) {
    if (!useRegistry && path.empty()) AssertionFailure(kUnit, __LINE__);
    gUseRegistry = useRegistry;
    // An empty path, possible only with the registry, keeps the path set before.
    if (!path.empty()) gStoragePath.Set(path);
}

bool ConfigUsesRegistry() { return gUseRegistry; }

std::u16string ConfigStoragePath() { return gStoragePath.Get(); }

std::u16string ReadConfigString(std::u16string_view section, std::u16string_view name, std::u16string_view byDefault) {
    CheckConfigAddress(section, name);
    const std::u16string path = ConfigStoragePath();
    if (gUseRegistry)
        return ReadRegistryValue(HKEY_CURRENT_USER, path + u"\\" + std::u16string(section), name, byDefault);
    std::u16string stored;
    if (!ReadRawIniEntry(ToWide(path), section, name, stored)) stored.assign(byDefault);
    return UnescapeConfigValue(stored);
}

std::int32_t ReadConfigInteger(std::u16string_view section, std::u16string_view name, std::int32_t byDefault) {
    // The empty default turns a missing entry into a text that is no number, so missing and
    // unreadable values both give byDefault.
    return StrToIntDef(ReadConfigString(section, name, u""), byDefault);
}

void WriteConfigString(std::u16string_view section, std::u16string_view name, std::u16string_view value) {
    CheckConfigAddress(section, name);
    const std::u16string path = ConfigStoragePath();
    if (gUseRegistry) {
        WriteRegistryValue(HKEY_CURRENT_USER, path + u"\\" + std::u16string(section), name, value);
        return;
    }
    // Counterpart of UnescapeConfigValue in ReadConfigString; the two must stay matched, or stored
    // values would read back changed.
    const std::u16string escaped = EscapeConfigValue(value);
    // A new file starts as UTF-16: the profile writer keeps a file in the
    // encoding it finds.
    if (GetFileAttributesW(ToWide(path).c_str()) == INVALID_FILE_ATTRIBUTES)
        SaveAnsiStringToFile(path, BOM_UTF16_LE, false);
    WriteIniValue(path, section, name, escaped);
}

void WriteConfigInteger(std::u16string_view section, std::u16string_view name, std::int32_t value) {
    WriteConfigString(section, name, Format(u"%d", value));
}

// Asks for the size first and then reads the data. A missing key, a missing value or a failed read
// gives byDefault.
std::u16string ReadRegistryValue(HKEY root, std::u16string_view path, std::u16string_view name,
                                 std::u16string_view byDefault) {
    TRegKey key;
    if (RegOpenKeyExW(root, ToWide(WithoutLeadingBackslash(path)).c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS)
        return std::u16string(byDefault);
    const std::wstring valueName = ToWide(name);
    DWORD size = 0;
    if (RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return std::u16string(byDefault);
    std::u16string text;
    for (int attempt = 0; attempt < 8; ++attempt) {  // the value may grow between the calls
        // Sizes are in bytes, characters take two: 7 bytes need (7 + 1) / 2 = 4 characters.
        text.assign((std::size_t{size} + 1) / 2, u'\0');  // an odd size keeps its last byte
        // A value that exists but holds no bytes is an empty text, not a missing one, so the
        // default is not used.
        if (text.empty()) return text;
        DWORD got = static_cast<DWORD>(text.size() * 2);
        const LSTATUS status = RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, nullptr,
                                                reinterpret_cast<BYTE*>(text.data()), &got);
        if (status == ERROR_MORE_DATA) {
            // On ERROR_MORE_DATA the call has put the size now needed into got; the next round
            // allocates that much.
            size = got;
            continue;
        }
        if (status != ERROR_SUCCESS) return std::u16string(byDefault);
        // The value may also have shrunk, so the text is cut to what was read. "ab" stored with
        // its #0 is 6 bytes, thus 3 characters, and 2 once the #0 is dropped. A value stored
        // without #0 stays whole.
        text.resize((std::size_t{got} + 1) / 2);
        if (!text.empty() && text.back() == 0) text.pop_back();
        return text;
    }
    return std::u16string(byDefault);
}

void WriteRegistryValue(HKEY root, std::u16string_view path, std::u16string_view name, std::u16string_view value) {
    // Keeps the byte count below within a DWORD: the longest text allowed, 2147483646 characters,
    // gives 4294967294 bytes with its #0.
    if (value.size() >= MAXDWORD / 2) throw ERangeError();
    TRegKey key;
    LSTATUS status = RegCreateKeyExW(root, ToWide(WithoutLeadingBackslash(path)).c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, key.Out(), nullptr);
    // Registry functions return their error code instead of setting the last error, so the status
    // is passed on explicitly.
    if (status != ERROR_SUCCESS) RaiseLastOSError(static_cast<std::uint32_t>(status));
    const std::wstring data = ToWide(value);  // with its terminating #0
    // The length is in bytes and includes the terminating #0: "ab" is written as 6 bytes.
    status = RegSetValueExW(key.Get(), ToWide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                            static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) RaiseLastOSError(static_cast<std::uint32_t>(status));
}

void WriteIniValue(std::u16string_view fileName, std::u16string_view section, std::u16string_view key,
                   std::u16string_view value) {
    if (!WritePrivateProfileStringW(ToWide(section).c_str(), ToWide(key).c_str(), ToWide(value).c_str(),
                                    ToWide(fileName).c_str()))
        RaiseLastOSError();
}

// Writes the number of entries under countName and then each entry under baseName plus its index
// from 0: two entries with the base "Line" give a count of 2, "Line0" and "Line1". Entries left by
// an earlier, longer text are not deleted, so a reader must go by the count.
void WriteIniMultiLineValue(std::u16string_view fileName, std::u16string_view section, std::u16string_view countName,
                            std::u16string_view text, std::u16string_view baseName) {
    const std::vector<std::u16string> entries = MultiLineEntries(text);
    WriteIniValue(fileName, section, countName, Format(u"%d", static_cast<std::int64_t>(entries.size())));
    for (std::size_t i = 0; i < entries.size(); ++i)
        WriteIniValue(fileName, section, std::u16string(baseName) + Format(u"%d", static_cast<std::int64_t>(i)),
                      entries[i]);
}

void EConfigStart() { SetConfigStorage(true, kConfigRegistryKey); }

// Clears the path directly, because SetConfigStorage ignores an empty path for the registry and
// rejects it for an INI file.
void EConfigStop() { gStoragePath.Set({}); }

}  // namespace tolvane::errorreport
