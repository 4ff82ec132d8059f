// The calling thread's frames from the unwind tables (see the header).
#include "ELowLevelUnwind.h"

#include <windows.h>

#include <algorithm>

#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "ELowLevelStack.h"

namespace tolvane::errorreport {

#if defined(__x86_64__)
namespace {

// The exception directory of the module that holds this code: its entries
// are sorted by start address (the system's own look-up searches them the
// same way).
struct TOwnFunctionTable {
    DWORD64 Base = 0;
    DWORD64 End = 0;
    const RUNTIME_FUNCTION* First = nullptr;
    const RUNTIME_FUNCTION* Last = nullptr;
};

TOwnFunctionTable OwnFunctionTable() noexcept {
    TOwnFunctionTable table;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(ThisModuleHandle());
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) return table;
    const auto base = reinterpret_cast<DWORD64>(dos);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + static_cast<DWORD>(dos->e_lfanew));
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXCEPTION)
        return table;
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    if (directory.VirtualAddress == 0 || directory.Size < sizeof(RUNTIME_FUNCTION)) return table;
    table.Base = base;
    table.End = base + nt->OptionalHeader.SizeOfImage;
    table.First = reinterpret_cast<const RUNTIME_FUNCTION*>(base + directory.VirtualAddress);
    table.Last = table.First + directory.Size / sizeof(RUNTIME_FUNCTION);
    return table;
}

PRUNTIME_FUNCTION LookupFunctionEntry(const TOwnFunctionTable& own, DWORD64 pc, DWORD64& imageBase) noexcept {
    if (pc < own.Base || pc >= own.End) return RtlLookupFunctionEntry(pc, &imageBase, nullptr);
    imageBase = own.Base;
    const auto rva = static_cast<DWORD>(pc - own.Base);
    const RUNTIME_FUNCTION* after = std::upper_bound(
        own.First, own.Last, rva, [](DWORD value, const RUNTIME_FUNCTION& f) { return value < f.BeginAddress; });
    if (after == own.First) return nullptr;
    const RUNTIME_FUNCTION* function = after - 1;
    if (rva >= function->EndAddress) return nullptr;
    // An entry that only points to another (its unwind data's low bit set).
    if (function->UnwindData & 1)
        return reinterpret_cast<PRUNTIME_FUNCTION>(own.Base + (function->UnwindData & ~DWORD{1}));
    return const_cast<PRUNTIME_FUNCTION>(function);
}

// The frame register a function's unwind data names must point into the
// stack once its prologue has set it. Where it does not, the register holds
// what a routine further in left there: a walk that went on from a return
// address found by scanning knows no saved register, and a routine between
// that does not save the frame register passes it on unchanged. It is then
// taken as the prologue set it, from the stack pointer (the routine's own
// frame, without a run-time allocation); it is refused where the entry
// cannot be read or the value so taken lies outside the stack.
bool SoundFrameRegister(TUnwindRegisters& regs, DWORD64 imageBase, const RUNTIME_FUNCTION& function,
                        std::uint64_t high) noexcept {
    const auto* info = reinterpret_cast<const std::uint8_t*>(imageBase + function.UnwindData);
    if (!IsReadableMemory(info, 4)) return false;
    const unsigned reg = info[3] & 0x0F;
    if (reg == 0 || regs.Rip - (imageBase + function.BeginAddress) < info[1]) return true;
    const std::uint64_t value = regs.Gpr[reg];
    if (value >= regs.Rsp() && value < high) return true;
    const std::uint64_t set = regs.Rsp() + 16 * std::uint64_t(info[3] >> 4);
    if (set >= high) return false;
    regs.Gpr[reg] = set;
    return true;
}

}  // namespace

const void* FunctionEntryOf(std::uintptr_t address, std::uintptr_t& imageBase) noexcept {
    DWORD64 base = 0;
    const void* entry = LookupFunctionEntry(OwnFunctionTable(), address, base);
    imageBase = static_cast<std::uintptr_t>(base);
    return entry;
}

TUnwindRegisters UnwindRegistersOf(const CONTEXT& context) noexcept {
    TUnwindRegisters regs;
    const DWORD64* gpr = &context.Rax;  // RAX to R15 in the machine's numbering
    for (int i = 0; i < 16; ++i) regs.Gpr[i] = gpr[i];
    regs.Rip = context.Rip;
    return regs;
}

void StoreUnwindRegisters(const TUnwindRegisters& regs, CONTEXT& context) noexcept {
    DWORD64* gpr = &context.Rax;
    for (int i = 0; i < 16; ++i) gpr[i] = regs.Gpr[i];
    context.Rip = regs.Rip;
}

TProcessUnwindTables::TProcessUnwindTables(bool checkFrameRegister) noexcept
    : checkFrameRegister_(checkFrameRegister), scratch_{} {}

TTableUnwind TProcessUnwindTables::Unwind(TUnwindRegisters& regs, std::uint64_t high) const noexcept {
    std::uintptr_t base = 0;
    const auto* function = static_cast<const RUNTIME_FUNCTION*>(FunctionEntryOf(regs.Rip, base));
    if (!function) return TTableUnwind::NoEntry;
    const auto imageBase = static_cast<DWORD64>(base);
    TUnwindRegisters from = regs;
    if (checkFrameRegister_ && !SoundFrameRegister(from, imageBase, *function, high)) return TTableUnwind::Refused;
    StoreUnwindRegisters(from, scratch_);
    void* handlerData = nullptr;
    DWORD64 establisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, regs.Rip, const_cast<PRUNTIME_FUNCTION>(function), &scratch_,
                     &handlerData, &establisher, nullptr);
    regs = UnwindRegistersOf(scratch_);
    return TTableUnwind::Unwound;
}

__attribute__((noinline)) void WalkUnwoundFrames(TUnwoundFrameVisit visit, void* data) noexcept {
    const void* limit = nullptr;
    const void* base = nullptr;
    CurrentStackBounds(limit, base);
    const auto low = reinterpret_cast<std::uint64_t>(limit);
    const auto high = reinterpret_cast<std::uint64_t>(base);
    const TProcessUnwindTables tables(false);
    const TProcessMemoryReader memory;
    CONTEXT context;
    RtlCaptureContext(&context);  // this routine, just after the call
    TUnwindRegisters regs = UnwindRegistersOf(context);
    for (;;) {
        if (UnwindFrameStep(memory, tables, regs, low, high) == TFrameStep::Impossible || regs.Rip == 0) return;
        if (!visit(data, std::uintptr_t(regs.Rsp() - 8), std::uintptr_t(regs.Rip))) return;
    }
}
#endif

}  // namespace tolvane::errorreport
