#include "EDebugInfoWin.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

#include "ECore.h"
#include "EDebugELWin.h"
#include "ELowLevel.h"
#include "EMemLeaks.h"
#include "EModules.h"
#include "EPEImageWin.h"
#include "EReleaseProfile.h"
#include "EAppType.h"
#include "Format.h"
#include "RaisedException.h"
#include "UnDecorateName.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

class TWinDebugInfoHost final : public IDebugInfoHost {
public:
    std::uintptr_t ModuleOfAddress(std::uintptr_t address) override {
        return reinterpret_cast<std::uintptr_t>(FindModuleOfAddress(reinterpret_cast<const void*>(address)));
    }
    bool IsLoadedModule(std::uintptr_t module) override {
        return errorreport::IsLoadedModule(reinterpret_cast<HMODULE>(module));
    }
    std::u16string ModuleFileName(std::uintptr_t module) override {
        std::u16string name;
        ModuleFileNameByHandle(reinterpret_cast<HMODULE>(module), name);
        return name;
    }
    bool ModuleType(std::uintptr_t module, TModuleType& type) override {
        TEmberModulesListEx* list = CurrentModulesList();
        if (!list || module == 0) return false;
        list->Lock();
        const PEmberModuleInfo info = list->ModuleInfoByHandle(module);
        if (info) type = info->ModuleType;
        list->Unlock();
        return info != nullptr;
    }
    // The test host's release locks the debug-information list with a
    // critical section of its own, made on first use and kept for the
    // process (the list is the process's one). In the order of the
    // facility's locks (ELowLevel.h) it comes after the global critical
    // section and before the module list's and the reader/writer lock: a
    // source that loads its module's data under it reads the module list,
    // never the global critical section.
    void Lock() override {
        if (!ReleaseProfile().OwnListLocks) return EnterGlobalLock();
        InitOnceExecuteOnce(&FListLockMade, &MakeListLock, &FListLock, nullptr);
        NoteLockTaking(TLockRank::DebugInfoList);
        EnterCriticalSection(&FListLock);
    }
    void Unlock() override {
        if (!ReleaseProfile().OwnListLocks) return LeaveGlobalLock();
        LeaveCriticalSection(&FListLock);
        NoteLockLeft(TLockRank::DebugInfoList);
    }
    void BeginWrite() override { BeginGlobalWrite(); }
    void EndWrite() override { EndGlobalWrite(); }
    void TagBlock(void* block, const char* description) override { SetBlockInfo(block, description); }

private:
    static BOOL CALLBACK MakeListLock(PINIT_ONCE, PVOID lock, PVOID*) {
        InitializeCriticalSection(static_cast<CRITICAL_SECTION*>(lock));
        return TRUE;
    }

    INIT_ONCE FListLockMade = INIT_ONCE_STATIC_INIT;
    CRITICAL_SECTION FListLock{};
};

// A section of a loaded module read in place; side files read whole.
class TWinJediHost final : public IJediDebugHost {
public:
    bool ModuleSection(std::uintptr_t module, std::u16string_view name, std::span<const std::uint8_t>& bytes) override {
        const TImageSectionHeader* header = ModuleSectionHeader(reinterpret_cast<const void*>(module), name);
        if (!header) return false;
        const std::uint32_t size = std::min(header->SizeOfRawData, header->VirtualSize);
        const std::uintptr_t start = module + header->VirtualAddress;
        if (size != 0 && !IsReadableMemory(reinterpret_cast<const void*>(start), size)) return false;
        bytes = {reinterpret_cast<const std::uint8_t*>(start), size};
        return true;
    }
    bool ReadSideFile(std::u16string_view fileName, std::vector<std::uint8_t>& bytes) override {
        const std::wstring wide(fileName.begin(), fileName.end());
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
        bytes.clear();
        const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return true;
        LARGE_INTEGER size{};
        // Side files beyond 64 MiB are no JCL data this reader takes.
        if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart <= (64 << 20)) {
            bytes.resize(std::size_t(size.QuadPart));
            DWORD read = 0;
            if (!ReadFile(file, bytes.data(), DWORD(bytes.size()), &read, nullptr) || read != bytes.size())
                bytes.clear();
        }
        CloseHandle(file);
        return true;
    }
};

// A source's module file, read without the global critical section (the
// sources read it under the debug-information list's lock, which comes after
// the global one) and without the loader lock, which comes before both.
std::u16string SourceFileName(std::uintptr_t module) {
    return ProcessModuleFileName(reinterpret_cast<HMODULE>(module));
}

