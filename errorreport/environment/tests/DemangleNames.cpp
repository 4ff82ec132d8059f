// Reads symbol names, one a line, and writes for each the Itanium
// demangler's answer as "1" or "0", a tab and its output. The c++filt
// comparison (check_itanium_names.py) drives it. Names are bytes; each
// byte is taken as one character, so ASCII names pass unchanged.
#include <iostream>
#include <string>

#include "DemangleItanium.h"

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    std::u16string name, result;
    while (std::getline(std::cin, line)) {
        name.assign(line.begin(), line.end());
        for (char16_t& c : name) c = char16_t(static_cast<unsigned char>(c));
        const bool ok = tolvane::environment::DemangleItanium(name, result);
        std::cout << (ok ? '1' : '0') << '\t';
        for (char16_t c : result) std::cout << char(c);
        std::cout << '\n';
    }
    return 0;
}
