// The calling thread's frames from the unwind tables (see the header).
#include "ELowLevelUnwind.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "ELowLevelStack.h"

namespace tolvane::errorreport {

#if defined(__x86_64__)
namespace {

// The exception directory of the module that holds this code: its entries
// are sorted by start address (the system's own look-up searches them the
// same way).
using TOwnFunctionTable = TProcessUnwindTables::TOwnTable;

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
// cannot be read or the value so taken lies outside the stack. Gpr: RAX to
// R15 in the machine's numbering.
bool SoundFrameRegister(DWORD64* gpr, DWORD64 rip, DWORD64 imageBase, const RUNTIME_FUNCTION& function,
                        std::uint64_t high) noexcept {
    const auto* info = reinterpret_cast<const std::uint8_t*>(imageBase + function.UnwindData);
    if (!IsReadableMemory(info, 4)) return false;
    const unsigned reg = info[3] & 0x0F;
    if (reg == 0 || rip - (imageBase + function.BeginAddress) < info[1]) return true;
    const std::uint64_t value = gpr[reg];
    if (value >= gpr[4] && value < high) return true;
    const std::uint64_t set = gpr[4] + 16 * std::uint64_t(info[3] >> 4);
    if (set >= high) return false;
    gpr[reg] = set;
    return true;
}

}  // namespace

const void* FunctionEntryOf(std::uintptr_t address, std::uintptr_t& imageBase) noexcept {
    DWORD64 base = 0;
    const void* entry = LookupFunctionEntry(OwnFunctionTable(), address, base);
    imageBase = static_cast<std::uintptr_t>(base);
    return entry;
}

// A context keeps RAX to R15 in the machine's numbering and RIP right after
// them, as the walks' registers do: one copy each way.
static_assert(offsetof(CONTEXT, R15) - offsetof(CONTEXT, Rax) == 15 * sizeof(DWORD64) &&
              offsetof(CONTEXT, Rip) == offsetof(CONTEXT, R15) + sizeof(DWORD64));
static_assert(offsetof(TUnwindRegisters, Rip) == sizeof(TUnwindRegisters::Gpr) &&
              sizeof(TUnwindRegisters) == 17 * sizeof(DWORD64) && std::is_trivially_copyable_v<TUnwindRegisters>);

void LoadUnwindRegisters(const CONTEXT& context, TUnwindRegisters& regs) noexcept {
    std::memcpy(static_cast<void*>(&regs), &context.Rax, sizeof regs);
}

TUnwindRegisters UnwindRegistersOf(const CONTEXT& context) noexcept {
    TUnwindRegisters regs;
    LoadUnwindRegisters(context, regs);
    return regs;
}

void StoreUnwindRegisters(const TUnwindRegisters& regs, CONTEXT& context) noexcept {
    std::memcpy(&context.Rax, &regs, sizeof regs);
}

TProcessUnwindTables::TProcessUnwindTables(bool checkFrameRegister) noexcept
    : checkFrameRegister_(checkFrameRegister), own_(OwnFunctionTable()) {
    scratch_.ContextFlags = CONTEXT_FULL;
}

TTableUnwind TProcessUnwindTables::Unwind(TContextRegisters& regs, std::uint64_t high) const noexcept {
    CONTEXT& context = regs.Context;
    DWORD64 imageBase = 0;
    const RUNTIME_FUNCTION* function = LookupFunctionEntry(own_, context.Rip, imageBase);
    if (!function) return TTableUnwind::NoEntry;
    if (checkFrameRegister_ && !SoundFrameRegister(&context.Rax, context.Rip, imageBase, *function, high))
        return TTableUnwind::Refused;
    void* handlerData = nullptr;
    DWORD64 establisher = 0;
    RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, const_cast<PRUNTIME_FUNCTION>(function), &context,
                     &handlerData, &establisher, nullptr);
    return TTableUnwind::Unwound;
}

TTableUnwind TProcessUnwindTables::Unwind(TUnwindRegisters& regs, std::uint64_t high) const noexcept {
    StoreUnwindRegisters(regs, scratch_);
    TContextRegisters context(scratch_);
    const TTableUnwind result = Unwind(context, high);
    if (result == TTableUnwind::Unwound) LoadUnwindRegisters(scratch_, regs);
    return result;
}

// Every tracked allocation walks here, some 25 frames each time: the step,
// the tables' unwinding and the own directory's search are taken into the
// loop (flatten), not called twice more per frame (a tracked allocation paid
// about a tenth more for those calls).
__attribute__((noinline, flatten)) void WalkUnwoundFrames(TUnwoundFrameVisit visit, void* data) noexcept {
    const void* limit = nullptr;
    const void* base = nullptr;
    CurrentStackBounds(limit, base);
    const auto low = reinterpret_cast<std::uint64_t>(limit);
    const auto high = reinterpret_cast<std::uint64_t>(base);
    const TProcessUnwindTables tables(false);
    const TProcessMemoryReader memory;
    CONTEXT context;
    RtlCaptureContext(&context);  // this routine, just after the call
    TContextRegisters regs(context);
    for (;;) {
        if (UnwindFrameStepInPlace(memory, tables, regs, low, high) == TFrameStep::Impossible || regs.Rip == 0)
            return;
        if (!visit(data, std::uintptr_t(regs.Rsp() - 8), std::uintptr_t(regs.Rip))) return;
    }
}
#endif

}  // namespace tolvane::errorreport
