// The live table of the unit simulator at a terminal: every input in dB with
// its phantom power, a selected input that the keys act on, and the latest
// messages.
#pragma once

#include "UnitSimulator.h"

#include <string>

namespace tolvane::unitsim {

// What a key press asks for.
enum class TKeyAction { None, Redraw, Quit };

class TUnitConsole {
public:
    // Puts the terminal into key-at-a-time mode on the alternate screen.
    TUnitConsole();
    TUnitConsole(const TUnitConsole&) = delete;
    TUnitConsole& operator=(const TUnitConsole&) = delete;
    // Gives the terminal back as it was.
    ~TUnitConsole();

    // Reads what is waiting on standard input and acts on the simulator.
    TKeyAction ReadKeys(TUnitSimulator& simulator, std::uint64_t nowMs);
    void Draw(const TUnitSimulator& simulator, const std::string& heading) const;

private:
    TKeyAction Act(char key, TUnitSimulator& simulator, std::uint64_t nowMs);

    int unitIndex_ = 0;  // column of the selection: master, slave, RGC 1..3
    int input_ = 1;
    std::string escape_;  // an escape sequence being read
    bool restore_ = false;
};

}  // namespace tolvane::unitsim
