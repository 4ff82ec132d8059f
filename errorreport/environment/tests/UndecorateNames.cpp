// Reads Microsoft-mangled names from a file, one a line, and writes for
// each the symbol unmangling's unit and routine through the platform's
// undecorator, as unit "." routine (the routine alone when the unit is
// empty). The llvm-undname comparison (check_microsoft_names.py) drives it
// under Wine. Names and answers are ASCII.
#include <cstdio>
#include <fstream>
#include <string>

#include "EUnmangling.h"
#include "UnDecorateName.h"

using namespace tolvane::environment;

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: undecorate-names NAMES-FILE\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fputs("cannot open the names file\n", stderr);
        return 2;
    }
    std::string line, out;
    std::u16string unit, routine;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        UnmangleName(std::u16string(line.begin(), line.end()), unit, routine, UnDecorateName);
        const std::u16string joined = unit.empty() ? routine : unit + u"." + routine;
        for (char16_t c : joined) out.push_back(c < 0x80 ? char(c) : '?');
        out.push_back('\n');
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
