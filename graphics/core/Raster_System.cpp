/*
 * Answers which processor instruction sets are present and provides a stopwatch. CPUID output is
 * gathered into one TCpuidValues record, judged per instruction set, and folded into a bit set
 * that is cached after the first detection. The stopwatch stores a start count and takes a fresh
 * stop count at each read, so elapsed time is computed by subtraction and scaled by the frequency.
 * Raster_System_Start fills the cache and publishes the shared timer; Raster_System_Stop withdraws
 * the timer but leaves the cached set in place.
 */
#include "Raster_System.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#define RASTER_HAS_CPUID 1
#endif

namespace tolvane::raster {

namespace {
TCPUFeatures gDetected = 0;
// Kept apart from gDetected because an empty set is a valid result and cannot double as "not yet
// detected".
bool gDetectionDone = false;
std::unique_ptr<TPerfTimer> gPerfTimer;
}  // namespace

// Non-owning view of gPerfTimer; null before Raster_System_Start and after Raster_System_Stop.
TPerfTimer* GlobalPerfTimer = nullptr;

bool CpuidPresent() {
#ifdef RASTER_HAS_CPUID
    // On 32-bit processors the compiler's helper toggles the ID flag of
    // EFLAGS (and restores it) before it dares to execute CPUID.
    return __get_cpuid_max(0, nullptr) != 0;
#else
    return false;
#endif
}

namespace {
void Cpuid(std::uint32_t leaf, std::uint32_t& a, std::uint32_t& b, std::uint32_t& c, std::uint32_t& d) {
    // Zeroed first so that a processor or platform without CPUID yields zeros, which the callers
    // read as "no features".
    a = b = c = d = 0;
#ifdef RASTER_HAS_CPUID
    if (CpuidPresent()) __cpuid(leaf, a, b, c, d);
#else
    (void)leaf;
#endif
}
}  // namespace

std::uint32_t ProcessorSignature() {
    std::uint32_t a, b, c, d;
    Cpuid(1, a, b, c, d);
    return a;
}

std::uint32_t ProcessorFeatureBits() {
    std::uint32_t a, b, c, d;
    Cpuid(1, a, b, c, d);
    return d;
}

bool HasExtendedCpuid() {
    std::uint32_t a, b, c, d;
    Cpuid(0x80000000u, a, b, c, d);
    // Leaf 0x80000000 returns the highest extended leaf in EAX, so a larger value means leaf
    // 0x80000001 can be queried.
    return a > 0x80000000u;
}

std::uint32_t ProcessorExtendedFeatureBits() {
    std::uint32_t a, b, c, d;
    Cpuid(0x80000001u, a, b, c, d);
    return d;
}

TCpuidValues ReadCpuidValues() {
    TCpuidValues v;
    v.Present = CpuidPresent();
    if (!v.Present) return v;
    v.Signature = ProcessorSignature();
    v.FeatureBits = ProcessorFeatureBits();
    v.HasExtended = HasExtendedCpuid();
    // The extended leaf is read after the check above, since its output has no meaning on a
    // processor that lacks it.
    v.ExtendedFeatureBits = v.HasExtended ? ProcessorExtendedFeatureBits() : 0;
    return v;
}

bool HasCpuSetIn(const TCpuidValues& cpu, TCPUInstructionSet member) {
    // Bits 8 to 11 of the signature hold the base family; for example 0x306A9 gives 6 and passes,
    // while family 4 is refused whatever its feature bits say.
    if (!cpu.Present || ((cpu.Signature >> 8) & 0xF) < 5) return false;
    auto bit = [](std::uint32_t v, int n) { return ((v >> n) & 1u) != 0; };
    switch (member) {
        case ciEMMX:
            // SSE includes the integer MMX extensions, so its bit is enough; otherwise the
            // separate extended bit 22 decides.
            if (bit(cpu.FeatureBits, 25)) return true;
            return cpu.HasExtended && bit(cpu.ExtendedFeatureBits, 22);
        case ci3DNow: return cpu.HasExtended && bit(cpu.ExtendedFeatureBits, 31);
        case ci3DNowExt: return cpu.HasExtended && bit(cpu.ExtendedFeatureBits, 30);
        case ciMMX: return bit(cpu.FeatureBits, 23);
        case ciSSE: return bit(cpu.FeatureBits, 25);
        case ciSSE2: return bit(cpu.FeatureBits, 26);
    }
    return false;
}

bool HasCpuSet(TCPUInstructionSet member) { return HasCpuSetIn(ReadCpuidValues(), member); }

TCPUFeatures CpuSetsFrom(const TCpuidValues& cpu) {
    TCPUFeatures set = 0;
    // Relies on the enumerators being contiguous, with ciMMX first and ci3DNowExt last; a new
    // member must lie between them to be tested.
    for (int m = ciMMX; m <= ci3DNowExt; ++m)
        if (HasCpuSetIn(cpu, TCPUInstructionSet(m))) set |= CpuSet(TCPUInstructionSet(m));
    return set;
}

void DetectCpuSets() {
    if (gDetectionDone) return;
    gDetected = CpuSetsFrom(ReadCpuidValues());
    gDetectionDone = true;
}

TCPUFeatures DetectedCpuSets() {
    if (!gDetectionDone) DetectCpuSets();
    return gDetected;
}

std::uint32_t TickCount() {
    using namespace std::chrono;
    // The cast keeps the low 32 bits, so the value wraps after about 49.7 days; unsigned
    // subtraction of two ticks still gives the right interval across one wrap.
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The counter is the steady clock in nanoseconds; its frequency is fixed.
void TPerfTimer::ReadCounter() {
    using namespace std::chrono;
    FPerformanceCountStop = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    FFrequency = 1000000000;
}

// Sets just the start count. Reads leave it alone, so several reads after one Start give growing
// totals rather than laps.
void TPerfTimer::Start() {
    using namespace std::chrono;
    FPerformanceCountStart = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {
void AssertFrequency(std::int64_t frequency, int line) {
    if (frequency <= 0)
        throw std::logic_error("Assertion failure (Raster_System, line " + std::to_string(line) + ")");
}

std::string FixedText(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", value);
    return buf;
}
}  // namespace

std::int64_t TPerfTimer::ReadValue() {
    ReadCounter();
    AssertFrequency(FFrequency, 213);
    // Multiplies before dividing, in floating point: 2500000 counts at 1000000000 per second
    // become 2500 microseconds.
    return std::llrint(static_cast<double>(FPerformanceCountStop - FPerformanceCountStart) * 1000000.0 /
                       static_cast<double>(FFrequency));
}

std::string TPerfTimer::ReadNanoseconds() {
    ReadCounter();
    AssertFrequency(FFrequency, 188);
    return std::to_string(std::llrint(static_cast<double>(FPerformanceCountStop - FPerformanceCountStart) *
                                      1000000.0 / static_cast<double>(FFrequency)));
}

std::string TPerfTimer::ReadMilliseconds() {
    ReadCounter();
    AssertFrequency(FFrequency, 197);
    return FixedText(static_cast<double>(FPerformanceCountStop - FPerformanceCountStart) * 1000.0 /
                     static_cast<double>(FFrequency));
}

std::string TPerfTimer::ReadSeconds() {
    ReadCounter();
    return FixedText(static_cast<double>(FPerformanceCountStop - FPerformanceCountStart) /
                     static_cast<double>(FFrequency));
}

void Raster_System_Start() {
    DetectCpuSets();
    gPerfTimer = std::make_unique<TPerfTimer>();
    GlobalPerfTimer = gPerfTimer.get();
}

void Raster_System_Stop() {
    // The public pointer is cleared before the timer is destroyed, so it does not dangle.
    GlobalPerfTimer = nullptr;
    gPerfTimer.reset();
}

}  // namespace tolvane::raster
