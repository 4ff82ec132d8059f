// Code hooking (see the header). The planner (core/EHookPlan.h) decides
// what to write and the import walk (core/EHookImports.h) where; this file
// reads the process, gets trampoline memory, applies the writes and keeps
// the two hook lists, all under the global critical section.
#include "EHook.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

#include "EEncoding.h"
#include "EHookImports.h"
#include "EHookPlan.h"
#include "ELowLevel.h"
#include "ELowLevelClasses.h"
#include "EPChars.h"
#include "TObject.h"

namespace tolvane::errorreport {
namespace {

constexpr bool kIs64 = sizeof(void*) == 8;

std::uintptr_t Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
void* Pointer(std::uintptr_t a) { return reinterpret_cast<void*>(a); }

// An entry hook.
struct THookedProcedure {
    void* Procedure = nullptr;        // the patched entry
    void* Handler = nullptr;          // what callers reach now
    void* Trampoline = nullptr;       // runs the routine's own code
    void* TrampolineBlock = nullptr;  // memory holding the trampoline (nil for a hot patch); never freed
    int TrampolineSize = -1;          // -1 for a hot patch
    std::uint8_t* SavedCode = nullptr;  // the overwritten bytes (nil for a hot patch)
    int SavedSize = -1;                 // -1 for a hot patch
    THookKind Kind = THookKind::Trampoline;
};

// An import-slot hook.
struct THookedDLLProcedure {
    HMODULE HookModule = nullptr;  // whose import table was patched
    std::u16string ExportModule;   // the library exporting the routine
    void* OriginalProc = nullptr;  // what the slot held
    void* Handler = nullptr;       // what it holds now
};

// Frees trampoline memory that no entry has jumped to yet.
void FreeUnusedTrampoline(void* block) noexcept {
    if (block != nullptr) VirtualFree(block, 0, MEM_RELEASE);
}

// Trampolines of removed hooks. A thread can still be inside one long after
// its hook has gone (a handler that waits before calling the routine through
// it, a caller stopped between the entry's jump and the relay), so none is
// ever freed or written again: it stays executable and unchanged for the
// life of the process. Hooking the same entry again takes one back when it
// holds exactly the trampoline that would be written. Past the table's size
// a removed trampoline is simply left in place. Under the global lock.
struct TKeptTrampoline {
    std::uintptr_t Entry;
    void* Trampoline;
    void* Block;
    int Size;
};
constexpr int kKeptTrampolineCount = 64;
constinit std::array<TKeptTrampoline, kKeptTrampolineCount> gKeptTrampolines{};
constinit int gKeptTrampolineCount = 0;

void KeepTrampoline(std::uintptr_t entry, void* trampoline, void* block, int size) noexcept {
    if (gKeptTrampolineCount < kKeptTrampolineCount) {
        gKeptTrampolines[std::size_t(gKeptTrampolineCount++)] = {entry, trampoline, block, size};
    }
}

// The list of entry hooks; it owns its records.
class THookedProcedures final : public TListLowLevel {
public:
    ~THookedProcedures() override { Clear(); }
    THookedProcedure* Item(std::int32_t index) const { return static_cast<THookedProcedure*>(Get(index)); }

protected:
    void Notify(void* ptr, TListNotification action) override {
        if (action != lnDeleted) return;
        auto* record = static_cast<THookedProcedure*>(ptr);
        delete[] record->SavedCode;
        delete record;
    }
};

// The list of import-slot hooks; it owns its records.
class THookedDLLProcedures final : public TListLowLevel {
public:
    ~THookedDLLProcedures() override { Clear(); }
    THookedDLLProcedure* Item(std::int32_t index) const { return static_cast<THookedDLLProcedure*>(Get(index)); }

protected:
    void Notify(void* ptr, TListNotification action) override {
        if (action == lnDeleted) delete static_cast<THookedDLLProcedure*>(ptr);
    }
};

// Both lists live from "EHook.Init" to "EHook.Done", read and changed under
// the global critical section.
THookedProcedures* gHookedProcedures = nullptr;
THookedDLLProcedures* gHookedDLLProcedures = nullptr;

// Writes Count bytes over code at Dest. When they lie in one 64-byte cache
// line, with one interlocked store of an 8-byte word around them inside that
// line (the aligned word when it holds them all): a thread running the code
// sees the old bytes or the new ones, never a mix. Bytes across a line go
// through WriteCodeBytes. Last error 0 on success.
bool WriteCodeInOneStore(void* dest, const void* source, std::size_t count) noexcept {
    constexpr std::uintptr_t kLine = 64;
    const std::uintptr_t at = Address(dest);
    const std::uintptr_t line = at & ~(kLine - 1);
    if (count == 0 || count > 8 || at + count > line + kLine) return WriteCodeBytes(dest, source, count);
    std::uintptr_t word = at & ~std::uintptr_t(7);
    if (at + count > word + 8) word = at + count - 8;  // still inside the line, past the aligned word
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(dest, &info, sizeof info) == 0 || info.State != MEM_COMMIT) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DWORD previous = 0;
    if (!VirtualProtect(Pointer(word), 8, PAGE_EXECUTE_READWRITE, &previous)) return false;
    auto* target = static_cast<volatile LONG64*>(Pointer(word));
    LONG64 current = *target;
    for (;;) {
        LONG64 replaced = current;
        std::memcpy(reinterpret_cast<std::uint8_t*>(&replaced) + (at - word), source, count);
        const LONG64 seen = InterlockedCompareExchange64(target, replaced, current);
        if (seen == current) break;
        current = seen;
    }
    DWORD ignored = 0;
    VirtualProtect(Pointer(word), 8, previous, &ignored);
    FlushInstructionCache(GetCurrentProcess(), Pointer(word), 8);
    SetLastError(ERROR_SUCCESS);
    return true;
}

// What the examination of an entry found.
struct TEntry {
    THookShape Shape;
    std::array<std::uint8_t, kHookExamineSize> Code{};
    std::size_t CodeSize = 0;
    std::array<std::uint8_t, 5> Before{};
    bool BeforeRead = false;
};

// Reads the entry's bytes and decides the kind of hook. Execute-only code
// is made readable for the examination and put back; readable code keeps
// its protection (write access is never taken away). False when the code
// cannot be read.
bool ExamineEntry(std::uintptr_t entry, TEntry& out) noexcept {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(Pointer(entry), &info, sizeof info) == 0 || info.State != MEM_COMMIT) return false;
    const DWORD protect = info.Protect & 0xFF;
    DWORD previous = 0;
    const bool madeReadable = protect == PAGE_EXECUTE;
    if (madeReadable && !VirtualProtect(Pointer(entry), kHookExamineSize, PAGE_EXECUTE_READ, &previous)) return false;
    const TProcessMemoryReader memory;
    if (memory.IsExecutable(entry, 2)) {
        out.CodeSize = memory.ReadUpTo(entry, out.Code);
        out.BeforeRead = memory.Read(entry - 5, out.Before.data(), out.Before.size());
    }
    if (madeReadable) {
        DWORD ignored = 0;
        VirtualProtect(Pointer(entry), kHookExamineSize, previous, &ignored);
    }
    if (out.CodeSize < 2) return true;  // Shape stays Refused
    out.Shape = ExamineHookEntry({out.Code.data(), out.CodeSize},
                                 out.BeforeRead ? std::span<const std::uint8_t>(out.Before)
                                                : std::span<const std::uint8_t>(),
                                 kIs64);
    return true;
}

