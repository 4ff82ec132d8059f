#include <cstdio>
#include <cstdlib>

#include "RuntimeHost.h"

namespace tolvane {

void RuntimeDebugLine(const char16_t* line) noexcept {
    // Debug lines are ASCII; anything else is shown as '?'.
    char buffer[256];
    std::size_t n = 0;
    for (; line[n] && n + 2 < sizeof buffer; ++n) buffer[n] = line[n] < 0x80 ? static_cast<char>(line[n]) : '?';
    buffer[n++] = '\n';
    std::fwrite(buffer, 1, n, stderr);
    std::fflush(stderr);
}

void RuntimeHalt(int exitCode) noexcept { std::_Exit(exitCode); }

}  // namespace tolvane
