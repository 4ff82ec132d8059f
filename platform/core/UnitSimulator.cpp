/*
 * Simulates the units by keeping a gain step and a phantom flag per input and sending through one
 * time-ordered queue. A received message is decoded and changes its input at once; probe answers
 * and front panel changes go into the queue, which empties only when the caller asks for what is
 * due. Both directions are recorded in the same bounded trace. Silence is checked when a probe
 * arrives and again when an S-16 message is taken out, so inputs go on changing while nothing is
 * sent.
 */
#include "UnitSimulator.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace tolvane::unitsim {
namespace {

constexpr std::uint8_t kMasterStatus = 0xB0;
constexpr std::uint8_t kSlaveStatus = 0xB1;
constexpr std::uint8_t kGainController = 0x50;
constexpr std::uint8_t kPhantomController = 0x60;
constexpr std::uint8_t kRgcController = 0x18;
constexpr std::uint8_t kRgcValuePerStep = 6;
constexpr TMidiMessage kProbe{0xEE, 0x7E, 0x7E};

int Index(TUnit unit) { return static_cast<int>(unit); }

bool ValidInput(TUnit unit, int input) { return input >= 1 && input <= InputCount(unit); }

std::string InputText(TUnit unit, int input) { return UnitName(unit) + " input " + std::to_string(input); }

std::string StepText(TUnit unit, int step) {
    return "gain step " + std::to_string(step) + " (" + GainText(unit, step) + " dB)";
}

}  // namespace

std::string UnitName(TUnit unit) {
    switch (unit) {
        case TUnit::Master: return "S-16 master";
        case TUnit::Slave: return "S-16 slave";
        case TUnit::Rgc1: return "RGC 1";
        case TUnit::Rgc2: return "RGC 2";
        case TUnit::Rgc3: return "RGC 3";
    }
    return "?";
}

std::string GainText(TUnit unit, int step) {
    if (!IsS16(unit)) return std::to_string(step * 2 + 10);
    // (step - 1) x 2.5 in tenths, printed with one decimal.
    const int tenths = (step - 1) * 25;
    // The sign is split off first, because dividing -25 by 10 would leave a negative remainder.
    // Step 0 gives 25 and prints "-2.5"; step 19 gives 450 and prints "45.0".
    const int size = tenths < 0 ? -tenths : tenths;
    return (tenths < 0 ? "-" : "") + std::to_string(size / 10) + "." + std::to_string(size % 10);
}

std::string HexText(const TMidiMessage& m) {
    // Room for three two-digit bytes, two spaces and the end mark.
    char text[9];
    std::snprintf(text, sizeof text, "%02X %02X %02X", m.status, m.data1, m.data2);
    return text;
}

TUnitSimulator::TUnitSimulator(const TSimulatorOptions& options) : options_(options), silent_(options.silent) {
    if (!IsValidRgcBase(options.rgcBase)) throw std::invalid_argument("RGC base must be 177, 180, 183 or 186");
}

// Makes no range check: callers first make sure of the input, by ValidInput or by the controller
// ranges in Decode. Each unit has 16 places, of which an RGC uses 8.
TInputState& TUnitSimulator::At(TUnit unit, int input) { return inputs_[Index(unit)][input - 1]; }

const TInputState& TUnitSimulator::Input(TUnit unit, int input) const {
    if (!ValidInput(unit, input)) throw std::out_of_range("no such input");
    return inputs_[Index(unit)][input - 1];
}

std::uint8_t TUnitSimulator::StatusOf(TUnit unit) const {
    switch (unit) {
        case TUnit::Master: return kMasterStatus;
        case TUnit::Slave: return kSlaveStatus;
        // With base 177, Rgc3 gets 177 + 4 - 2 = 179 (0xB3).
        default: return static_cast<std::uint8_t>(options_.rgcBase + Index(unit) - Index(TUnit::Rgc1));
    }
}

void TUnitSimulator::Record(std::uint64_t timeMs, bool sent, const TMidiMessage& message, std::string meaning) {
    TTraceEntry entry{timeMs, sent, message, std::move(meaning)};
    // The sink must run before the next line moves the entry away.
    if (sink_) sink_(entry);
    trace_.push_back(std::move(entry));
    if (trace_.size() > kTraceKept) trace_.pop_front();
}

void TUnitSimulator::Queue(std::uint64_t dueMs, bool fromS16, const TMidiMessage& message, std::string meaning) {
    // Keep the queue ordered by due time; equal times keep their order.
    auto at = std::upper_bound(pending_.begin(), pending_.end(), dueMs,
                               [](std::uint64_t due, const TPending& p) { return due < p.dueMs; });
    // A message due at 20 goes behind others due at 20 and before one due at 30. TakeDue and
    // NextDue rely on this order, as they look at the front only.
    pending_.insert(at, TPending{dueMs, fromS16, message, std::move(meaning)});
}

void TUnitSimulator::Receive(const TMidiMessage& m, std::uint64_t nowMs) {
    ++received_;
    Record(nowMs, false, m, Decode(m, nowMs));
}