// 64-bit trampolines must lie within 2 GB of the entry: the first free
// 64 KB-aligned place found outward from it (alternately below and above).
void* AllocateNear(std::uintptr_t entry, std::size_t size) noexcept {
    constexpr std::uintptr_t kStep = 0x10000;
    constexpr std::uintptr_t kReach = 0x7FF00000;  // leaves room for the trampoline's own size
    SYSTEM_INFO system{};
    GetSystemInfo(&system);
    const std::uintptr_t lowest = Address(system.lpMinimumApplicationAddress);
    const std::uintptr_t highest = Address(system.lpMaximumApplicationAddress);
    const std::uintptr_t low = entry > lowest + kReach ? entry - kReach : lowest;
    const std::uintptr_t high = entry < highest - kReach ? entry + kReach : highest;
    // The next place to try below Address, or 0 when there is none left.
    const auto below = [&](std::uintptr_t address) -> std::uintptr_t {
        return address >= low + kStep ? address - kStep : 0;
    };
    std::uintptr_t down = entry & ~(kStep - 1);
    std::uintptr_t up = down + kStep;
    while ((down != 0 && down >= low) || up <= high) {
        MEMORY_BASIC_INFORMATION info{};
        if (down != 0 && down >= low) {
            if (VirtualQuery(Pointer(down), &info, sizeof info) != 0 && info.State == MEM_FREE) {
                if (void* p = VirtualAlloc(Pointer(down), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)) return p;
                down = below(down);
            } else {
                // Past the whole allocation holding this place.
                const std::uintptr_t base = info.AllocationBase ? Address(info.AllocationBase) & ~(kStep - 1) : down;
                down = below(base < down ? base : down);
            }
        }
        if (up <= high) {
            if (VirtualQuery(Pointer(up), &info, sizeof info) != 0 && info.State == MEM_FREE) {
                if (void* p = VirtualAlloc(Pointer(up), size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)) return p;
                up += kStep;
            } else {
                const std::uintptr_t end = (Address(info.BaseAddress) + info.RegionSize + kStep - 1) & ~(kStep - 1);
                up = end > up ? end : up + kStep;
            }
        }
    }
    return nullptr;
}

