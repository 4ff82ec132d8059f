/*
 * Decides which virtual machine, emulation layer or sandbox name a report gives.
 * DetectVirtualMachine runs the supplied probes one after another and returns at the first one
 * that yields a name, so later probes are not called. The small name functions turn raw probe
 * answers into text, and an empty text means "go on with the next".
 */
#include "ESysInfoVirtualMachine.h"

#include "Format.h"

namespace tolvane::errorreport {

namespace {

// A probe that is not set answers with the default of its type: false, no value, or an empty text
// or list.
template <class R, class F>
R Ask(const F& probe) {
    return probe ? probe() : R{};
}

bool ContainsVBoxService(const std::vector<std::u16string>& names) {
    for (const std::u16string& name : names) {
        // Works on a lowered copy and searches for a substring, so a full path or another letter
        // case matches too.
        std::u16string lower(name);
        for (char16_t& c : lower)
            if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        if (lower.find(u"vboxservice.exe") != std::u16string::npos) return true;
    }
    return false;
}

}  // namespace

std::u16string VMwareName(std::uint32_t productType) {
    switch (productType) {
        case 1: return u"VMWare Express";
        case 2: return u"VMWare ESX";
        case 3: return u"VMWare GSX";
        case 4: return u"VMWare Workstation";
        default: return u"VMWare";
    }
}

std::u16string ParallelsName(std::uint32_t eax, std::uint32_t ebx) {
    // For eax 0x3141, an ebx of 5 gives "Parallels 5", while 0xFFFFFFFF is -1 as a signed number
    // and gives the plain name.
    if (eax != 0x3141 || ebx == 0x3141 || ebx == 0) return {};
    if (static_cast<std::int32_t>(ebx) > 0) return Format(u"Parallels %d", static_cast<std::int32_t>(ebx));
    return u"Parallels";
}

std::u16string SandboxOfProductId(std::u16string_view productId) {
    if (productId == kJoeBoxProductId) return u"Joe Box";
    if (productId == kCWSandboxProductId) return u"CW Sandbox";
    if (productId == kAnubisProductId) return u"Anubis";
    return {};
}

std::u16string DetectVirtualMachine(const TVirtualMachineProbes& p) {
    // An unset FaultGuardInstalled counts as false and ends the detection, so a caller has to
    // supply it to get any name.
    if (Ask<bool>(p.DebuggerAttached) || !Ask<bool>(p.FaultGuardInstalled)) return {};
    if (std::u16string wine = Ask<std::u16string>(p.Wine); !wine.empty()) return wine;
    // Tests whether a value is present, not whether it is nonzero: a product type of 0 still gives
    // "VMWare".
    if (const auto type = Ask<std::optional<std::uint32_t>>(p.VMwareProductType)) return VMwareName(*type);
    if (Ask<bool>(p.VirtualPC)) return u"VirtualPC";
    if (const auto parallels = Ask<std::optional<TVirtualMachineProbes::TParallels>>(p.Parallels)) {
        std::u16string name = ParallelsName(parallels->Eax, parallels->Ebx);
        // An answer that ParallelsName rejects does not end the search.
        if (!name.empty()) return name;
    }
    if (ContainsVBoxService(Ask<std::vector<std::u16string>>(p.ProcessNames))) return u"VirtualBox";
    if (Ask<bool>(p.SandboxieLoaded)) return u"Sandboxie";
    if (std::u16string sandbox = SandboxOfProductId(Ask<std::u16string>(p.ProductId)); !sandbox.empty())
        return sandbox;
    // Bit 31 of ECX is the general hypervisor-present flag. It names no product, so it comes last;
    // earlier it would hide the specific names.
    if (const auto ecx = Ask<std::optional<std::uint32_t>>(p.CpuidEcx); ecx && (*ecx & 0x80000000u)) return u"Hypervisor";
    return {};
}

}  // namespace tolvane::errorreport
