/*
 * Draws the simulator's state as a full-screen table with escape sequences and turns key bytes
 * into calls on the simulator. The constructor switches the terminal to unbuffered input and the
 * destructor undoes it from settings kept at file scope, so one console at a time may exist.
 * ReadKeys feeds bytes one by one to Act, which moves the selection or changes the simulator and
 * reports whether to redraw. Draw builds the whole screen in one string and writes it at the end.
 */
#include "UnitConsole.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace tolvane::unitsim {
namespace {

termios g_saved;  // the terminal's settings before the console took it

// Loops because write may take just part of the text; on an error the rest of the screen is
// dropped.
void Write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// Counts bytes, so it suits plain text; a line with escape sequences would be cut too early.
std::string Fit(std::string line, std::size_t width) {
    if (line.size() > width) line.resize(width);
    return line;
}

std::string Pad(const std::string& text, std::size_t width) {
    return text.size() >= width ? text.substr(0, width) : text + std::string(width - text.size(), ' ');
}

std::string CellText(const TUnitSimulator& sim, TUnit unit, int input) {
    if (input > InputCount(unit)) return "";
    const TInputState& s = sim.Input(unit, input);
    std::string text = GainText(unit, s.step) + " dB";
    // Right-aligns the gain in 8 characters so the column lines up: a gain of two characters makes
    // 5 with " dB" and gets 3 blanks in front.
    text = std::string(text.size() < 8 ? 8 - text.size() : 0, ' ') + text;
    if (s.phantom) text += " +48V";
    return text;
}

}  // namespace

TUnitConsole::TUnitConsole() {
    if (tcgetattr(STDIN_FILENO, &g_saved) == 0) {
        termios raw = g_saved;
        raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        // With both values 0 a read returns at once with whatever is there, so the main loop never
        // blocks on the keyboard.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        restore_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
    Write("\x1b[?1049h\x1b[?25l");  // alternate screen, no cursor
}

TUnitConsole::~TUnitConsole() {
    Write("\x1b[?25h\x1b[?1049l");
    if (restore_) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
}

TKeyAction TUnitConsole::ReadKeys(TUnitSimulator& sim, std::uint64_t nowMs) {
    char buffer[64];
    const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    // An empty queue also reads as 0 in this mode, so call ReadKeys only after poll has reported
    // input. A negative result skips the loop and gives None.
    if (n == 0) return TKeyAction::Quit;  // the terminal went away
    TKeyAction result = TKeyAction::None;
    for (ssize_t i = 0; i < n; ++i) {
        const TKeyAction a = Act(buffer[i], sim, nowMs);
        if (a == TKeyAction::Quit) return a;
        if (a == TKeyAction::Redraw) result = a;
    }
    return result;
}

TKeyAction TUnitConsole::Act(char key, TUnitSimulator& sim, std::uint64_t nowMs) {
    // Arrow keys arrive as ESC [ A..D (or ESC O A..D).
    if (!escape_.empty() || key == '\x1b') {
        // The bytes gathered so far stay in escape_ between calls, so an arrow key split over two
        // reads still works. The second byte is not examined, which lets both forms through.
        escape_ += key;
        if (escape_.size() < 3) return TKeyAction::None;
        const char final = escape_[2];
        escape_.clear();
        switch (final) {
            case 'A': key = 'k'; break;
            case 'B': key = 'j'; break;
            case 'C': key = 'l'; break;
            case 'D': key = 'h'; break;
            default: return TKeyAction::None;
        }
    }
    const TUnit unit = kAllUnits[unitIndex_];
    switch (key) {
        case 'k': input_ = std::max(1, input_ - 1); break;
        case 'j': input_ = std::min(InputCount(unit), input_ + 1); break;
        case 'h':
        case 'l':
            unitIndex_ = std::clamp(unitIndex_ + (key == 'l' ? 1 : -1), 0, 4);
            // Moving to a unit with fewer inputs pulls the selection up to its last one, so input_
            // stays within the selected unit.
            input_ = std::min(input_, InputCount(kAllUnits[unitIndex_]));
            break;
        case '+':
        case '=': sim.TurnGain(unit, input_, 1, nowMs); break;
        case '-':
        case '_': sim.TurnGain(unit, input_, -1, nowMs); break;
        case 'p':
        case 'P': sim.SwitchPhantom(unit, input_, nowMs); break;
        case 's':
        case 'S': sim.SetSilent(!sim.Silent()); break;
        case 'q':
        case 'Q': return TKeyAction::Quit;
        default: return TKeyAction::None;
    }
    return TKeyAction::Redraw;
}

void TUnitConsole::Draw(const TUnitSimulator& sim, const std::string& heading) const {
    winsize size{};
    std::size_t width = 100, height = 40;
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        width = size.ws_col;
        height = size.ws_row;
    }
    constexpr std::size_t kCell = 15;
    // Goes to the top left instead of clearing; lines then erase their own tails, which avoids
    // flicker.
    std::string screen = "\x1b[H";
    auto line = [&](const std::string& text) { screen += Fit(text, width) + "\x1b[K\r\n"; };

    line(heading);
    line(std::string("S-16: ") + (sim.Silent() ? "SILENT (answers nothing)" : "answering the state probe") +
         "   RGC base " + std::to_string(sim.Options().rgcBase) + "   received " +
         std::to_string(sim.ReceivedCount()) + ", sent " + std::to_string(sim.SentCount()) + ", invalid " +
         std::to_string(sim.InvalidCount()));
    line("");
    std::string header = "Input ";
    for (TUnit u : kAllUnits) header += Pad(UnitName(u), kCell);
    line(header);
    for (int input = 1; input <= 16; ++input) {
        std::string row = Pad(" " + std::to_string(input), 6);
        for (int u = 0; u < 5; ++u) {
            const bool selected = u == unitIndex_ && input == input_;
            // The last column of the cell stays outside the reverse video, as a gap between units.
            const std::string cell = Pad(CellText(sim, kAllUnits[u], input), kCell - 1);
            row += selected ? "\x1b[7m" + cell + "\x1b[0m " : cell + " ";
        }
        screen += row + "\x1b[K\r\n";  // escapes make the row longer than it shows
    }
    line("");
    line("Keys: arrows select, + / - turn the gain, p phantom power, s silence / wake the S-16, q quit");
    line("");
    const std::size_t used = 24;
    // The trace gets the rows left over: a height of 40 gives 40 - 24 - 1 = 15 entries. The test
    // keeps the unsigned subtraction from wrapping on a low terminal.
    const std::size_t room = height > used + 1 ? height - used - 1 : 0;
    const auto& trace = sim.Trace();
    const std::size_t first = trace.size() > room ? trace.size() - room : 0;
    for (std::size_t i = first; i < trace.size(); ++i) {
        const TTraceEntry& e = trace[i];
        char time[32];
        std::snprintf(time, sizeof time, "%9.3f ", static_cast<double>(e.timeMs) / 1000.0);
        line(time + std::string(e.sent ? "out " : "in  ") + HexText(e.message) + "  " + e.meaning);
    }
    screen += "\x1b[J";
    Write(screen);
}

}  // namespace tolvane::unitsim