// Trampoline memory of its own, outside the memory manager (a heap block
// would be handed out again, and a leak check would count a kept one):
// 64-bit code near the entry, 32-bit code anywhere.
void* AllocateTrampoline(std::uintptr_t entry, std::size_t size, void*& block) noexcept {
    if constexpr (kIs64) {
        block = AllocateNear(entry, size);
    } else {
        block = VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    }
    return block;
}

THookedProcedure* FindHook(std::uintptr_t p) {
    for (std::int32_t i = 0; i < gHookedProcedures->Count(); ++i) {
        THookedProcedure* record = gHookedProcedures->Item(i);
        const std::uintptr_t entry = Address(record->Procedure);
        if (entry == p || Address(record->Trampoline) == p || Address(record->Handler) == p) return record;
        if (record->Kind == THookKind::HotPatch && (p == entry - 5 || p == entry + 2)) return record;
    }
    return nullptr;
}

// Hot patch: the jump to the handler into the pad first, then EB F9 over
// the entry's 8B FF in one store.
void* HookHotPatch(std::uintptr_t entry, std::uintptr_t handler) {
    std::array<std::uint8_t, 5> jump{};
    PlanRelativeJump(entry - 5, handler, kIs64, jump);
    if (!WriteCodeInOneStore(Pointer(entry - 5), jump.data(), jump.size())) return nullptr;
    static constexpr std::uint8_t kShortJumpBack[2] = {0xEB, 0xF9};
    if (!WriteCodeInOneStore(Pointer(entry), kShortJumpBack, 2)) {
        static constexpr std::uint8_t kPad[5] = {0x90, 0x90, 0x90, 0x90, 0x90};
        const DWORD error = GetLastError();
        WriteCodeInOneStore(Pointer(entry - 5), kPad, 5);
        SetLastError(error);
        return nullptr;
    }
    auto record = std::make_unique<THookedProcedure>();
    record->Procedure = Pointer(entry);
    record->Handler = Pointer(handler);
    record->Trampoline = Pointer(entry + 2);
    record->Kind = THookKind::HotPatch;
    gHookedProcedures->Add(record.release());
    SetLastError(ERROR_SUCCESS);
    return Pointer(entry + 2);
}

