// The option files on Windows (unit EClasses, Win32 part): whole files
// through the file API, the three time stamps through the foundation's file
// times, and the customised-text files through the system's profile
// functions (GetPrivateProfileSectionW keeps the double quotes of values).
// Installed by the library's start-up and by tests.
#pragma once

#include "EClassesOptionFiles.h"

namespace tolvane::errorreport {

class TWin32OptionFiles final : public IOptionFiles {
public:
    bool FileExists(std::u16string_view name) override;
    std::string ReadFile(std::u16string_view name) override;
    void WriteFile(std::u16string_view name, std::string_view bytes) override;
    void RemoveFile(std::u16string_view name) override;
    TOptionFileTimes GetTimes(std::u16string_view name) override;
    void SetTimes(std::u16string_view name, const TOptionFileTimes& times) override;
    std::vector<std::u16string> ReadIniSection(std::u16string_view name, std::u16string_view section) override;
    void WriteIniValue(std::u16string_view name, std::u16string_view section, std::u16string_view key,
                       std::u16string_view value) override;
};

// Makes a process-wide TWin32OptionFiles the option files' access.
void InstallWin32OptionFiles();

}  // namespace tolvane::errorreport
