// Simulated S-16 and RGC units: what they do with the converter's MIDI
// control changes, the answer to the S-16 state probe, and the feedback
// their front panels send.
//
//   S-16 master (status 0xB0) and slave (0xB1), 16 inputs each:
//     gain     controller 0x50 + input - 1, value = step 0..19
//     phantom  controller 0x60 + input - 1, on from value 0x40
//   RGC units 1..3 on statuses base, base + 1, base + 2 (base 177, 180, 183
//   or 186), 8 inputs each: controller 0x18 + input - 1, value = step x 6.
//   State probe [EE 7E 7E]: the S-16 answers [EE 7E 7E] after a delay,
//   unless it is silent.
//
// Controllers are told apart by number, so the slave and RGC unit 1 may
// share a status. A message on a unit's status that the unit cannot take
// (unknown controller, value out of range, a data byte above 0x7F) changes
// nothing and is counted as invalid; messages on other statuses are ignored.
// A silent S-16 sends nothing at all (no probe answer, no feedback), but it
// still takes what it gets; the RGC units are not affected.
//
// The simulator keeps no clock of its own: every call carries the time in
// milliseconds, which the trace records.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::unitsim {

struct TMidiMessage {
    std::uint8_t status = 0;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    bool operator==(const TMidiMessage&) const = default;
};

enum class TUnit { Master, Slave, Rgc1, Rgc2, Rgc3 };
inline constexpr TUnit kAllUnits[] = {TUnit::Master, TUnit::Slave, TUnit::Rgc1, TUnit::Rgc2, TUnit::Rgc3};

inline constexpr int kMaxStep = 19;
inline constexpr std::uint32_t kDefaultProbeDelayMs = 10;

constexpr bool IsS16(TUnit unit) { return unit == TUnit::Master || unit == TUnit::Slave; }
constexpr int InputCount(TUnit unit) { return IsS16(unit) ? 16 : 8; }
constexpr bool IsValidRgcBase(int base) { return base == 177 || base == 180 || base == 183 || base == 186; }

// "S-16 master", "S-16 slave", "RGC 1" ...
std::string UnitName(TUnit unit);
// The gain of a step as the units show it: S-16 "-2.5" .. "45.0", RGC "10" .. "48".
std::string GainText(TUnit unit, int step);

struct TInputState {
    int step = 0;
    bool phantom = false;
};

struct TSimulatorOptions {
    int rgcBase = 177;
    std::uint32_t probeDelayMs = kDefaultProbeDelayMs;
    bool silent = false;
};

struct TTraceEntry {
    std::uint64_t timeMs = 0;
    bool sent = false;  // false: received
    TMidiMessage message;
    std::string meaning;
};

class TUnitSimulator {
public:
    // Throws std::invalid_argument for an RGC base other than 177, 180, 183, 186.
    explicit TUnitSimulator(const TSimulatorOptions& options);

    // A message from the converter.
    void Receive(const TMidiMessage& message, std::uint64_t nowMs);

    // Front panel: turns an input's gain by delta steps (within 0..19), or
    // switches an S-16 input's phantom power; a change is fed back over MIDI.
    // Returns false for an input that does not exist (or phantom on an RGC).
    bool TurnGain(TUnit unit, int input, int delta, std::uint64_t nowMs);
    bool SwitchPhantom(TUnit unit, int input, std::uint64_t nowMs);

    void SetSilent(bool silent) { silent_ = silent; }
    bool Silent() const { return silent_; }

    // The messages due by now, in order, for the caller to send; each is traced.
    std::vector<TMidiMessage> TakeDue(std::uint64_t nowMs);
    // When the next message falls due, if any is waiting.
    std::optional<std::uint64_t> NextDue() const;

    const TInputState& Input(TUnit unit, int input) const;  // input 1..InputCount(unit)
    const TSimulatorOptions& Options() const { return options_; }
    std::uint64_t ReceivedCount() const { return received_; }
    std::uint64_t SentCount() const { return sent_; }
    std::uint64_t InvalidCount() const { return invalid_; }

    // The latest trace entries (at most kTraceKept), oldest first.
    static constexpr std::size_t kTraceKept = 1000;
    const std::deque<TTraceEntry>& Trace() const { return trace_; }
    // Called with every trace entry as it is made.
    void SetTraceSink(std::function<void(const TTraceEntry&)> sink) { sink_ = std::move(sink); }

private:
    struct TPending {
        std::uint64_t dueMs;
        bool fromS16;
        TMidiMessage message;
        std::string meaning;
    };

    TInputState& At(TUnit unit, int input);
    std::uint8_t StatusOf(TUnit unit) const;
    void Queue(std::uint64_t dueMs, bool fromS16, const TMidiMessage& message, std::string meaning);
    void Record(std::uint64_t timeMs, bool sent, const TMidiMessage& message, std::string meaning);
    std::string Decode(const TMidiMessage& m, std::uint64_t nowMs);

    TSimulatorOptions options_;
    bool silent_;
    TInputState inputs_[5][16];
    std::deque<TPending> pending_;  // ordered by due time
    std::deque<TTraceEntry> trace_;
    std::function<void(const TTraceEntry&)> sink_;
    std::uint64_t received_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t invalid_ = 0;
};

// A text form of a message, "B0 5A 05".
std::string HexText(const TMidiMessage& message);

}  // namespace tolvane::unitsim