// Another module's hot patch in place: our jump replaces its jump in the
// pad, and our trampoline is where its jump went, so its hook stays in the
// chain. The seven bytes from the pad on are kept and put back on removal.
void* HookChained(std::uintptr_t entry, std::uintptr_t handler, const TEntry& examined) {
    const std::uintptr_t previous = std::uintptr_t(HotPatchJumpTarget(examined.Before, entry, kIs64));
    auto saved = std::make_unique<std::uint8_t[]>(7);
    std::memcpy(saved.get(), examined.Before.data(), 5);
    std::memcpy(saved.get() + 5, examined.Code.data(), 2);
    std::array<std::uint8_t, 5> jump{};
    PlanRelativeJump(entry - 5, handler, kIs64, jump);
    if (!WriteCodeInOneStore(Pointer(entry - 5), jump.data(), jump.size())) return nullptr;
    auto record = std::make_unique<THookedProcedure>();
    record->Procedure = Pointer(entry);
    record->Handler = Pointer(handler);
    record->Trampoline = Pointer(previous);
    record->SavedCode = saved.release();
    record->SavedSize = 7;
    record->Kind = THookKind::HotPatchChained;
    gHookedProcedures->Add(record.release());
    SetLastError(ERROR_SUCCESS);
    return Pointer(previous);
}

// A kept trampoline of Entry that holds exactly what would be written for
// Handler, taken out of the table; nil when there is none.
void* TakeKeptTrampoline(std::uintptr_t entry, std::uintptr_t handler, const TEntry& examined, void*& block,
                         TTrampolinePlan& plan) noexcept {
    for (int i = 0; i < gKeptTrampolineCount; ++i) {
        const TKeptTrampoline kept = gKeptTrampolines[std::size_t(i)];
        if (kept.Entry != entry ||
            !PlanTrampoline({examined.Code.data(), examined.CodeSize}, entry, Address(kept.Trampoline), handler,
                            kIs64, plan) ||
            plan.Size != kept.Size || std::memcmp(kept.Trampoline, plan.Bytes.data(), std::size_t(plan.Size)) != 0) {
            continue;
        }
        gKeptTrampolines[std::size_t(i)] = gKeptTrampolines[std::size_t(--gKeptTrampolineCount)];
        block = kept.Block;
        return kept.Trampoline;
    }
    return nullptr;
}

