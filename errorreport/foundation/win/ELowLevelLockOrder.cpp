// The order of the facility's locks, kept per thread (see the header).
#include "ELowLevelLockOrder.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "ELowLevelModules.h"
#include "TlsSlot.h"

namespace tolvane::errorreport {

namespace {

// The calling thread's holds: four bits per rank, the lowest rank in the
// lowest bits (a count that reaches 15 stays there). They fit the slot's
// value in both builds.
constinit TTlsSlot gHolds;
constexpr int kRankBits = 4;
constexpr std::uint32_t kMaxHolds = (1u << kRankBits) - 1;
static_assert(kLockRanks * kRankBits <= 32);

constinit std::atomic<std::uint32_t> gViolations{0};
// (held << 4 | taken) + 1 of the first violation; 0 for none.
constinit std::atomic<std::uint32_t> gFirst{0};
constexpr std::size_t kFirstFrames = 16;
void* gFirstStack[kFirstFrames] = {};
constinit std::atomic<std::size_t> gFirstFrames{0};

std::uint32_t Holds() noexcept { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(gHolds.Get())); }
void SetHolds(std::uint32_t holds) noexcept { gHolds.Set(reinterpret_cast<void*>(static_cast<std::uintptr_t>(holds))); }

std::uint32_t Count(std::uint32_t holds, int rank) noexcept { return (holds >> (kRankBits * rank)) & kMaxHolds; }
std::uint32_t One(int rank) noexcept { return 1u << (kRankBits * rank); }

constexpr const char16_t* kNames[kLockRanks] = {u"hook installation lock", u"hang watcher lock", u"global lock",
                                                u"debug-information list", u"module list", u"reader/writer lock",
                                                u"leaf lock"};
// The loader lock's place in a violation's pair.
constexpr int kLoader = 0xF;

[[gnu::noinline]] void NoteViolation(int held, int taken) noexcept {
    gViolations.fetch_add(1, std::memory_order_relaxed);
    std::uint32_t none = 0;
    if (gFirst.compare_exchange_strong(none, static_cast<std::uint32_t>(held << 4 | taken) + 1))
        gFirstFrames.store(RtlCaptureStackBackTrace(2, kFirstFrames, gFirstStack, nullptr));
}

}  // namespace

void NoteLockTaking(TLockRank rank) noexcept {
    const int r = static_cast<int>(rank);
    std::uint32_t holds = Holds();
    const std::uint32_t own = Count(holds, r);
    if (own == 0)
        for (int held = kLockRanks - 1; held > r; --held)
            if (Count(holds, held) != 0) {
                NoteViolation(held, r);
                break;
            }
    if (own < kMaxHolds) holds += One(r);
    SetHolds(holds);
}

void NoteLockLeft(TLockRank rank) noexcept {
    const int r = static_cast<int>(rank);
    const std::uint32_t holds = Holds();
    const std::uint32_t own = Count(holds, r);
    if (own != 0 && own < kMaxHolds) SetHolds(holds - One(r));
}

void NoteLoaderLockTaking() noexcept {
    const std::uint32_t holds = Holds();
    if (holds == 0 || HoldsLoaderLock()) return;
    for (int held = kLockRanks - 1; held >= 0; --held)
        if (Count(holds, held) != 0) {
            NoteViolation(held, kLoader);
            break;
        }
    // Not a tail call: the stack kept starts at this routine's caller.
    __asm__ volatile("");
}

std::uint32_t LockOrderViolations() noexcept { return gViolations.load(std::memory_order_relaxed); }

std::size_t FirstLockOrderViolationStack(void** frames, std::size_t capacity) noexcept {
    const std::size_t count = std::min(capacity, gFirstFrames.load());
    std::copy_n(gFirstStack, count, frames);
    return count;
}

std::u16string FirstLockOrderViolation() {
    const std::uint32_t first = gFirst.load(std::memory_order_relaxed);
    if (first == 0) return {};
    const std::uint32_t pair = first - 1;
    const int taken = static_cast<int>(pair & 0xF);
    return std::u16string(kNames[pair >> 4]) + u" -> " + (taken == kLoader ? u"loader lock" : kNames[taken]);
}

}  // namespace tolvane::errorreport
