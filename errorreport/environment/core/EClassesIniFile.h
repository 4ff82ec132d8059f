// The in-memory INI file of the option files (unit EClasses): one INI
// section that may live inside another text file (a project file, a
// configuration file, an XML file) between marker lines is read into memory
// at creation, worked on with the usual INI operations, and merged back into
// the file by UpdateFile without disturbing the rest of the file or its time
// stamps. Values that are not plain text are kept with "%" escapes so that
// the section survives inside files of other formats. The options' file
// operations and the release-6 conversion use it; files go through the
// installed option-file access (EClassesOptionFiles.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "EClassesOptionFiles.h"
#include "ELowLevelClasses.h"

namespace tolvane::errorreport {

class TInMemIniFile : public TObject {
    TOLVANE_CLASS(TInMemIniFile, TObject)

public:
    // Stores the markers and reads the file (or OldFileName when the file
    // holds no section block). Empty markers never match.
    TInMemIniFile(std::u16string_view fileName, std::u16string_view oldFileName, std::u16string_view firstLine,
                  std::u16string_view lastLine, std::u16string_view sectionLine, std::u16string_view xmlLastLine);
    ~TInMemIniFile() override;
    TInMemIniFile(const TInMemIniFile&) = delete;
    TInMemIniFile& operator=(const TInMemIniFile&) = delete;

    const std::u16string& FileName() const noexcept { return FFileName; }
    void Clear();

    // Sections and keys are compared ignoring letter case.
    virtual std::u16string ReadString(std::u16string_view section, std::u16string_view ident,
                                      std::u16string_view byDefault);
    // EConvertError for a key with "=" (it would read back as another key),
    // CR, LF or NUL; other names and values are escaped as needed when the
    // file is written.
    virtual void WriteString(std::u16string_view section, std::u16string_view ident, std::u16string_view value);
    std::int32_t ReadInteger(std::u16string_view section, std::u16string_view ident, std::int32_t byDefault);
    void WriteInteger(std::u16string_view section, std::u16string_view ident, std::int32_t value);
    bool SectionExists(std::u16string_view section);
    bool ValueExists(std::u16string_view section, std::u16string_view ident);
    virtual void DeleteKey(std::u16string_view section, std::u16string_view ident);
    virtual void EraseSection(std::u16string_view section);
    // Names of the section's lines (empty when missing).
    virtual void ReadSection(std::u16string_view section, TStringsLowLevel& strings);
    virtual void ReadSections(TStringsLowLevel& strings);
    // The section's lines (cleared when missing).
    virtual void ReadSectionValues(std::u16string_view section, TStringsLowLevel& strings);
    // Merges the sections into the file (raises what the file access raises).
    virtual void UpdateFile();

    // The "%" escapes of the stored form, line by line (marker lines kept).
    virtual void EncodeData(std::vector<std::u16string>& lines);
    virtual void DecodeData(std::vector<std::u16string>& lines);

    // The file's section block: Start and Finish are line indices (Start
    // -1 when the file has none).
    struct TBlock {
        std::int32_t Start = -1;
        std::int32_t Finish = -1;
    };
    TBlock ExtractIniSection(const std::vector<std::u16string>& lines) const;

private:
    struct TSection {
        std::u16string Name;
        std::vector<std::u16string> Lines;
    };
    TSection* FindSection(std::u16string_view name);
    std::int32_t FindKey(const TSection& section, std::u16string_view ident) const;
    void ParseLines(const std::vector<std::u16string>& lines);
    bool IsMarker(std::u16string_view line) const;
    bool ReadBlock(std::u16string_view fileName);
    // The stored form is escaped: a section version of 464 or later and
    // only well-formed "%" sequences.
    bool IsStoredEncoded(const std::vector<std::u16string>& lines);

    std::u16string FFileName;
    std::vector<TSection> FSections;
    std::u16string FOldFilename;
    std::u16string FFirstLine;
    std::u16string FLastLine;
    std::u16string FSectionLine;
    std::u16string FXMLLastLine;
    TOptionFileTimes FTimes;
};

// The lines of a text file: by its byte-order mark; without one as UTF-8
// when the bytes are valid UTF-8, else in the ANSI code page. Lines end at
// CR LF, CR or LF.
std::vector<std::u16string> LoadTextFileLines(std::u16string_view fileName);
std::vector<std::u16string> SplitTextLines(std::u16string_view text);

}  // namespace tolvane::errorreport
