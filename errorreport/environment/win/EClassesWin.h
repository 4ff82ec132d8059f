// The Win32 side of the module options and the module-memory stream (unit
// EClasses): the options' system questions (registered owner and
// organisation, computer and user names, folders, variables, accessible file
// names) answered by the system-information unit (ESysInfo.h), and the
// stream over the own process's module memory. Installed by whoever makes
// the first options object of a process (the start-up of the facility).
#pragma once

#include <windows.h>

#include <memory>

#include "EClassesEnvironment.h"
#include "EClassesModuleStream.h"

namespace tolvane::errorreport {

// The section of the user's configuration store that keeps the passwords of
// secret options, one value per option named after its property
// ("ZipPassword").
inline constexpr std::u16string_view kPasswordsSection = u"Passwords";

class TWin32OptionsEnvironment final : public IOptionsEnvironment {
public:
    std::u16string RegisteredCompany() override;
    std::u16string RegisteredOwner() override;
    std::u16string ComputerName() override;
    std::u16string LoggedOnUserName() override;
    std::u16string StoredUserEMail() override;
    TKeptPassword StoredPassword(std::u16string_view option) override;
    std::u16string GetVariable(std::u16string_view name) override;
    std::u16string AppDataFolder() override;
    std::u16string ThisModuleFileName() override;
    bool RunsInsideIDE() override;
    std::uintptr_t ModuleHandleOf(std::u16string_view name) override;
    std::u16string NowStamp() override;
    void ForceDirectories(std::u16string_view folder) override;
    bool EnsureAccessibleFileName(std::u16string& fileName, bool aSubFolder, bool aRead) override;
};

// Makes the Win32 binding the environment of the options objects.
void InstallWin32OptionsEnvironment();

// A stream over the own process's memory at HModule (see THModuleStream):
// ASize 0 takes the size of the module's file.
std::unique_ptr<THModuleStream> OpenModuleStream(HMODULE hModule, std::int32_t aSize);

}  // namespace tolvane::errorreport
