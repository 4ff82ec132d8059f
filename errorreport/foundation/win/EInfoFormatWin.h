// Report value forms that need the system (unit EInfoFormat, Win32 part):
// the time zone in force now for log and mail dates, and module paths in
// their cleaned long form. The platform-free forms are in core/EInfoFormat.h.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "EInfoFormat.h"

namespace tolvane::errorreport {

// The offset from UTC in force now as the signed number hhmm.
std::int32_t TimeZoneBiasHHMM();
// A local DateTime as a mail date with the zone in force now (also for a
// date in another season).
std::u16string DateTimeToRFC822(double dateTime);
// A module path without its "\??\" or "\\?\" prefix and "\.\" parts, in its long form.
std::u16string NormalizeModulePath(std::u16string_view path);
// The folder part (with its trailing "\") of NormalizeModulePath.
std::u16string NormalizedFileDir(std::u16string_view path);
// A loaded module's file name (read under the global critical section) in
// the form of NormalizeModulePath; empty when the handle is no module.
std::u16string NormalizedModuleFileName(HMODULE module);

}  // namespace tolvane::errorreport