TWinDebugInfoHost gHost;
TWinJediHost gJediHost;
constinit std::atomic<TInitDoneErrorProc> gSavedErrorHook{nullptr};
constinit std::atomic<TMemLeaksCheckProc> gPreviousBegin{nullptr};
constinit std::atomic<TMemLeaksCheckProc> gPreviousEnd{nullptr};

// The final leak check begins: a class list in use is an expected leak
// (the units that registered have stopped, but their classes stay listed);
// an empty one goes.
void DebugInfoBeginCheck() {
    if (const TMemLeaksCheckProc previous = gPreviousBegin.exchange(nullptr)) previous();
    TDebugInfoSourceClasses* classes = DebugInfoSourceClasses();
    if (!classes) return;
    if (classes->empty()) {
        FreeDebugInfoSourceClasses();
        return;
    }
    RegisterExpectedLeak(classes);
    RegisterExpectedLeak(classes->data());
}

// The check has ended: both lists go.
void DebugInfoEndCheck() {
    if (const TMemLeaksCheckProc previous = gPreviousEnd.exchange(nullptr)) previous();
    if (TDebugInfoSourceClasses* classes = DebugInfoSourceClasses()) {
        UnregisterExpectedLeak(classes->data());
        UnregisterExpectedLeak(classes);
    }
    FreeDebugInfoSourceClasses();
    FreeDebugInfoList();
}

}  // namespace

void InstallDebugInfoBinding() {
    static const TProcessMemoryReader codeMemory;
    InstallWin32PeImageHost();
    SetDebugInfoHost(&gHost);
    SetJediDebugHost(&gJediHost);
    DebugInfoModuleFileNameHook = &SourceFileName;
    DebugExportsMemory = &codeMemory;
    DebugExportsUnDecorate = &environment::UnDecorateName;
    // Names are undecorated under the debug-information list's lock.
    environment::LookUpUndecorator();
    // The library's own data registers first and loads through the registry,
    // so each module's data is read once.
    RegisterDebugInfoSourceClassFirstHook = [](const TELDebugInfoSourceClass& sourceClass) {
        RegisterDebugInfoSourceClassFirst(&sourceClass);
    };
    DebugELFillLocationHook = &FindLocationInfo;
}

void DebugInfoInitDoneErrorHandler(TUnitProc, std::u16string_view text) {
    if (IsDebuggerPresent()) DebugBreak();
    const TRaisedException* raised = CurrentRaisedException();
    const void* address = raised ? raised->Address : nullptr;
    const std::u16string location = GetLocationInfoStr(reinterpret_cast<std::uintptr_t>(address));
    std::u16string report = raised && raised->Root ? raised->Root->Message() : u"General internal error.";
    report += u"\r\n\r\n";
    report += Format(u"%s (Location: %s)", text, location);
    report += u"\r\n\r\n(report generated by EDebugInfo.DebugInfoInitDoneErrorHandler)\r\n"
              u"Press Ctrl + C to copy report to clipboard";
    FatalLowLevelMessage(report);
    if (RunsInsideIDE()) ExitProcess(31);
    EEmberLogInitDoneFailure failure(Format(u"Critical error at: %p:%p (%s)\r\nError: \"%s\"", address,
                                            reinterpret_cast<const void*>(AddressToCodeOffset(address)), location,
                                            report));
    if (address) failure.RaiseAt(address);
    throw failure;
}

void EDebugInfoInstallHandler() { gSavedErrorHook = InitDoneErrorHook.exchange(&DebugInfoInitDoneErrorHandler); }
void EDebugInfoRestoreHandler() { InitDoneErrorHook = gSavedErrorHook.load(); }

void EDebugInfoStart() {
    InstallDebugInfoBinding();
    gPreviousBegin = MemLeaksBeginCheckHook.exchange(&DebugInfoBeginCheck);
    gPreviousEnd = MemLeaksEndCheckHook.exchange(&DebugInfoEndCheck);
}

void EDebugInfoStop() { FreeDebugInfoList(); }

void EDebugExportsStart() { RegisterDebugInfoSourceClass(&kDebugInfoExportsClass); }
void EDebugJCLStart() { RegisterDebugInfoSourceClass(&kDebugInfoJediClass); }
void EDebugSourceStop() { LibraryShuttingDown = true; }

}  // namespace tolvane::errorreport
