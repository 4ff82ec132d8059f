// How long the tests wait for the programs they start.
#pragma once

#include <chrono>
#include <cstdlib>

namespace tolvane::test {

// A wait of the tests, stretched by TOLVANE_TEST_WAIT_SCALE (a whole number,
// 1 when unset): under a full-system emulator a program needs many times the
// seconds it needs on a real processor to start and to write its reports. A
// program that never gets there fails the test as before, only later.
inline std::chrono::milliseconds ScaledWait(std::chrono::milliseconds wait) {
    static const long scale = [] {
        const char* text = std::getenv("TOLVANE_TEST_WAIT_SCALE");
        const long value = text ? std::strtol(text, nullptr, 10) : 1;
        return value >= 1 && value <= 100 ? value : 1L;
    }();
    return wait * scale;
}

// The same wait in the milliseconds that the system's wait functions take.
inline unsigned long ScaledMillis(std::chrono::milliseconds wait) {
    return static_cast<unsigned long>(ScaledWait(wait).count());
}

}  // namespace tolvane::test
