// unitsim: plays the S-16 and RGC units for the converter over the MIDI
// loopback contract. At a terminal it shows a live table of the inputs and
// takes keys; otherwise it writes plain log lines and takes line commands
// on standard input (see SimulatorCommand.h). See platform/README.md.
#include "LoopbackConfig.h"
#include "SimulatorCommand.h"
#include "UdpPeer.h"
#include "UnitConsole.h"
#include "UnitSimulator.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

using namespace tolvane;
using namespace tolvane::unitsim;

namespace {

// Set by the handler and polled by the main loop; volatile sig_atomic_t is the type a signal
// handler may portably write.
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

const char kUsage[] =
    "usage: unitsim [--config FILE] [--listen A.B.C.D:PORT] [--send A.B.C.D:PORT]\n"
    "               [--rgc-base 177|180|183|186] [--probe-delay MS] [--silent] [--plain]\n"
    "  --config FILE   take the addresses from a MIDI loopback configuration: listen on\n"
    "                  the send address of [out0], send to the listen address of [in0]\n"
    "  --listen        where the converter's MIDI output sends (port 0: any free port)\n"
    "  --send          where the converter's MIDI input listens\n"
    "  --rgc-base      MIDI status of RGC unit 1 (default 177)\n"
    "  --probe-delay   milliseconds before the S-16 answers the state probe (default 10)\n"
    "  --silent        start with the S-16 silent\n"
    "  --plain         log lines and line commands even at a terminal\n";

// The addresses are optional so that one not given can be told from one given, and then be filled
// from the configuration file.
struct TOptions {
    std::optional<midi::TUdpAddress> listen;
    std::optional<midi::TUdpAddress> send;
    TSimulatorOptions simulator;
    bool plain = false;
};

// Bad usage ends with status 2, while a socket that cannot be opened ends main with status 1.
[[noreturn]] void Fail(const std::string& why) {
    std::cerr << "unitsim: " << why << "\n" << kUsage;
    std::exit(2);
}

// Takes the converter's file and swaps the roles: where the converter's first output sends is
// where this program listens, and where its first input listens is where this program sends.
void ReadConfig(const std::string& path, TOptions& options) {
    std::ifstream file(path, std::ios::binary);
    if (!file) Fail("cannot read " + path);
    std::ostringstream text;
    text << file.rdbuf();
    const midi::TLoopbackParseResult parsed = midi::ParseLoopbackConfig(text.str());
    if (!parsed.ok) Fail(path + ": " + parsed.error);
    // Both sections are required even if the command line already gave the addresses; the indexing
    // below relies on it.
    if (parsed.config.outputs.empty() || parsed.config.inputs.empty())
        Fail(path + ": needs [out0] and [in0]");
    // An address from the command line wins over the one in the file.
    if (!options.listen) options.listen = parsed.config.outputs[0].send;
    if (!options.send) options.send = parsed.config.inputs[0].listen;
}

TOptions ParseOptions(int argc, char** argv) {
    TOptions options;
    std::string config;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps i past the value it returns, so the loop goes on with the next option. Fail does
        // not return, so argv is not read past its end.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail(arg + " needs a value");
            return argv[++i];
        };
        midi::TUdpAddress address;
        if (arg == "--config") {
            config = value();
        } else if (arg == "--listen") {
            // The last argument permits port 0, which makes sense for a socket to bind but not for
            // --send, where it is left out.
            if (!midi::ParseUdpAddress(value(), address, true)) Fail("bad --listen address");
            options.listen = address;
        } else if (arg == "--send") {
            if (!midi::ParseUdpAddress(value(), address)) Fail("bad --send address");
            options.send = address;
        } else if (arg == "--rgc-base") {
            const std::string v = value();
            char* end = nullptr;
            const long base = std::strtol(v.c_str(), &end, 10);
            // An empty string leaves end at its terminator just as a full match does, so it needs
            // its own test; the test on *end refuses trailing text such as "177x".
            if (v.empty() || *end != '\0' || !IsValidRgcBase(static_cast<int>(base)))
                Fail("--rgc-base must be 177, 180, 183 or 186");
            options.simulator.rgcBase = static_cast<int>(base);
        } else if (arg == "--probe-delay") {
            const std::string v = value();
            char* end = nullptr;
            const unsigned long ms = std::strtoul(v.c_str(), &end, 10);
            // strtoul accepts a minus sign and negates in unsigned arithmetic, so a leading one is
            // refused here. A number too large comes back as ULONG_MAX and fails the upper limit.
            if (v.empty() || *end != '\0' || v[0] == '-' || ms > 60000) Fail("--probe-delay must be 0 to 60000");
            options.simulator.probeDelayMs = static_cast<std::uint32_t>(ms);
        } else if (arg == "--silent") {
            options.simulator.silent = true;
        } else if (arg == "--plain") {
            options.plain = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            std::exit(0);
        } else {
            Fail("unknown option " + arg);
        }
    }
    // Read after the loop so that --config may stand before or after --listen and --send with the
    // same result.
    if (!config.empty()) ReadConfig(config, options);
    if (!options.listen || !options.send) Fail("give --config, or --listen and --send");
    return options;
}

// Prints milliseconds as seconds in nine columns, so 1234 ms appears as 1.234 after four blanks;
// "in" and "out" are seen from the units.
std::string LogLine(const TTraceEntry& e) {
    char time[32];
    std::snprintf(time, sizeof time, "%9.3f ", static_cast<double>(e.timeMs) / 1000.0);
    return time + std::string(e.sent ? "out " : "in  ") + HexText(e.message) + "  " + e.meaning;
}

}  // namespace

