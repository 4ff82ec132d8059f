// Virtual-machine, emulation-layer and sandbox detection of a report (unit
// ESysInfo, platform-free part): the fixed order of the detectors and the
// names their answers give. Each detector is a probe behind a seam: the
// Win32 side (win/ESysInfoVirtualMachine.cpp) runs the processor probes
// inside the low-level guard, tests replace them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::errorreport {

// The answers of the probes; an empty function counts as a negative answer.
struct TVirtualMachineProbes {
    std::function<bool()> DebuggerAttached;
    std::function<bool()> FaultGuardInstalled;
    // "Wine ..." text, empty when not Wine.
    std::function<std::u16string()> Wine;
    // ECX of the VMware backdoor when EBX came back as the magic.
    std::function<std::optional<std::uint32_t>()> VMwareProductType;
    // The Virtual PC instruction completed with EBX 0 (either of two tries).
    std::function<bool()> VirtualPC;
    // EAX and EBX after the Parallels port read.
    struct TParallels {
        std::uint32_t Eax, Ebx;
    };
    std::function<std::optional<TParallels>()> Parallels;
    // The image names of the running processes.
    std::function<std::vector<std::u16string>()> ProcessNames;
    std::function<bool()> SandboxieLoaded;
    std::function<std::u16string()> ProductId;
    // CPUID leaf 1, ECX.
    std::function<std::optional<std::uint32_t>()> CpuidEcx;
};

// The first name the detectors give in order, empty when none does (and
// at once while a debugger is attached or the guard is missing).
std::u16string DetectVirtualMachine(const TVirtualMachineProbes& probes);

std::u16string VMwareName(std::uint32_t productType);
// "Parallels <n>" or "Parallels"; empty when the answer is no Parallels one.
std::u16string ParallelsName(std::uint32_t eax, std::uint32_t ebx);
// The sandbox a ProductId value names, empty for any other.
std::u16string SandboxOfProductId(std::u16string_view productId);

// The product identifiers that name the three analysis sandboxes.
inline constexpr std::u16string_view kJoeBoxProductId = u"55274-640-2673064-23950";
inline constexpr std::u16string_view kCWSandboxProductId = u"76487-644-3177037-23510";
inline constexpr std::u16string_view kAnubisProductId = u"76487-337-8429955-22614";

}  // namespace tolvane::errorreport