// Applies one message and says what it meant.
std::string TUnitSimulator::Decode(const TMidiMessage& m, std::uint64_t nowMs) {
    if (m == kProbe) {
        if (silent_) return "state probe (silent: no answer)";
        Queue(nowMs + options_.probeDelayMs, true, kProbe, "answer to the state probe");
        return "state probe";
    }

    // Which unit listens on this status with this controller.
    std::optional<TUnit> unit;
    bool addressed = false;  // some unit listens on this status
    if (m.status == kMasterStatus || m.status == kSlaveStatus) {
        addressed = true;
        // Spans both controller blocks, 0x50 to 0x5F for gain and 0x60 to 0x6F for phantom.
        if (m.data1 >= kGainController && m.data1 < kPhantomController + 16)
            unit = m.status == kMasterStatus ? TUnit::Master : TUnit::Slave;
    }
    // Tested even when an S-16 status matched: with base 177, status 0xB1 belongs to both the
    // slave and Rgc1. The controller ranges do not overlap, so 0x18 picks Rgc1 and 0x50 leaves the
    // slave chosen.
    const int rgc = m.status - options_.rgcBase;
    if (rgc >= 0 && rgc < 3) {
        addressed = true;
        if (m.data1 >= kRgcController && m.data1 < kRgcController + 8)
            unit = static_cast<TUnit>(Index(TUnit::Rgc1) + rgc);
    }
    if (!addressed) return "ignored";
    if (!unit || m.data2 > 0x7F) {
        ++invalid_;
        return "invalid: no controller " + std::to_string(m.data1) + " with value " + std::to_string(m.data2);
    }

    if (IsS16(*unit)) {
        const bool phantom = m.data1 >= kPhantomController;
        // The low four bits count inputs from 0 in both blocks: 0x5A and 0x6A both mean input 11.
        const int input = (m.data1 & 0x0F) + 1;
        TInputState& state = At(*unit, input);
        if (phantom) {
            state.phantom = m.data2 >= 0x40;
            return InputText(*unit, input) + " phantom " + (state.phantom ? "on" : "off");
        }
        if (m.data2 > kMaxStep) {
            ++invalid_;
            return "invalid: " + InputText(*unit, input) + " gain value " + std::to_string(m.data2);
        }
        state.step = m.data2;
        return InputText(*unit, input) + " " + StepText(*unit, state.step);
    }

    const int input = m.data1 - kRgcController + 1;
    // 114 is step 19, the highest; 115 fails as no multiple of 6, and 120 because it would be step
    // 20.
    if (m.data2 % kRgcValuePerStep != 0 || m.data2 / kRgcValuePerStep > kMaxStep) {
        ++invalid_;
        return "invalid: " + InputText(*unit, input) + " gain value " + std::to_string(m.data2);
    }
    TInputState& state = At(*unit, input);
    state.step = m.data2 / kRgcValuePerStep;
    return InputText(*unit, input) + " " + StepText(*unit, state.step);
}

bool TUnitSimulator::TurnGain(TUnit unit, int input, int delta, std::uint64_t nowMs) {
    if (!ValidInput(unit, input)) return false;
    TInputState& state = At(unit, input);
    // A turn past the end is cut short, not refused: step 18 turned by 5 stops at 19. A turn that
    // moves nothing returns true but queues no message.
    const int step = std::clamp(state.step + delta, 0, kMaxStep);
    if (step == state.step) return true;
    state.step = step;
    const auto value = static_cast<std::uint8_t>(IsS16(unit) ? step : step * kRgcValuePerStep);
    const auto controller = static_cast<std::uint8_t>((IsS16(unit) ? kGainController : kRgcController) + input - 1);
    // Due at once, yet it leaves only with the next TakeDue; the input itself has already changed.
    Queue(nowMs, IsS16(unit), {StatusOf(unit), controller, value}, "front panel: " + InputText(unit, input) + " " + StepText(unit, step));
    return true;
}

bool TUnitSimulator::SwitchPhantom(TUnit unit, int input, std::uint64_t nowMs) {
    if (!IsS16(unit) || !ValidInput(unit, input)) return false;
    TInputState& state = At(unit, input);
    state.phantom = !state.phantom;
    const auto controller = static_cast<std::uint8_t>(kPhantomController + input - 1);
    // 0x7F and 0x00 lie on either side of the 0x40 limit that Decode applies.
    Queue(nowMs, true, {StatusOf(unit), controller, static_cast<std::uint8_t>(state.phantom ? 0x7F : 0x00)},
          "front panel: " + InputText(unit, input) + " phantom " + (state.phantom ? "on" : "off"));
    return true;
}

std::vector<TMidiMessage> TUnitSimulator::TakeDue(std::uint64_t nowMs) {
    std::vector<TMidiMessage> due;
    while (!pending_.empty() && pending_.front().dueMs <= nowMs) {
        TPending p = std::move(pending_.front());
        pending_.pop_front();
        if (silent_ && p.fromS16) continue;  // a silent S-16 sends nothing, not even later
        ++sent_;
        Record(nowMs, true, p.message, std::move(p.meaning));
        due.push_back(p.message);
    }
    return due;
}

// The time may belong to a message that TakeDue then drops because the S-16 is silent, so a call
// at that time can return nothing.
std::optional<std::uint64_t> TUnitSimulator::NextDue() const {
    if (pending_.empty()) return std::nullopt;
    return pending_.front().dueMs;
}

}  // namespace tolvane::unitsim
