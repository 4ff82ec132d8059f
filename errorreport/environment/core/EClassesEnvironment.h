// What the module options ask of the system: the defaults of the Override
// options, the variables of option texts, the folders of the output file
// names and the check that a file can be written. The system-information
// unit answers these through the Win32 binding (win/EClassesWin.h); tests
// install a fake. Nothing installed: every answer is empty and every check
// succeeds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ESysInfoVariables.h"

namespace tolvane::errorreport {

// What the user's configuration store keeps for a secret option.
struct TKeptPassword {
    // The password; empty when none is kept (or it cannot be read).
    std::u16string Text;
    // A value is kept that is no password sealed for this user: text in the
    // clear, a damaged or cut blob, another user's. Whoever was to encipher
    // with it must not go on as if no password had been asked for.
    bool Unreadable = false;
};

class IOptionsEnvironment {
public:
    virtual ~IOptionsEnvironment() = default;
    virtual std::u16string RegisteredCompany() = 0;
    virtual std::u16string RegisteredOwner() = 0;
    virtual std::u16string ComputerName() = 0;
    virtual std::u16string LoggedOnUserName() = 0;
    // The e-mail address remembered in the library's configuration store.
    virtual std::u16string StoredUserEMail() = 0;
    // The password kept for a secret option (by its property name) in the
    // user's own configuration store, for options whose value the module's
    // options leave empty: passwords never go into library data or option
    // files.
    virtual TKeptPassword StoredPassword(std::u16string_view option) = 0;
    // The library's default variable resolver (empty when none matches).
    virtual std::u16string GetVariable(std::u16string_view name) = 0;
    // The roaming application-data folder with a trailing delimiter.
    virtual std::u16string AppDataFolder() = 0;
    // The full file name of the module that holds the library.
    virtual std::u16string ThisModuleFileName() = 0;
    virtual bool RunsInsideIDE() = 0;
    // The handle of a loaded module by name, 0 when not loaded.
    virtual std::uintptr_t ModuleHandleOf(std::u16string_view name) = 0;
    // The current local time as "yyyymmddhhnnss".
    virtual std::u16string NowStamp() = 0;
    // Creates the folders of a path (raises what folder creation raises).
    virtual void ForceDirectories(std::u16string_view folder) = 0;
    // Expands the name and, when the file cannot be written (or read, with
    // ARead), moves it into the library's report folder (and a subfolder
    // named after the library's module, with ASubFolder); False when no place
    // works.
    virtual bool EnsureAccessibleFileName(std::u16string& fileName, bool aSubFolder, bool aRead) = 0;
};

// The environment in use (never nil) and its replacement (nil: the empty one).
IOptionsEnvironment& OptionsEnvironment() noexcept;
void SetOptionsEnvironment(IOptionsEnvironment* environment) noexcept;

}  // namespace tolvane::errorreport
