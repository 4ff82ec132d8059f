/*
 * Turns one line of text into a checked command and carries it out on a simulator. A line is split
 * into words; three single words are complete commands, while turn and phantom go on to have their
 * unit, input and delta checked. That order matters, since the highest input number depends on the
 * unit. The first check that fails ends the parse with its own reason.
 */
#include "SimulatorCommand.h"

#include <charconv>
#include <vector>

namespace tolvane::unitsim {
namespace {

// The words are views into the line, so the line must outlive them. A carriage return counts as a
// blank, which lets lines with CRLF endings through.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// from_chars knows a minus but no plus, so "+3" loses its sign first. The number must use up the
// whole text and fit an int: "3x" fails.
bool ParseInt(std::string_view text, int& value) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool ParseUnit(std::string_view text, TUnit& unit) {
    static constexpr std::pair<std::string_view, TUnit> kNames[] = {
        {"master", TUnit::Master}, {"slave", TUnit::Slave}, {"rgc1", TUnit::Rgc1},
        {"rgc2", TUnit::Rgc2},     {"rgc3", TUnit::Rgc3}};
    for (const auto& [name, u] : kNames) {
        if (text == name) {
            unit = u;
            return true;
        }
    }
    return false;
}

}  // namespace

bool ParseSimCommand(std::string_view line, TSimCommand& command, std::string& error) {
    const std::vector<std::string_view> w = Words(line);
    using K = TSimCommand::TKind;
    if (w.size() == 1 && (w[0] == "silent" || w[0] == "wake" || w[0] == "quit")) {
        // Clears the unit, input and delta left from an earlier line.
        command = {};
        command.kind = w[0] == "silent" ? K::Silent : w[0] == "wake" ? K::Wake : K::Quit;
        return true;
    }
    const bool turn = w.size() == 4 && w[0] == "turn";
    const bool phantom = w.size() == 3 && w[0] == "phantom";
    if (!turn && !phantom) {
        error = "commands: turn <unit> <input> <delta>, phantom <unit> <input>, silent, wake, quit";
        return false;
    }
    TSimCommand c;
    c.kind = turn ? K::Turn : K::Phantom;
    if (!ParseUnit(w[1], c.unit)) {
        error = "unit must be master, slave, rgc1, rgc2 or rgc3";
        return false;
    }
    if (!ParseInt(w[2], c.input) || c.input < 1 || c.input > InputCount(c.unit)) {
        error = "input must be 1 to " + std::to_string(InputCount(c.unit));
        return false;
    }
    if (phantom && !IsS16(c.unit)) {
        error = "only S-16 inputs have phantom power";
        return false;
    }
    if (turn && (!ParseInt(w[3], c.delta) || c.delta < -kMaxStep || c.delta > kMaxStep)) {
        error = "delta must be -19 to 19";
        return false;
    }
    // Copied only after the last check, so a rejected line leaves the caller's command as it was.
    command = c;
    return true;
}

// The results of TurnGain and SwitchPhantom are dropped: parsing has already refused the inputs
// for which they return false.
bool ApplySimCommand(const TSimCommand& c, TUnitSimulator& simulator, std::uint64_t nowMs) {
    switch (c.kind) {
        case TSimCommand::TKind::Turn: simulator.TurnGain(c.unit, c.input, c.delta, nowMs); break;
        case TSimCommand::TKind::Phantom: simulator.SwitchPhantom(c.unit, c.input, nowMs); break;
        case TSimCommand::TKind::Silent: simulator.SetSilent(true); break;
        case TSimCommand::TKind::Wake: simulator.SetSilent(false); break;
        case TSimCommand::TKind::Quit: return false;
    }
    return true;
}

}  // namespace tolvane::unitsim
