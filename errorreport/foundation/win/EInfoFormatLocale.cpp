// The user's decimal separator from the system's locale settings. Built into
// the platform-free library's Windows form (natively ".").
#include <windows.h>

#include "EInfoFormat.h"

namespace tolvane::errorreport {

char16_t UserDecimalSeparator() {
    wchar_t separator[8] = {};
    if (GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, separator, 8) <= 1) return u'.';
    return static_cast<char16_t>(separator[0]);
}

}  // namespace tolvane::errorreport
