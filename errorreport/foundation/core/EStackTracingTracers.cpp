// The raw stack tracers (see the header).
#include "EStackTracingTracers.h"

#include <algorithm>

#include "EStackTracingCalls.h"
#include "Exception.h"

namespace tolvane::errorreport {

// Walks a stack between two bounds and hands each address it accepts to a collector, with a stack
// position and a frame flag; a collector that returns False ends the walk. Some tracers follow the
// chain of saved frame pointers, where the slot after each pointer holds the return address.
// Others test slot after slot for a value that follows a CALL, and two combine both ways. The
// tracers share TWalk, which checks the arguments and keeps the walk inside the bounds.
// CollectTraceEntry is a collector that stores into growing storage or a fixed array.
bool CollectTraceEntry(std::uintptr_t stackPosition, std::uintptr_t address, void* data, bool) {
    if (address == 0) return false;
    auto& d = *static_cast<TTraceCollectorData*>(data);
    if (d.Storage) {
        TTraceEntryArrayStorage& storage = *d.Storage;
        if (storage.size() <= std::size_t(d.Count)) {
            // Doubles from an empty start: sizes run 1, 2, 4, 8. The storage can therefore be
            // longer than the trace, and Count tells how many entries are filled.
            storage.resize(std::max<std::size_t>(std::size_t(d.Count) * 2, 1));
            // Resizing may move the entries, so Items must be taken again.
            d.Items = storage.data();
        }
        storage[std::size_t(d.Count)] = {stackPosition, address};
        ++d.Count;
        return true;
    }
    if (d.Items == nullptr || d.Count >= d.Capacity) return false;  // no room: nothing written
    d.Items[d.Count] = {stackPosition, address};
    ++d.Count;
    // False here means the array has just become full, not that the entry was lost: with Capacity
    // 2 the second entry is stored and ends the walk, sparing a search for one that would not fit.
    return d.Count < d.Capacity;
}

void CheckTracerArguments(TTraceCollector collector, void* data, std::uintptr_t stackStart, std::uintptr_t stackEnd,
                          bool needsBounds) {
    // Data must be non-nil for every collector, even one that makes no use of it.
    if (collector == nullptr || data == nullptr) AssertionFailure(u"EStackTracing", __LINE__);
    if (needsBounds && (stackStart == 0 || stackEnd == 0)) AssertionFailure(u"EStackTracing", __LINE__);
}

namespace {

// Reads and reports for one tracer run.
class TWalk {
public:
    // Holds references to the sources and their reader, so both must outlive the walk. The slot
    // size comes from the reader, which lets the same code walk 4-byte and 8-byte stacks.
    TWalk(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
          std::uintptr_t stackEnd)
        : m_(m), memory_(m.Memory), slot_(std::uintptr_t(m.Memory.SlotSize())), collector_(collector), data_(data),
          start_(stackStart), end_(stackEnd) {
        CheckTracerArguments(collector, data, stackStart, stackEnd, true);
    }

    std::uintptr_t Slot() const { return slot_; }
    std::uintptr_t Start() const { return start_; }
    std::uintptr_t End() const { return end_; }
    // Count slots from P lie below StackEnd.
    bool Fits(std::uintptr_t p, std::uintptr_t count) const { return p >= start_ && p < end_ && end_ - p >= count * slot_; }
    bool Read(std::uintptr_t p, std::uintptr_t& value) const { return memory_.ReadSlot(p, value); }
    std::uintptr_t Next(std::uintptr_t p, std::uintptr_t slots = 1) const { return memory_.Offset(p, std::intptr_t(slots * slot_)); }
    bool Report(std::uintptr_t position, std::uintptr_t address, bool frame) const {
        return collector_(position, address, data_, frame);
    }
    // A FinallyExit of zero means there is no such address to filter out; without the first test a
    // zero return address would match it.
    bool IsFinallyExit(std::uintptr_t address) const { return m_.FinallyExit != 0 && address == m_.FinallyExit; }
    bool IsReturnAddress(std::uintptr_t value) const {
        // GetCallInstructionStart gives its argument back when it recognises no CALL, so a
        // different result is the sign of a return address.
        return GetCallInstructionStart(memory_, value) != value;
    }
    const TMemoryReader& Memory() const { return memory_; }
    const TTraceMemory& Sources() const { return m_; }

