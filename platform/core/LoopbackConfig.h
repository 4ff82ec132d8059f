// The configuration of the MIDI loopback back end: which simulated MIDI
// devices exist, in which order, and where their UDP datagrams go.
//
//   [out0]
//   name=S-16 Sim Out
//   technology=port        ; port | synth
//   send=127.0.0.1:21001   ; every short message leaves as one UDP datagram
//   [in0]
//   name=S-16 Sim In
//   listen=127.0.0.1:21002 ; every datagram received becomes one MIM_DATA
//
// Sections out0, out1, ... and in0, in1, ... are the devices in order; their
// numbers run from 0 without gaps. Text after ';' and lines starting with
// '#' are comments. Faults for tests, each a non-zero result code in decimal:
// open_error= (outputs and inputs), send_error= (outputs), start_error=
// (inputs). Names are UTF-8, 1 to 31 UTF-16 units long.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::midi {

enum class TLoopbackTechnology { Port, Synth };

// An IPv4 address with its port; host holds a.b.c.d as (a << 24) | ... | d.
struct TUdpAddress {
    std::uint32_t host = 0;
    std::uint16_t port = 0;
    bool operator==(const TUdpAddress&) const = default;
};

struct TLoopbackOutput {
    std::u16string name;
    TLoopbackTechnology technology = TLoopbackTechnology::Port;
    TUdpAddress send;
    std::uint32_t openError = 0;  // 0: opens normally
    std::uint32_t sendError = 0;  // 0: short messages are sent
};

struct TLoopbackInput {
    std::u16string name;
    TUdpAddress listen;
    std::uint32_t openError = 0;
    std::uint32_t startError = 0;
};

struct TLoopbackConfig {
    std::vector<TLoopbackOutput> outputs;
    std::vector<TLoopbackInput> inputs;
};

struct TLoopbackParseResult {
    bool ok = false;
    TLoopbackConfig config;  // empty unless ok
    std::string error;       // "line N: ..." unless ok
};

// Most devices of one direction a configuration may declare.
inline constexpr unsigned kMaxLoopbackDevices = 64;
// Longest device name in UTF-16 units (WinMM's name field holds 32 with the end mark).
inline constexpr std::size_t kMaxLoopbackNameLength = 31;

TLoopbackParseResult ParseLoopbackConfig(std::string_view text);

// "a.b.c.d:port" in decimal; port 1..65535, or 0..65535 when allowPortZero.
bool ParseUdpAddress(std::string_view text, TUdpAddress& address, bool allowPortZero = false);

// "a.b.c.d:port".
std::string FormatUdpAddress(const TUdpAddress& address);

}  // namespace tolvane::midi
