// Processor feature detection and the high-resolution stopwatch of the
// raster graphics library.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::raster {

enum TCPUInstructionSet : std::uint8_t { ciMMX, ciEMMX, ciSSE, ciSSE2, ci3DNow, ci3DNowExt };

// Set of TCPUInstructionSet: member n is bit n.
using TCPUFeatures = std::uint8_t;

constexpr TCPUFeatures CpuSet(TCPUInstructionSet member) { return TCPUFeatures(1u << member); }
constexpr bool InSet(TCPUFeatures set, TCPUInstructionSet member) { return (set & CpuSet(member)) != 0; }

// What the CPUID instruction reports, gathered once so that the decision
// below can also be made on values that did not come from this processor.
struct TCpuidValues {
    bool Present = false;                    // CPUID can be executed
    std::uint32_t Signature = 0;             // EAX of leaf 1
    std::uint32_t FeatureBits = 0;           // EDX of leaf 1
    bool HasExtended = false;                // leaf 0x80000000 answers above 0x80000000
    std::uint32_t ExtendedFeatureBits = 0;   // EDX of leaf 0x80000001
};

bool CpuidPresent();
std::uint32_t ProcessorSignature();
std::uint32_t ProcessorFeatureBits();
bool HasExtendedCpuid();
std::uint32_t ProcessorExtendedFeatureBits();
TCpuidValues ReadCpuidValues();

// Whether the instruction set is available according to the given values.
bool HasCpuSetIn(const TCpuidValues& cpu, TCPUInstructionSet member);
bool HasCpuSet(TCPUInstructionSet member);
// Builds the set of all six members from the given values.
TCPUFeatures CpuSetsFrom(const TCpuidValues& cpu);

void DetectCpuSets();
TCPUFeatures DetectedCpuSets();

// Milliseconds since an arbitrary start, wrapping like the system tick count.
std::uint32_t TickCount();

class TPerfTimer {
public:
    void Start();
    std::int64_t ReadValue();           // microseconds since Start
    std::string ReadNanoseconds();      // the same number as text
    std::string ReadMilliseconds();
    std::string ReadSeconds();

private:
    void ReadCounter();
    std::int64_t FFrequency = 0;
    std::int64_t FPerformanceCountStart = 0;
    std::int64_t FPerformanceCountStop = 0;
};

extern TPerfTimer* GlobalPerfTimer;

void Raster_System_Start();
void Raster_System_Stop();

}  // namespace tolvane::raster
