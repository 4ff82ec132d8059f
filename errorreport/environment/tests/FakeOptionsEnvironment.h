// A fixed system for the options tests: known names, folders and time, and
// a record of the folders the options asked to create.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "EClassesEnvironment.h"

namespace tolvane::errorreport {

// Answers the options code's questions about the system from plain fields that a test can change
// beforehand. Constructing it installs it as the current environment and destroying it removes it
// again, so it must outlive the options code that uses it, and a second instance would replace the
// first. Requests for passwords and folders are recorded for later checks.
class TFakeOptionsEnvironment final : public IOptionsEnvironment {
public:
    TFakeOptionsEnvironment() { SetOptionsEnvironment(this); }
    ~TFakeOptionsEnvironment() override { SetOptionsEnvironment(nullptr); }

    std::u16string Company = u"Fake Company";
    std::u16string Owner = u"Fake Owner";
    std::u16string Computer = u"FAKEPC";
    std::u16string User = u"fakeuser";
    std::u16string EMail = u"user@example.org";
    std::u16string AppData = u"C:\\Users\\fake\\AppData\\Roaming\\";
    std::u16string ThisModule = u"C:\\Program Files\\Midlark\\Midlark.exe";
    bool InsideIDE = false;
    std::vector<std::u16string> Created;
    std::map<std::u16string, std::u16string> Passwords;  // kept passwords by option
    std::set<std::u16string> Unreadable;                 // options whose kept value cannot be read
    std::vector<std::u16string> PasswordsAsked;

    std::u16string RegisteredCompany() override { return Company; }
    std::u16string RegisteredOwner() override { return Owner; }
    std::u16string ComputerName() override { return Computer; }
    std::u16string LoggedOnUserName() override { return User; }
    std::u16string StoredUserEMail() override { return EMail; }
    // The request is recorded before any decision, so failed lookups show up too. Unreadable wins
    // over Passwords; an option in neither gives empty text with the flag false.
    TKeptPassword StoredPassword(std::u16string_view option) override {
        PasswordsAsked.emplace_back(option);
        if (Unreadable.contains(std::u16string(option))) return {{}, true};
        const auto found = Passwords.find(std::u16string(option));
        return {found == Passwords.end() ? std::u16string() : found->second, false};
    }
    std::u16string GetVariable(std::u16string_view name) override {
        // The variable's value lacks the trailing backslash that AppDataFolder returns.
        if (name == u"AppData") return AppData.substr(0, AppData.size() - 1);
        if (name == u"_ThisModuleName") return u"Midlark.exe";
        return {};
    }
    std::u16string AppDataFolder() override { return AppData; }
    std::u16string ThisModuleFileName() override { return ThisModule; }
    bool RunsInsideIDE() override { return InsideIDE; }
    std::uintptr_t ModuleHandleOf(std::u16string_view name) override {
        // Must match the file name at the end of ThisModule; other names give 0.
        return name == u"Midlark.exe" ? 0x400000 : 0;
    }
    std::u16string NowStamp() override { return u"20261212213000"; }
    // Only notes the folder, repeats included; nothing is created on disk.
    void ForceDirectories(std::u16string_view folder) override { Created.emplace_back(folder); }
    bool EnsureAccessibleFileName(std::u16string&, bool, bool) override { return true; }
};

}  // namespace tolvane::errorreport
