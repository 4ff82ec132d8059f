// The virtual-machine probes on Windows: Wine's own exports of ntdll, the
// VMware and Parallels port reads, the Virtual PC instruction and CPUID,
// each run inside the low-level guard so that the fault a real machine
// answers with counts as "no"; a guest-tools process, Sandboxie's library
// and the sandbox product ids.
#include <windows.h>

#include "EConfigWin.h"
#include "EDLLs.h"
#include "EEncoding.h"
#include "ELowLevelGuard.h"
#include "ELowLevelModules.h"
#include "ELowLevelStack.h"
#include "ESysInfo.h"
#include "ESysInfoBind.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// What a probe hands back through the guard's single data pointer. The probes write it after their
// instruction has run, so a fault leaves the values the caller put in.
struct TRegisters {
    std::uint32_t Eax = 0, Ebx = 0, Ecx = 0;
};

void VMwareProbe(void* data) noexcept {
    auto& r = *static_cast<TRegisters*>(data);
    // EBX goes in as 0 and the caller looks for the EAX constant in it, so a port read that
    // changes nothing doesn't count as a hit.
    std::uint32_t eax = 0x564D5868, ebx = 0, ecx = 10;
    asm volatile("inl %%dx, %%eax" : "+a"(eax), "+b"(ebx), "+c"(ecx) : "d"(0x5658) : "memory");
    r.Eax = eax, r.Ebx = ebx, r.Ecx = ecx;
}

void VirtualPCProbe(void* data) noexcept {
    auto& r = *static_cast<TRegisters*>(data);
    std::uint32_t eax = 1, ebx = 0;
    asm volatile(".byte 0x0F, 0x3F, 0x07, 0x0B" : "+a"(eax), "+b"(ebx) : : "memory");
    r.Eax = eax, r.Ebx = ebx;
}

void ParallelsProbe(void* data) noexcept {
    auto& r = *static_cast<TRegisters*>(data);
    std::uint32_t eax = 0x13, ebx = 0x3141;
    asm volatile("inl %%dx, %%eax" : "+a"(eax), "+b"(ebx) : "S"(1), "d"(0xE4) : "memory");
    r.Eax = eax, r.Ebx = ebx;
}

void CpuidProbe(void* data) noexcept {
    auto& r = *static_cast<TRegisters*>(data);
    // Leaf 1 is asked for. EDX is named as an output although it is dropped, because CPUID
    // overwrites it and the compiler has to know.
    std::uint32_t eax = 1, ebx = 0, ecx = 0, edx = 0;
    asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
    r.Eax = eax, r.Ebx = ebx, r.Ecx = ecx;
}

struct TWineCalls {
    using TText = const char*(CDECL*)();
    TText Version = nullptr, BuildId = nullptr;
    const char* VersionText = nullptr;
    const char* BuildText = nullptr;
};

void WineProbe(void* data) noexcept {
    auto& w = *static_cast<TWineCalls*>(data);
    // Each text is stored as soon as its routine returns, so a fault in BuildId still leaves
    // VersionText usable.
    if (w.Version) w.VersionText = w.Version();
    if (w.BuildId) w.BuildText = w.BuildId();
}

// A NUL-terminated text of at most 256 bytes read through the guard.
std::u16string GuardedText(const char* text) {
    if (!text) return {};
    // Reading byte by byte finds the end of a text that stops just before unreadable memory: "6.0"
    // is copied with n = 3 and nothing past its zero is touched. The extra byte holds the
    // terminator of a full 256.
    char buffer[257] = {};
    std::size_t n = 0;
    while (n < 256 && GuardedCopy(text + n, buffer + n, 1) && buffer[n]) ++n;
    buffer[n] = 0;
    return AnsiToText(std::string_view(buffer, n));
}

std::u16string WineName() {
    HMODULE ntdll = LoaderLoadLibrary(L"ntdll.dll", 0);
    if (reinterpret_cast<std::uintptr_t>(ntdll) <= 32) return {};
    TWineCalls w;
    w.Version = BoundProc<TWineCalls::TText>(ntdll, "wine_get_version");
    w.BuildId = BoundProc<TWineCalls::TText>(ntdll, "wine_get_build_id");
    const bool unixName = LoaderProcAddress(ntdll, "wine_nt_to_unix_file_name") != nullptr;
    std::u16string name;
    // One of the three exports is enough for the name. With a version of 6.0 and a build id of
    // wine-6.0 the result is "Wine 6.0 (wine-6.0)".
    if (w.Version || w.BuildId || unixName) {
        name = u"Wine";
        GuardedCall(WineProbe, &w);  // a fault keeps what was built so far
        if (w.Version && w.VersionText) name += u" " + GuardedText(w.VersionText);
        if (w.BuildId && w.BuildText) name += u" (" + GuardedText(w.BuildText) + u")";
    }
    // Freed last, because the routines and the texts they return may live inside the library;
    // GuardedText has copied the texts by now.
    LoaderFreeLibrary(ntdll);
    return name;
}

}  // namespace

// Only fills the table: no probe runs until its callback is called. The lambdas capture nothing,
// so the table may outlive this call.
TVirtualMachineProbes Win32VirtualMachineProbes() {
    TVirtualMachineProbes p;
    p.DebuggerAttached = [] { return DebuggerAttached(); };
    p.FaultGuardInstalled = [] { return IsGuardInstalled(); };
    p.Wine = [] { return WineName(); };
    p.VMwareProductType = []() -> std::optional<std::uint32_t> {
        TRegisters r;
        if (GuardedCall(VMwareProbe, &r) && r.Ebx == 0x564D5868) return r.Ecx;
        return std::nullopt;
    };
    p.VirtualPC = [] {
        for (int attempt = 0; attempt < 2; ++attempt) {
            TRegisters r;
            // Starting from 1 means that a hit needs the probe to finish and store a 0; registers
            // left untouched can't pass the test.
            r.Ebx = 1;
            if (GuardedCall(VirtualPCProbe, &r) && r.Ebx == 0) return true;
        }
        return false;
    };
    p.Parallels = []() -> std::optional<TVirtualMachineProbes::TParallels> {
        TRegisters r;
        if (!GuardedCall(ParallelsProbe, &r)) return std::nullopt;
        return TVirtualMachineProbes::TParallels{r.Eax, r.Ebx};
    };
    p.ProcessNames = [] {
        std::vector<std::u16string> names;
        auto list = CreateObject<TEmberProcessesList>();
        list->Refresh();
        for (std::int32_t i = 0; i < list->Count(); ++i) names.push_back(list->Item(i)->Name);
        return names;
    };
    // Read from the module list: another thread may keep the loader lock.
    p.SandboxieLoaded = [] { return ProcessModuleHandle(u"SbieDll.dll") != nullptr; };
    p.ProductId = [] {
        return ReadRegistryValue(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows\\CurrentVersion", u"ProductId", u"");
    };
    p.CpuidEcx = []() -> std::optional<std::uint32_t> {
        TRegisters r;
        // An empty result keeps a failed call apart from an ECX that really is 0.
        if (!GuardedCall(CpuidProbe, &r)) return std::nullopt;
        return r.Ecx;
    };
    return p;
}

std::u16string GetVirtualMachineName() { return DetectVirtualMachine(Win32VirtualMachineProbes()); }

}  // namespace tolvane::errorreport
