// The line commands of the unit simulator's console program, for scripts:
//   turn <unit> <input> <delta>   turn an input's gain by delta steps (-19..19)
//   phantom <unit> <input>        switch an S-16 input's phantom power
//   silent | wake                 silence the S-16 or let it answer again
//   quit
// <unit> is master, slave, rgc1, rgc2 or rgc3.
#pragma once

#include "UnitSimulator.h"

#include <string>
#include <string_view>

namespace tolvane::unitsim {

struct TSimCommand {
    enum class TKind { Turn, Phantom, Silent, Wake, Quit } kind = TKind::Quit;
    TUnit unit = TUnit::Master;
    int input = 0;
    int delta = 0;
};

// False with a reason for a line that is no command.
bool ParseSimCommand(std::string_view line, TSimCommand& command, std::string& error);

// Carries out a command on the simulator; false for quit.
bool ApplySimCommand(const TSimCommand& command, TUnitSimulator& simulator, std::uint64_t nowMs);

}  // namespace tolvane::unitsim
