// What a report says about the application itself: its name, description,
// version and compilation date, read from the main module's file.
#include <atomic>
#include <memory>
#include <mutex>

#include "EInfoFormat.h"
#include "EInfoFormatWin.h"
#include "ELastingValue.h"
#include "ELowLevelLockOrder.h"
#include "ELowLevelModules.h"
#include "EMemLeaks.h"
#include "EModules.h"
#include "ESysInfo.h"
#include "ESysInfoTexts.h"
#include "ETools.h"

namespace tolvane::errorreport {

namespace {

// The two kept texts; nil until first asked (and after a release). The
// leak check releases them after the static destructors have run, so they
// must outlive those.
struct TKeptTexts {
    std::unique_ptr<std::u16string> MainDescription;
    std::unique_ptr<std::u16string> ApplicationName;
};
// A leaf of the order of the facility's locks (ELowLevel.h): the texts are
// read without it.
TRankedMutex<TLockRank::Leaf> gTextsLock;
constinit TLastingValue<TKeptTexts> gTexts;
constinit std::atomic<TMemLeaksCheckProc> gPreviousEndCheck{nullptr};

std::u16string MainModuleFile() {
    std::u16string name;
    ModuleFileNameByHandle(MainModuleHandle(), name);
    return name;
}

// Read without the lock (reading takes the module list's lock, and nothing
// is taken under this one); the first text kept is the one every caller gets.
std::u16string Kept(std::unique_ptr<std::u16string>& slot, std::u16string (*read)()) {
    {
        std::lock_guard lock(gTextsLock);
        if (slot) return *slot;
    }
    auto text = std::make_unique<std::u16string>(read());
    std::lock_guard lock(gTextsLock);
    if (!slot) slot = std::move(text);
    return *slot;
}

void ReleaseThenCheck() {
    if (TMemLeaksCheckProc previous = gPreviousEndCheck.exchange(nullptr)) previous();
    ReleaseApplicationTexts();
}

}  // namespace

double GetApplicationCompilationDate() {
    double date = 0;
    return GetModuleCompilationDate(MainModuleHandle(), true, date) ? date : 0;
}

std::u16string GetApplicationVersion() { return GetFileVersionText(MainModuleFile()); }

std::u16string GetMainModuleDescription() {
    return Kept(gTexts.Value.MainDescription, [] {
        std::u16string description, version;
        GetFileVersionInfoText(MainModuleFile(), description, version);
        return TrimmedText(description);
    });
}

std::u16string GetApplicationName() {
    return Kept(gTexts.Value.ApplicationName, [] { return TrimmedText(GetModuleDisplayName(MainModuleFile())); });
}

std::u16string GetModuleDisplayName(std::u16string_view path) {
    std::u16string description, version;
    GetFileVersionInfoText(path, description, version);
    const std::u16string name = ExtractFileName(NormalizeModulePath(path));
    return description.empty() ? name : name + u" - (" + description + u")";
}

std::u16string GetFileVersionText(std::u16string_view fileName) {
    std::u16string description, version;
    GetFileVersionInfoText(fileName, description, version);
    return version;
}

std::u16string GetFileVersionOrZero(std::u16string_view fileName) {
    const std::u16string version = GetFileVersionText(fileName);
    return version.empty() ? u"0.0.0.0" : version;
}

void ReleaseApplicationTexts() noexcept {
    std::lock_guard lock(gTextsLock);
    gTexts.Value.MainDescription.reset();
    gTexts.Value.ApplicationName.reset();
}

void ChainApplicationTextsRelease() noexcept {
    gPreviousEndCheck.store(MemLeaksEndCheckHook.exchange(&ReleaseThenCheck));
}

}  // namespace tolvane::errorreport