// New trampoline memory written with the plan and made executable; nil with
// the error (nothing is left allocated).
void* MakeTrampoline(std::uintptr_t entry, std::uintptr_t handler, const TEntry& examined, void*& block,
                     TTrampolinePlan& plan) noexcept {
    void* trampoline = AllocateTrampoline(entry, std::size_t(examined.Shape.TrampolineSize), block);
    if (trampoline == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (!PlanTrampoline({examined.Code.data(), examined.CodeSize}, entry, Address(trampoline), handler, kIs64, plan)) {
        FreeUnusedTrampoline(block);
        SetLastError(ERROR_INVALID_FUNCTION);  // a target out of reach
        return nullptr;
    }
    std::memcpy(trampoline, plan.Bytes.data(), std::size_t(plan.Size));
    // Executable before the entry jumps to it: a caller never meets it half made.
    DWORD old = 0;
    if (!VirtualProtect(trampoline, std::size_t(plan.Size), PAGE_EXECUTE_READ, &old)) {
        const DWORD error = GetLastError();
        FreeUnusedTrampoline(block);
        SetLastError(error);
        return nullptr;
    }
    FlushInstructionCache(GetCurrentProcess(), trampoline, std::size_t(plan.Size));
    return trampoline;
}

void* HookWithTrampoline(std::uintptr_t entry, std::uintptr_t handler, const TEntry& examined) {
    void* block = nullptr;
    TTrampolinePlan plan;
    bool kept = true;
    void* trampoline = TakeKeptTrampoline(entry, handler, examined, block, plan);
    if (trampoline == nullptr) {
        kept = false;
        trampoline = MakeTrampoline(entry, handler, examined, block, plan);
        if (trampoline == nullptr) return nullptr;
    }
    auto saved = std::make_unique<std::uint8_t[]>(std::size_t(plan.SavedSize));
    std::memcpy(saved.get(), examined.Code.data(), std::size_t(plan.SavedSize));
    auto record = std::make_unique<THookedProcedure>();
    record->Procedure = Pointer(entry);
    record->Handler = Pointer(handler);
    record->Trampoline = trampoline;
    record->TrampolineBlock = block;
    record->TrampolineSize = plan.Size;
    record->SavedSize = plan.SavedSize;
    record->Kind = THookKind::Trampoline;
    if (!WriteCodeInOneStore(Pointer(entry), plan.EntryJump.data(), plan.EntryJump.size())) {
        // The entry was left as it was; a kept trampoline goes back to the table.
        const DWORD error = GetLastError();
        if (kept) {
            KeepTrampoline(entry, trampoline, block, plan.Size);
        } else {
            FreeUnusedTrampoline(block);
        }
        SetLastError(error);
        return nullptr;
    }
    record->SavedCode = saved.release();
    gHookedProcedures->Add(record.release());
    SetLastError(ERROR_SUCCESS);
    return trampoline;
}

// The routine of the list: a routine is hooked at most once. Nil with
// ERROR_INVALID_FUNCTION when it cannot be hooked, or with the failing
// write's error. Under the global lock.
void* HookProcedure(std::uintptr_t entry, std::uintptr_t handler) {
    for (std::int32_t i = 0; i < gHookedProcedures->Count(); ++i) {
        if (Address(gHookedProcedures->Item(i)->Procedure) == entry) {
            SetLastError(ERROR_SUCCESS);
            return gHookedProcedures->Item(i)->Trampoline;
        }
    }
    TEntry examined;
    if (!ExamineEntry(entry, examined) || examined.Shape.Kind == THookKind::Refused) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    switch (examined.Shape.Kind) {
        case THookKind::HotPatch:
            return HookHotPatch(entry, handler);
        case THookKind::HotPatchChained:
            return HookChained(entry, handler, examined);
        default:
            return HookWithTrampoline(entry, handler, examined);
    }
}

// Puts the entry's bytes back and deletes the record. Under the global lock.
bool UnhookProcedure(std::uintptr_t p) {
    THookedProcedure* record = FindHook(p);
    if (record == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    }
    const std::uintptr_t entry = Address(record->Procedure);
    bool restored = false;
    switch (record->Kind) {
        case THookKind::HotPatch: {
            static constexpr std::uint8_t kPrologue[2] = {0x8B, 0xFF};
            static constexpr std::uint8_t kPad[5] = {0x90, 0x90, 0x90, 0x90, 0x90};
            restored = WriteCodeInOneStore(Pointer(entry), kPrologue, 2) &&
                       WriteCodeInOneStore(Pointer(entry - 5), kPad, 5);
            break;
        }
        case THookKind::HotPatchChained:
            // Only the pad's jump was ours; the short jump stayed as it was.
            restored = WriteCodeInOneStore(Pointer(entry - 5), record->SavedCode, 5);
            break;
        default:
            // Only the first five bytes were overwritten.
            restored = WriteCodeInOneStore(Pointer(entry), record->SavedCode, kHookJumpSize);
            break;
    }
    if (!restored) return false;  // the entry still needs the trampoline: the record stays
    if (record->Kind == THookKind::Trampoline) {
        KeepTrampoline(entry, record->Trampoline, record->TrampolineBlock, record->TrampolineSize);
    }
    gHookedProcedures->Delete(gHookedProcedures->IndexOf(record));
    SetLastError(ERROR_SUCCESS);
    return true;
}

struct TNameMatch {
    std::u16string_view ExportModule;
};

bool SameLibraryName(std::string_view name, const void* context) {
    const auto* match = static_cast<const TNameMatch*>(context);
    return CompareTextLocale(DecodeUTF8OrAnsi(name), match->ExportModule) == 0;
}

// Writes Handler into the first slot of Module's imports from ExportModule
// that holds Procedure; with Unhook False the hook is recorded. Procedure,
// or nil with ERROR_INVALID_FUNCTION (nothing found), ERROR_BAD_FORMAT (no
// headers or imports) or the failing write's error. Under the global lock.
void* HookDLLProcedure(HMODULE module, std::u16string_view exportModule, bool unhook, void* handler,
                       void* procedure) {
    if (procedure == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    const TProcessMemoryReader memory;
    const TNameMatch match{exportModule};
    std::uintptr_t slot = 0;
    switch (FindImportSlotIn(memory, Address(module), Address(procedure), &SameLibraryName, &match, slot)) {
        case TImportSlotSearch::BadFormat:
            SetLastError(ERROR_BAD_FORMAT);
            return nullptr;
        case TImportSlotSearch::NotFound:
            SetLastError(ERROR_INVALID_FUNCTION);
            return nullptr;
        case TImportSlotSearch::Found:
            break;
    }
    if (!WriteCodeInOneStore(Pointer(slot), &handler, sizeof handler)) return nullptr;
    if (!unhook) {
        auto record = std::make_unique<THookedDLLProcedure>();
        record->HookModule = module;
        record->ExportModule = std::u16string(exportModule);
        record->OriginalProc = procedure;
        record->Handler = handler;
        gHookedDLLProcedures->Add(record.release());
    }
    SetLastError(ERROR_SUCCESS);
    return procedure;
}

// Whether Module is still a loaded module's base, asked of the process's
// module list: under the global lock, which comes after the loader lock.
bool IsLoadedModule(HMODULE module) { return !ProcessModuleFileName(module).empty(); }

const wchar_t* Wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

}  // namespace

void* SetProcedureHook(void* procedure, void* handler) noexcept {
    try {
        const void* entry = ResolveImportStub(procedure);
        const void* target = ResolveImportStub(handler);
        if (entry == nullptr || target == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return procedure;
        }
        TGlobalLock lock;
        if (gHookedProcedures == nullptr) {
            SetLastError(ERROR_BAD_ENVIRONMENT);
            return procedure;
        }
        void* trampoline = HookProcedure(Address(entry), Address(target));
        if (trampoline == nullptr) {
            // A routine that cannot be hooked says so; any other failure is a refused hook.
            if (GetLastError() != ERROR_INVALID_FUNCTION) SetLastError(ERROR_GEN_FAILURE);
            return procedure;
        }
        SetLastError(ERROR_SUCCESS);
        return trampoline;
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
        return procedure;
    }
}

bool RemoveProcedureHook(void* p) noexcept {
    try {
        TGlobalLock lock;
        if (gHookedProcedures == nullptr) {
            SetLastError(ERROR_BAD_ENVIRONMENT);
            return false;
        }
        if (p == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        if (UnhookProcedure(Address(p))) return true;
        // The hook could not be removed; the entry still jumps to its handler.
        if (GetLastError() != ERROR_INVALID_FUNCTION) SetLastError(ERROR_GEN_FAILURE);
        return false;
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
}

void* SetMethodHook(const void*, void* method, void* handler) noexcept { return SetProcedureHook(method, handler); }

bool RemoveMethodHook(void* p) noexcept { return RemoveProcedureHook(p); }

void* SetProcedureHookByName(void* procedure, const char16_t* moduleName, const char* procedureName,
                             void* handler) noexcept {
    if (procedure == nullptr && moduleName != nullptr && *moduleName != 0 && procedureName != nullptr &&
        *procedureName != 0) {
        if (HMODULE module = LoaderModuleHandle(Wide(moduleName))) {
            procedure = reinterpret_cast<void*>(LoaderProcAddress(module, procedureName));
        }
    }
    if (handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return procedure;
    }
    if (procedure == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return SetProcedureHook(procedure, handler);
}

void* ProcedureAddressByID(std::uint8_t id) noexcept {
    const TProcedureLookupProc lookup = ProcedureLookupHook.load();
    if (lookup == nullptr) {
        SetLastError(ERROR_BAD_ENVIRONMENT);
        return nullptr;
    }
    try {
        return lookup(id);
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
        return nullptr;
    }
}

void* SetProcedureHookByID(std::uint8_t id, void* handler) noexcept {
    if (ProcedureLookupHook.load() == nullptr) {
        SetLastError(ERROR_BAD_ENVIRONMENT);
        return nullptr;
    }
    void* procedure = ProcedureAddressByID(id);
    if (procedure == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    return SetProcedureHook(procedure, handler);
}

void* SetProcedureHookByIDOrName(std::uint8_t id, const char16_t* moduleName, const char* procedureName,
                                 void* handler) noexcept {
    if (ProcedureLookupHook.load() == nullptr) {
        SetLastError(ERROR_BAD_ENVIRONMENT);
        return nullptr;
    }
    return SetProcedureHookByName(ProcedureAddressByID(id), moduleName, procedureName, handler);
}

bool SetDLLProcedureHook(std::span<const std::u16string> importModules, std::u16string_view exportModule,
                         void*& original, void* handler, const char* procedureName) noexcept {
    original = nullptr;
    try {
        const std::u16string exportName(exportModule);
        HMODULE exporter = LoaderModuleHandle(Wide(exportName.c_str()));
        void* procedure = exporter != nullptr && procedureName != nullptr
                              ? reinterpret_cast<void*>(LoaderProcAddress(exporter, procedureName))
                              : nullptr;
        if (procedure == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        original = procedure;
        if (handler == nullptr) {  // a nil handler in an import slot would crash its callers
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // The importers are looked up before the lock: the look-up takes the
        // loader lock, which comes first.
        std::vector<HMODULE> importers;
        for (const std::u16string& name : importModules)
            if (HMODULE module = LoaderModuleHandle(Wide(name.c_str()))) importers.push_back(module);
        TGlobalLock lock;
        if (gHookedDLLProcedures == nullptr) {
            SetLastError(ERROR_BAD_ENVIRONMENT);
            return false;
        }
        bool hooked = false;
        for (const HMODULE module : importers)
            if (HookDLLProcedure(module, exportModule, false, handler, procedure) != nullptr) hooked = true;
        SetLastError(hooked ? ERROR_SUCCESS : ERROR_INVALID_FUNCTION);
        return hooked;
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
}

bool RemoveDLLProcedureHook(void* p) noexcept {
    try {
        TGlobalLock lock;
        if (gHookedDLLProcedures == nullptr) {
            SetLastError(ERROR_BAD_ENVIRONMENT);
            return false;
        }
        for (std::int32_t i = 0; p != nullptr && i < gHookedDLLProcedures->Count(); ++i) {
            THookedDLLProcedure* record = gHookedDLLProcedures->Item(i);
            if (record->Handler != p && record->OriginalProc != p) continue;
            const bool restored =
                IsLoadedModule(record->HookModule) &&
                HookDLLProcedure(record->HookModule, record->ExportModule, true, record->OriginalProc,
                                 record->Handler) != nullptr;
            gHookedDLLProcedures->Delete(i);
            SetLastError(restored ? ERROR_SUCCESS : ERROR_INVALID_FUNCTION);
            return restored;
        }
        SetLastError(ERROR_INVALID_FUNCTION);
        return false;
    } catch (...) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
}

std::u16string RTLModuleFileName() {
    HMODULE module = nullptr;
    LoaderModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&typeid(TObject)), &module);
    return module != nullptr ? ModuleFileName(module) : std::u16string();
}

std::u16string ThisModuleFileName() { return ModuleFileName(ThisModuleHandle()); }

std::u16string ExtraModuleFileName() { return {}; }

void EHookStart() {
    TGlobalLock lock;
    if (gHookedProcedures == nullptr) gHookedProcedures = new THookedProcedures;
    if (gHookedDLLProcedures == nullptr) gHookedDLLProcedures = new THookedDLLProcedures;
}

void EHookStop() {
    TGlobalLock lock;
    if (gHookedDLLProcedures != nullptr) {
        while (gHookedDLLProcedures->Count() > 0) {
            const std::int32_t count = gHookedDLLProcedures->Count();
            RemoveDLLProcedureHook(gHookedDLLProcedures->Item(count - 1)->Handler);
            if (gHookedDLLProcedures->Count() == count) gHookedDLLProcedures->Delete(count - 1);
        }
        delete std::exchange(gHookedDLLProcedures, nullptr);
    }
    if (gHookedProcedures != nullptr) {
        while (gHookedProcedures->Count() > 0) {
            const std::int32_t count = gHookedProcedures->Count();
            if (!RemoveProcedureHook(gHookedProcedures->Item(count - 1)->Procedure) &&
                gHookedProcedures->Count() == count) {
                // The entry could not be written back and still jumps to its trampoline,
                // which stays where it is.
                gHookedProcedures->Delete(count - 1);
            }
        }
        delete std::exchange(gHookedProcedures, nullptr);
    }
}

}  // namespace tolvane::errorreport
