// Variables of option texts and the names of the special folders (unit
// ESysInfo, platform-free part): the %Name% scanner that option texts,
// file names and report texts go through, the default resolver's rules over
// a narrow door to the system, and the CSIDL and known-folder name tables.
// The Win32 side (win/ESysInfo.h) answers the door's questions.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "EClassesBase.h"

namespace tolvane::errorreport {

// Resolves one variable name to its value (empty when unknown).
using TGetEnvVariableFunc = std::function<std::u16string(std::u16string_view name)>;

// Replaces every %Name% of Text (names of 0-9, A-Z, a-z and "_", possibly
// empty) by Method's value; inserted values are not scanned again, a "%"
// without a closing one stays. An empty Method is an assertion failure.
std::u16string ExpandEnvVarsByMethod(std::u16string_view text, const TGetEnvVariableFunc& method);

// One CSIDL name (without "CSIDL_") and its number; one known-folder name
// (without "FOLDERID_") and its identifier.
struct TVariableNameInt {
    std::u16string_view Name;
    std::uint32_t Value;
};
struct TVariableNameGUID {
    std::u16string_view Name;
    TGUID Value;
};
extern const std::array<TVariableNameInt, 58> kCSIDLNames;
extern const std::array<TVariableNameGUID, 102> kKnownFolderNames;

inline constexpr TGUID kNullGUID{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr TGUID kFOLDERID_Documents{0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
inline constexpr TGUID kFOLDERID_RoamingAppData{
    0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
inline constexpr std::int32_t kCSIDL_PERSONAL = 5;
inline constexpr std::int32_t kCSIDL_APPDATA = 26;

// Case-insensitive look-ups in the two tables.
std::optional<std::uint32_t> FindCSIDLByName(std::u16string_view name);
std::optional<TGUID> FindKnownFolderByName(std::u16string_view name);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters, hex of either
// case); anything else gives the null GUID.
TGUID GuidFromText(std::u16string_view text);
std::u16string GuidToText(const TGUID& guid);

// What the default resolver asks of the system.
class IVariableSystem {
public:
    virtual ~IVariableSystem() = default;
    // The file of the module that holds the library, and the executable's.
    virtual std::u16string ThisModuleFileName() = 0;
    virtual std::u16string MainModuleFileName() = 0;
    // 0 .. 32766.
    virtual std::int32_t Random() = 0;
    // The local date-time now (days since 1899-12-30).
    virtual double Now() = 0;
    // Today in the system's short date format; the time in its long time format.
    virtual std::u16string DateText(double now) = 0;
    virtual std::u16string TimeText(double now) = 0;
    virtual std::u16string CurrentDirectory() = 0;
    virtual std::u16string SpecialFolder(std::int32_t csidl) = 0;
    virtual std::u16string KnownFolder(const TGUID& folderId) = 0;
    virtual std::u16string EnvironmentVariable(std::u16string_view name) = 0;
};

// The default resolver's rules: the built-in names (case-insensitive), then
// CSIDL_<number or name>, FOLDERID_<{GUID} or name>, then the process
// environment.
std::u16string ResolveDefaultVariable(std::u16string_view name, IVariableSystem& system);

// The library's own folder below the roaming application data, with its
// report folder; the maker spelling differs from the settings key's.
inline constexpr std::u16string_view kLibraryDataSubFolder = u"RudaveRiz u.r.i\\EmberLog";
inline constexpr std::u16string_view kBugReportsFolder = u"Bug Reports";

}  // namespace tolvane::errorreport