    // Slots from P up to (not into) Limit whose value a CALL precedes; False
    // when the collector ended the trace.
    bool ScanForCalls(std::uintptr_t p, std::uintptr_t limit) const {
        // The last test keeps a slot that straddles Limit out of the scan. A slot that cannot be
        // read is passed over and the scan goes on.
        for (; p < limit && Fits(p, 1) && limit - p >= slot_; p = Next(p)) {
            std::uintptr_t value = 0;
            if (Read(p, value) && IsReturnAddress(value) && !Report(p, value, false)) return false;
        }
        return true;
    }

private:
    const TTraceMemory& m_;
    const TMemoryReader& memory_;
    std::uintptr_t slot_;
    TTraceCollector collector_;
    void* data_;
    std::uintptr_t start_;
    std::uintptr_t end_;
};

}  // namespace

void TraceLeaksStackFrames(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
                           std::uintptr_t stackEnd) {
    const TWalk w(m, collector, data, stackStart, stackEnd);
    for (std::uintptr_t f = stackStart; w.Fits(f, 2);) {
        std::uintptr_t next = 0, address = 0;
        if (!w.Read(f, next) || !w.Read(w.Next(f), address)) return;
        // The position is the slot after the next frame pointer, not the one the address was read
        // from: with 4-byte slots, a frame at 0x1000 pointing to 0x1020 reports the address at
        // 0x1004 with position 0x1024. The report comes before the test of next, so the outermost
        // frame is still included; a pointer that does not rise then ends the walk and rules out a
        // loop.
        if (!w.Report(w.Next(next), address, false) || next <= f) return;
        f = next;
    }
}

void TraceStackFramesV7(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
                        std::uintptr_t stackEnd) {
    const TWalk w(m, collector, data, stackStart, stackEnd);
    for (std::uintptr_t f = stackStart; w.Fits(f, 2);) {
        std::uintptr_t next = 0, address = 0;
        if (!w.Read(f, next) || !w.Read(w.Next(f), address)) return;
        // The position is the address's own slot here. A FinallyExit address is left out, but the
        // chain is still followed past it.
        if (!w.IsFinallyExit(address) && !w.Report(w.Next(f), address, true)) return;
        if (next <= f) return;
        f = next;
    }
}

void TraceRawV7(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
                std::uintptr_t stackEnd) {
    const TWalk w(m, collector, data, stackStart, stackEnd);
    std::uintptr_t f = stackStart;
    while (w.Fits(f, 1)) {
        std::uintptr_t next = 0, address = 0;
        if (w.Read(f, next) && f < next && next < stackEnd && w.Read(w.Next(f), address)) {
            // A rising frame. In long mode saved frame pointers are rare, so
            // its return address must also look like one.
            const bool taken = !w.IsFinallyExit(address) && (!w.Memory().Is64() || w.IsReturnAddress(address));
            if (taken && !w.Report(w.Next(f), address, true)) return;
            // Scans what lies between two frames, leaving out the pointer and return address just
            // handled: for frames at 0x1000 and 0x1020 with 4-byte slots, that is 0x1008 to
            // 0x101C.
            if (!w.ScanForCalls(w.Next(f, 2), next)) return;
            f = next;
        } else {
            // The chain is broken, so the rest of the stack is scanned slot by slot, starting with
            // this one, and the walk does not go back to following frames.
            w.ScanForCalls(f, stackEnd);
            return;
        }
    }
}

void TraceRawV6(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
                std::uintptr_t stackEnd) {
    const TWalk w(m, collector, data, stackStart, stackEnd);
    const TMemoryReader& memory = w.Memory();
    constexpr std::uintptr_t kCheckedStep = 400;
    std::uintptr_t readableUntil = stackStart;
    for (std::uintptr_t s = stackStart; w.Fits(s, 1); s = w.Next(s)) {
        if (s >= readableUntil) {
            // One probe covers up to 400 bytes, 100 slots of 4 bytes, instead of one probe per
            // slot. When the block fails, the single slot is tried, so the readable slots before a
            // bad page are still used.
            const std::uintptr_t step = std::min(kCheckedStep, stackEnd - s);
            if (memory.IsReadable(s, step))
                readableUntil = s + step;
            else if (memory.IsReadable(s, w.Slot()))
                readableUntil = w.Next(s);
            else
                continue;  // an unreadable slot
        }
        std::uintptr_t value = 0;
        if (!w.Read(s, value)) continue;
        const std::uintptr_t call = GetCallInstructionStart(memory, value);
        if (call == value) continue;
        const std::uintptr_t target = GetCallTarget(memory, call);
        // The called function goes first, flagged as a frame, then the return address at the same
        // position. A CALL to the instruction right after it has a target equal to the return
        // address, which would otherwise be reported twice.
        if (target != 0 && target != value && !w.Report(s, target, true)) return;
        if (!w.Report(s, value, false)) return;
    }
}

void TraceJclRaw(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
                 std::uintptr_t stackEnd) {
    const TWalk w(m, collector, data, stackStart, stackEnd);
    std::uintptr_t last = 0;
    for (std::uintptr_t s = stackStart; w.Fits(s, 1); s = w.Next(s)) {
        std::uintptr_t value = 0;
        int length = 0;
        // Compares with the last reported value, not the previous slot: in A, x, A, where x
        // follows no CALL, the second A is dropped too.
        if (!w.Read(s, value) || value == last || !IsValidCallSite(w.Memory(), value, length)) continue;
        if (!w.Report(s, value, false)) return;
        last = value;
    }
}

void TraceJclStackFrames(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
                         std::uintptr_t stackEnd) {
    const TWalk w(m, collector, data, stackStart, stackEnd);
    std::uintptr_t highest = 0;  // the highest frame visited; each next frame must lie above it
    for (std::uintptr_t f = stackStart; w.Fits(f, 2);) {
        std::uintptr_t next = 0, address = 0;
        // Since highest starts at 0, the first pointer may even lie below the start; Fits then
        // ends the loop. From the second frame on the pointer must rise, which bounds the walk.
        if (!w.Read(f, next) || !w.Read(w.Next(f), address) || next <= highest) return;
        highest = next;
        // Executable memory at the address is enough here; no CALL is looked for. A frame that
        // fails is left out but still followed.
        if (w.Memory().IsExecutable(address, 4) && next >= stackStart && next < stackEnd) {
            // Only the first frame can point to itself, because later ones have passed the rising
            // test.
            if (!w.Report(w.Next(f), address, false) || next == f) return;
        }
        f = next;
    }
}

void TraceLeaksRaw(const TTraceMemory& m, TTraceCollector collector, void* data, std::uintptr_t stackStart,
                   std::uintptr_t stackEnd) {
    const TWalk w(m, collector, data, stackStart, stackEnd);
    // Both are needed on every candidate, as the validity test below goes through the page cache.
    if (m.Space == nullptr || m.Cache == nullptr) AssertionFailure(u"EStackTracing", __LINE__);
    const auto valid = [&](std::uintptr_t a) { return IsValidReturnAddressCached(*m.Cache, *m.Space, m.Memory, a); };
    std::uintptr_t p = stackStart;
    while (w.Fits(p, 1)) {
        std::uintptr_t next = 0;
        if (!w.Read(p, next)) return;
        std::uintptr_t address = 0;
        if (p < next && next < stackEnd && w.Fits(p, 2) && w.Read(w.Next(p), address) && address >= 0x10000 &&
            valid(address)) {
            if (!w.Report(w.Next(next), address, false)) return;
        } else {
            // Without a valid frame here, the scan below runs to the end of the stack and the
            // outer loop then stops.
            next = stackEnd;
        }
        for (std::uintptr_t s = w.Next(p, 2); s < next && w.Fits(s, 1) && next - s >= w.Slot(); s = w.Next(s)) {
            std::uintptr_t value = 0;
            // An unreadable slot ends the whole trace here, whereas ScanForCalls passes over it.
            if (!w.Read(s, value)) return;
            if (valid(value) && !w.Report(s, value, false)) return;
        }
        p = next;
    }
}

}  // namespace tolvane::errorreport
