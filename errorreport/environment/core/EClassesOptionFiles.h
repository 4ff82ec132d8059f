// The file access of the option files (unit EClasses): whole-file reads and
// writes, the three time stamps, and the system's INI section reader and
// value writer. The in-memory INI file, the options' file operations and the
// customised-text files go through the installed access so that the same
// code runs on Windows files (win/EClassesOptionFilesWin.h), on real files
// of the build machine (TStdOptionFiles) and on memory files in tests
// (TMemoryOptionFiles). Nothing installed: the standard-library access.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::errorreport {

// A file's creation, last-access and last-write times (FILETIME units where
// the platform has them) and whether they could be read.
struct TOptionFileTimes {
    std::uint64_t Creation = 0;
    std::uint64_t LastAccess = 0;
    std::uint64_t LastWrite = 0;
    bool Success = false;
};

class IOptionFiles {
public:
    virtual ~IOptionFiles() = default;
    virtual bool FileExists(std::u16string_view name) = 0;
    // The whole file; EFOpenError when it cannot be read.
    virtual std::string ReadFile(std::u16string_view name) = 0;
    // Creates or truncates the file; EFCreateError when it cannot be written.
    virtual void WriteFile(std::u16string_view name, std::string_view bytes) = 0;
    virtual void RemoveFile(std::u16string_view name) = 0;
    // Success False when the file cannot be opened.
    virtual TOptionFileTimes GetTimes(std::u16string_view name) = 0;
    virtual void SetTimes(std::u16string_view name, const TOptionFileTimes& times) = 0;
    // The system's INI functions. The section's lines as "name=value" (name
    // and value trimmed, quotes kept), as the system's section reader gives
    // them; empty when the file or section is missing.
    virtual std::vector<std::u16string> ReadIniSection(std::u16string_view name, std::u16string_view section);
    // Sets one key of a section (added at the section's end, the section at
    // the file's end), keeping the file's encoding (ANSI without a mark).
    // An entry that CheckIniEntry refuses is not written.
    virtual void WriteIniValue(std::u16string_view name, std::u16string_view section, std::u16string_view key,
                               std::u16string_view value);
};

// Raises EConvertError for an INI entry that would not read back as one key
// of one section: a line end or NUL anywhere, "]" in the section name, "="
// in the key or a key that starts with "[" or ";" (after its blanks). Every
// writer of single INI values calls it first, so that no value or name adds
// keys or sections.
void CheckIniEntry(std::u16string_view section, std::u16string_view key, std::u16string_view value);

// The access in use (never nil) and its replacement (nil: the standard one).
IOptionFiles& OptionFiles() noexcept;
void SetOptionFiles(IOptionFiles* files) noexcept;

// Files of the build machine through the standard library (names as UTF-8
// paths); only the last-write time is kept.
class TStdOptionFiles : public IOptionFiles {
public:
    bool FileExists(std::u16string_view name) override;
    std::string ReadFile(std::u16string_view name) override;
    void WriteFile(std::u16string_view name, std::string_view bytes) override;
    void RemoveFile(std::u16string_view name) override;
    TOptionFileTimes GetTimes(std::u16string_view name) override;
    void SetTimes(std::u16string_view name, const TOptionFileTimes& times) override;
};

// Files held in memory, by exact name; every write moves a clock forward so
// that a changed time stamp shows.
class TMemoryOptionFiles : public IOptionFiles {
public:
    struct TFile {
        std::string Bytes;
        TOptionFileTimes Times;
        bool ReadOnly = false;
    };
    std::map<std::u16string, TFile, std::less<>> Files;

    bool FileExists(std::u16string_view name) override;
    std::string ReadFile(std::u16string_view name) override;
    void WriteFile(std::u16string_view name, std::string_view bytes) override;
    void RemoveFile(std::u16string_view name) override;
    TOptionFileTimes GetTimes(std::u16string_view name) override;
    void SetTimes(std::u16string_view name, const TOptionFileTimes& times) override;

private:
    std::uint64_t FClock = 0x01D0000000000000;
};

// Installs an access for the length of a scope.
class TOptionFilesScope {
public:
    explicit TOptionFilesScope(IOptionFiles& files) : FPrevious(&OptionFiles()) { SetOptionFiles(&files); }
    ~TOptionFilesScope() { SetOptionFiles(FPrevious); }
    TOptionFilesScope(const TOptionFilesScope&) = delete;
    TOptionFilesScope& operator=(const TOptionFilesScope&) = delete;

private:
    IOptionFiles* FPrevious;
};

}  // namespace tolvane::errorreport
