// The readers of the option formats of release 6 (unit EClasses): the
// binary option stream of older library data and the INI section whose
// Boolean options are named after the release-6 option sets.
#include "EClassesIniFile.h"
#include "EClassesOptions.h"
#include "Streams.h"

namespace tolvane::errorreport {

void TEmberModuleOptions::ReadOptionsStreamV6(TStream&) {
    throw ELoadOptionsError(u"Options of release 6 are not supported");
}

void TEmberModuleOptions::ConvertOptionsIniV6(TInMemIniFile&) {}

}  // namespace tolvane::errorreport
