// The settings store of the exception-reporting library (unit EConfig,
// Win32 part): small per-user settings (the reporter's e-mail address,
// dialog positions and column widths) by section and name, kept in the
// registry below HKEY_CURRENT_USER or in an INI file in their escaped form,
// and the registry and INI writers the option files use. One process-wide
// back end, chosen at start-up (the registry key
// "\Software\VazideZuz\EmberLog\7.0"). The text forms are in core/EConfig.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "EConfig.h"

namespace tolvane::errorreport {

// The base key the unit's start-up selects.
inline constexpr std::u16string_view kConfigRegistryKey = u"\\Software\\VazideZuz\\EmberLog\\7.0";

// Selects the back end; a non-empty Path replaces the base key or INI file
// name. The INI back end without a Path is an assertion failure.
void SetConfigStorage(bool useRegistry, std::u16string_view path);
bool ConfigUsesRegistry();
std::u16string ConfigStoragePath();

// A setting's text, Default when it is missing (registry: as stored; INI:
// unescaped). Section and Name must meet CheckConfigAddress.
std::u16string ReadConfigString(std::u16string_view section, std::u16string_view name, std::u16string_view byDefault);
// The setting as an integer; Default when missing or not a number.
std::int32_t ReadConfigInteger(std::u16string_view section, std::u16string_view name, std::int32_t byDefault);
// Stores a setting (registry: as it is; INI: escaped, a new file starting
// with the UTF-16 byte-order mark). The OS error when it cannot be written.
void WriteConfigString(std::u16string_view section, std::u16string_view name, std::u16string_view value);
void WriteConfigInteger(std::u16string_view section, std::u16string_view name, std::int32_t value);

// The text of value Name (empty: the key's default value) of Root\Path (one
// leading "\" ignored), whatever its type and size, one terminating #0 cut;
// Default when the key or the value is missing. An existing empty value is
// the empty text.
std::u16string ReadRegistryValue(HKEY root, std::u16string_view path, std::u16string_view name,
                                 std::u16string_view byDefault);
// Creates Root\Path if needed and writes Value as REG_SZ with its
// terminating #0. The OS error when either fails.
void WriteRegistryValue(HKEY root, std::u16string_view path, std::u16string_view name, std::u16string_view value);
// One INI entry through the system's profile writer; the OS error when it fails.
void WriteIniValue(std::u16string_view fileName, std::u16string_view section, std::u16string_view key,
                   std::u16string_view value);
// A multi-line value: CountName = the number of lines, then BaseName + i =
// line i in double quotes.
void WriteIniMultiLineValue(std::u16string_view fileName, std::u16string_view section, std::u16string_view countName,
                            std::u16string_view text, std::u16string_view baseName);

// The unit's steps (run directly): start selects the registry base key,
// stop clears the storage path.
void EConfigStart();
void EConfigStop();

}  // namespace tolvane::errorreport