int main(int argc, char** argv) {
    const TOptions options = ParseOptions(argc, argv);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Without this, writing to a pipe whose reader has gone would end the process; now the write
    // just fails.
    std::signal(SIGPIPE, SIG_IGN);
    // Line buffering lets a program reading the log through a pipe see each line as it is written,
    // not when a block fills.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Declared outside the try block because the loop below needs the socket after the block ends.
    std::unique_ptr<TUdpPeer> peer;
    try {
        peer = std::make_unique<TUdpPeer>(*options.listen, *options.send);
    } catch (const std::exception& e) {
        std::cerr << "unitsim: " << e.what() << "\n";
        return 1;
    }
    TUnitSimulator sim(options.simulator);
    const std::string heading = "Tolvane unit simulator: listening on " + midi::FormatUdpAddress(peer->Listening()) +
                                ", sending to " + midi::FormatUdpAddress(peer->Sending());

    // The table needs a terminal at both ends: keys from standard input and the screen on standard
    // output. A redirected end selects log lines.
    const bool live = !options.plain && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
    std::unique_ptr<TUnitConsole> console;
    if (live) {
        // Created after the socket is bound, so a bind error is printed on the normal screen and
        // not lost with the alternate one.
        console = std::make_unique<TUnitConsole>();
    } else {
        std::printf("%s\n", heading.c_str());
        sim.SetTraceSink([](const TTraceEntry& e) { std::printf("%s\n", LogLine(e).c_str()); });
    }

    // Time zero of the simulator's clock and of the log; the steady clock does not jump when the
    // system time is set.
    const auto start = std::chrono::steady_clock::now();
    auto now = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    bool readInput = true;
    std::string pending;  // a command line being read
    bool dirty = true;
    bool running = true;
    while (running && !g_stop) {
        if (console && dirty) {
            console->Draw(sim, heading);
            dirty = false;
        }
        // Waits at most 200 ms, or less if the simulator has a message due: due in 130 ms gives
        // 130, already due gives 0. The cap also bounds how long a signal arriving just before
        // poll goes unnoticed, and keeps the value within an int.
        int timeout = 200;
        if (const auto due = sim.NextDue()) {
            const std::uint64_t t = now();
            timeout = *due <= t ? 0 : static_cast<int>(std::min<std::uint64_t>(*due - t, 200));
        }
        // Once standard input has ended, poll gets the first entry alone; otherwise it would
        // return at once for the closed input again and again.
        pollfd fds[2] = {{peer->Descriptor(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // A poll interrupted by a signal is no failure: the round is finished and the loop
        // condition then sees g_stop.
        if (poll(fds, readInput ? 2 : 1, timeout) < 0 && errno != EINTR) break;

        if (fds[0].revents & POLLIN) {
            // Empties the socket before going on, so a burst of messages costs one redraw instead
            // of one per datagram.
            while (const auto datagram = peer->Receive()) {
                if (datagram->size() == 3) {
                    // Read as unsigned bytes, because a status such as 0xB0 would be negative in a
                    // signed char.
                    const auto* b = reinterpret_cast<const std::uint8_t*>(datagram->data());
                    sim.Receive({b[0], b[1], b[2]}, now());
                } else if (!console) {
                    std::printf("%9.3f dropped a datagram of %zu bytes\n", static_cast<double>(now()) / 1000.0,
                                datagram->size());
                }
                dirty = true;
            }
        }
        // Hang-up and error count as readable too, so that the read below finds the end of input
        // and stops watching it.
        if (readInput && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (console) {
                const TKeyAction action = console->ReadKeys(sim, now());
                if (action == TKeyAction::Quit) running = false;
                if (action == TKeyAction::Redraw) dirty = true;
            } else {
                char buffer[512];
                const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
                if (n <= 0) {
                    readInput = false;  // no more commands; keep playing until a signal
                } else {
                    pending.append(buffer, static_cast<std::size_t>(n));
                    std::size_t end;
                    // One read may bring several commands or part of one; complete lines are taken
                    // off the front and the remainder waits for the next read. A command that ends
                    // the run leaves the lines behind it unread.
                    while (running && (end = pending.find('\n')) != std::string::npos) {
                        const std::string line = pending.substr(0, end);
                        pending.erase(0, end + 1);
                        TSimCommand command;
                        std::string error;
                        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
                        if (!ParseSimCommand(line, command, error)) {
                            std::printf("unitsim: %s\n", error.c_str());
                            continue;
                        }
                        // A false result asks the main loop to end; messages that are due by then
                        // are still sent below.
                        running = ApplySimCommand(command, sim, now());
                        if (command.kind == TSimCommand::TKind::Silent) std::printf("S-16 silent\n");
                        if (command.kind == TSimCommand::TKind::Wake) std::printf("S-16 awake\n");
                    }
                    if (pending.size() > 4096) pending.clear();  // no line that long is a command
                }
            }
        }
        // Comes after both inputs, so an answer without delay leaves in the same round as the
        // message that caused it.
        for (const TMidiMessage& m : sim.TakeDue(now())) {
            // A failed send is reported in plain mode and does not stop the simulator; the message
            // is not tried again.
            if (!peer->Send(m) && !console) std::printf("unitsim: could not send %s\n", HexText(m).c_str());
            dirty = true;
        }
    }
    // Gives the terminal back whichever way the loop ended: the quit key, a signal or a failed
    // poll.
    console.reset();
    return 0;
}
