// The calling thread's frames from the unwind tables (see the header).
#include "ELowLevelUnwind.h"

#include <windows.h>

#include <algorithm>

#include "ELowLevelModules.h"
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

}  // namespace

const void* FunctionEntryOf(std::uintptr_t address, std::uintptr_t& imageBase) noexcept {
    DWORD64 base = 0;
    const void* entry = LookupFunctionEntry(OwnFunctionTable(), address, base);
    imageBase = static_cast<std::uintptr_t>(base);
    return entry;
}

__attribute__((noinline)) void WalkUnwoundFrames(TUnwoundFrameVisit visit, void* data) noexcept {
    const void* limit = nullptr;
    const void* base = nullptr;
    CurrentStackBounds(limit, base);
    const TOwnFunctionTable own = OwnFunctionTable();
    const auto low = reinterpret_cast<DWORD64>(limit);
    const auto high = reinterpret_cast<DWORD64>(base);
    CONTEXT context;
    RtlCaptureContext(&context);  // this routine, just after the call
    for (;;) {
        const DWORD64 stack = context.Rsp;
        DWORD64 imageBase = 0;
        if (PRUNTIME_FUNCTION function = LookupFunctionEntry(own, context.Rip, imageBase)) {
            void* handlerData = nullptr;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, imageBase, context.Rip, function, &context, &handlerData, &establisher,
                             nullptr);
        } else {  // a leaf routine: its return address is on top
            if (context.Rsp < low || context.Rsp + 8 > high) return;
            context.Rip = *reinterpret_cast<const DWORD64*>(context.Rsp);
            context.Rsp += 8;
        }
        if (context.Rip == 0 || context.Rsp <= stack || context.Rsp < low || context.Rsp > high) return;
        if (!visit(data, std::uintptr_t(context.Rsp - 8), std::uintptr_t(context.Rip))) return;
    }
}
#endif

}  // namespace tolvane::errorreport
