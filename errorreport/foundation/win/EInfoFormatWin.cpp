/*
 * Supplies the platform-free formatters with what only the system knows: the current time zone
 * bias for dates and, after the textual clean-up, the long form of a path.
 */
#include "EInfoFormatWin.h"

#include "ELowLevelModules.h"
#include "EToolsWin.h"

namespace tolvane::errorreport {

std::int32_t TimeZoneBiasHHMM() { return TimeZoneBiasHHMM(CurrentTimeZoneBias()); }

std::u16string DateTimeToRFC822(double dateTime) { return DateTimeToRFC822(dateTime, TimeZoneBiasHHMM()); }

std::u16string NormalizeModulePath(std::u16string_view path) {
    return ExpandLongPathName(NormalizeModulePathText(path));
}

std::u16string NormalizedFileDir(std::u16string_view path) { return ExtractFilePath(NormalizeModulePath(path)); }

std::u16string NormalizedModuleFileName(HMODULE module) {
    const std::u16string name = LockedModuleFileName(module);
    // No name means no module, so the empty string skips the path steps.
    return name.empty() ? name : NormalizeModulePath(name);
}

}  // namespace tolvane::errorreport
