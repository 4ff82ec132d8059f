/*
 * Holds one process-wide pointer to the installed environment and hands out an object with neutral
 * answers while that pointer is null. The pointer is not owned: an installed environment must stay
 * alive until it has been replaced and no caller still uses a reference to it.
 */
#include "EClassesEnvironment.h"

#include <atomic>

namespace tolvane::errorreport {

namespace {

class TEmptyEnvironment final : public IOptionsEnvironment {
public:
    std::u16string RegisteredCompany() override { return {}; }
    std::u16string RegisteredOwner() override { return {}; }
    std::u16string ComputerName() override { return {}; }
    std::u16string LoggedOnUserName() override { return {}; }
    std::u16string StoredUserEMail() override { return {}; }
    TKeptPassword StoredPassword(std::u16string_view) override { return {}; }
    std::u16string GetVariable(std::u16string_view) override { return {}; }
    std::u16string AppDataFolder() override { return {}; }
    std::u16string ThisModuleFileName() override { return {}; }
    bool RunsInsideIDE() override { return false; }
    std::uintptr_t ModuleHandleOf(std::u16string_view) override { return 0; }
    // This answer is zeros in the digit form of a time stamp, not an empty text.
    std::u16string NowStamp() override { return u"00000000000000"; }
    void ForceDirectories(std::u16string_view) override {}
    bool EnsureAccessibleFileName(std::u16string&, bool, bool) override { return true; }
};

TEmptyEnvironment gEmpty;
std::atomic<IOptionsEnvironment*> gEnvironment{nullptr};

}  // namespace

IOptionsEnvironment& OptionsEnvironment() noexcept {
    IOptionsEnvironment* e = gEnvironment.load();
    return e ? *e : gEmpty;
}

void SetOptionsEnvironment(IOptionsEnvironment* environment) noexcept { gEnvironment.store(environment); }

}  // namespace tolvane::errorreport
