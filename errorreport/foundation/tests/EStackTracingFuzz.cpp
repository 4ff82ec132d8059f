// Bounded fuzzing of the call-site recognisers and the raw tracers on
// random synthetic threads of both widths (run natively under the address
// and undefined-behaviour sanitizers): random code full of call-like bytes,
// random stacks mixing return addresses, frame links that rise, fall and
// leave the range, unreadable pages. Every trace ends, reports positions
// inside its range (scanning tracers) and a bounded number of entries; the
// 32-bit walk from random registers reports strictly rising slots between
// the stack pointer and the top.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "EStackTracingCalls.h"
#include "EStackTracingTracers.h"
#include "EStackTracingWalk.h"
#include "SyntheticMemory.h"

using namespace tolvane::errorreport;
using tolvane::errorreport::testing::TSyntheticMemory;
namespace t = tolvane::errorreport::testing;

namespace {

constexpr int kRuns = 600;
constexpr std::uintptr_t kCode = 0x401000;
constexpr std::uintptr_t kStack = 0x120000;
constexpr int kSlots = 256;

struct TCount {
    std::size_t Entries = 0;
    std::uintptr_t Low = ~std::uintptr_t(0);
    std::uintptr_t High = 0;
    static bool Collect(std::uintptr_t position, std::uintptr_t, void* data, bool) {
        auto& c = *static_cast<TCount*>(data);
        ++c.Entries;
        c.Low = std::min(c.Low, position);
        c.High = std::max(c.High, position);
        return c.Entries < 100000;
    }
};

TEST(StackTracingFuzz, RandomThreadsTraceToAnEnd) {
    std::mt19937 rng(20261213);
    // The page caches outlive the runs: every run has code at the same place.
    const auto cache32 = std::make_unique<TPageCache32>();
    const auto cache64 = std::make_unique<TPageCache64>();
    const int kCallBytes[] = {0xE8, 0xFF, 0x15, 0x10, 0x50, 0x54, 0x94, 0x24, 0xD0, 0x8B, 0x9A, 0x41, 0x48};
    for (int run = 0; run < kRuns; ++run) {
        const int width = run % 2 ? 8 : 4;
        const std::uintptr_t w = std::uintptr_t(width);
        TSyntheticMemory m(width);
        std::uint8_t* code = m.Add(kCode, 0x1000, t::kExecuteRead);
        for (int i = 0; i < 0x1000; ++i) code[i] = rng() % 2 ? std::uint8_t(kCallBytes[rng() % 13]) : std::uint8_t(rng());
        m.Add(kStack, 0x1000, t::kReadWrite);
        if (rng() % 3 == 0) m.Add(kStack + 0x1000, 0x1000, t::kReadWrite | kPageGuard);
        m.Add(kStack + 0x2000, 0x1000, t::kReadWrite);
        const std::uintptr_t end = kStack + (rng() % 2 ? 0x3000 : std::uintptr_t(kSlots) * w);
        for (int i = 0; i < kSlots; ++i) {
            const std::uintptr_t slot = kStack + std::uintptr_t(i) * w;
            std::uint64_t value = 0;
            switch (rng() % 6) {
                case 0: value = kCode + rng() % 0x1000; break;                           // a code address
                case 1: value = kStack + (rng() % (2 * kSlots)) * w; break;            // a frame link
                case 2: value = kStack + std::uintptr_t(i + 1 + int(rng() % 8)) * w; break;  // a rising one
                case 3: value = std::uint64_t(rng()) << (width == 8 ? rng() % 32 : 0); break;
                default: value = rng() % 0x20000; break;
            }
            m.PutSlot(slot, value);
            if (rng() % 50 == 0 && i + 1 < kSlots) m.PutSlot(kStack + 0x2000 + std::uintptr_t(i) * w, value);
        }
        // The recognisers on random code addresses.
        for (int i = 0; i < 20; ++i) {
            const std::uintptr_t r = kCode + rng() % 0x1010;
            const std::uintptr_t start = GetCallInstructionStart(m, r);
            ASSERT_LE(start, r);
            ASSERT_GE(start + 8, r);
            int length = 0;
            if (IsValidCallSite(m, r, length)) {
                ASSERT_GE(length, 2);
                ASSERT_LE(length, 8);
            }
            GetCallTarget(m, start);
        }
        // Every tracer from a random start.
        TPageCache* cache = width == 4 ? static_cast<TPageCache*>(cache32.get()) : cache64.get();
        const TTraceMemory sources{m, &m, cache, rng() % 4 == 0 ? kCode + 5 : 0};
        const std::uintptr_t start = kStack + (rng() % 16) * w;
        using TTracer = void (*)(const TTraceMemory&, TTraceCollector, void*, std::uintptr_t, std::uintptr_t);
        const TTracer tracers[] = {&TraceLeaksStackFrames, &TraceLeaksRaw, &TraceRawV6, &TraceRawV7,
                                   &TraceStackFramesV7, &TraceJclRaw, &TraceJclStackFrames};
        for (std::size_t k = 0; k < std::size(tracers); ++k) {
            TCount count;
            tracers[k](sources, &TCount::Collect, &count, start, end);
            ASSERT_LE(count.Entries, std::size_t(4 * 0x3000 / w)) << "tracer " << k;
            if (count.Entries > 0 && k != 0 && k != 1) {  // the leak tracers report a saved frame + slot
                ASSERT_GE(count.Low, start) << "tracer " << k;
                ASSERT_LT(count.High, end) << "tracer " << k;
            }
        }
        if (width == 4) {
            // The walk from the registers of a stopped thread: at the fault
            // (code, data or address 0), a frame anywhere.
            const std::uint32_t pcs[] = {std::uint32_t(kCode + rng() % 0x1000), 0, std::uint32_t(kStack + 16)};
            const TRegisters32 registers{pcs[rng() % 3], std::uint32_t(start),
                                         std::uint32_t(kStack + (rng() % (2 * kSlots)) * w)};
            struct TRising {
                std::vector<std::uintptr_t> Slots;
                static bool Collect(std::uintptr_t slot, std::uintptr_t, void* data, bool) {
                    static_cast<TRising*>(data)->Slots.push_back(slot);
                    return true;
                }
            } walked;
            WalkStack32(m, &m, registers, end, &TRising::Collect, &walked);
            for (std::size_t i = 0; i < walked.Slots.size(); ++i) {
                ASSERT_GE(walked.Slots[i], start);
                ASSERT_LT(walked.Slots[i] + 4, end + 1);
                if (i > 0) {
                    ASSERT_GT(walked.Slots[i], walked.Slots[i - 1]);
                }
            }
        }
    }
}

}  // namespace
