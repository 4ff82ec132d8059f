// The decimal separator of the native builds, which have no user locale.
#include "EInfoFormat.h"

namespace tolvane::errorreport {

char16_t UserDecimalSeparator() { return u'.'; }

}  // namespace tolvane::errorreport
