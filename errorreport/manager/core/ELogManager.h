// The report log and its item texts (unit ELogManager, platform-free part):
// TLogItem writes the numbered items of the report's general section;
// TLogFile keeps several report texts in one ".el" log file, finds a stored
// report by its item values, reads and rewrites single values in place and
// converts the stored reports to the XML report. The dialog's log step and
// the report packer use it; the file itself is opened and saved through
// win/ELogManagerWin.h, the bytes of ANSI log files are decoded through
// ILogCodePages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Streams.h"

namespace tolvane::errorreport {

// Writes the numbered items of a report section: headers, "  h.i label:
// value" lines, multi-line values, and in Value the alignment of each
// section's colons and its dash rule. Items gated off still take a number.
class TLogItem {
public:
    explicit TLogItem(std::int32_t firstHeader = 0);
    void Clear();
    void AddHeader(std::u16string_view header);
    void AddItem(std::u16string_view item, std::u16string_view value, bool add = true);
    std::u16string Value() const;

private:
    std::u16string FString;
    std::int32_t FHeaderNo = 0;
    std::int32_t FItemNo = 0;
    std::int32_t FFirstHeader = 0;
};

// The code pages of an ANSI log file: the system's ANSI reading, the code
// page of a character set (item 6.5) or of an English language name (item
// 6.4), and the reading of bytes in a code page. The Windows binding uses
// the system's tables; the native one knows only the system reading.
class ILogCodePages {
public:
    virtual ~ILogCodePages() = default;
    virtual std::u16string DecodeAnsi(std::string_view bytes) = 0;
    virtual std::uint32_t CharsetToCodePage(std::uint32_t charset) = 0;
    virtual std::uint32_t LanguageCodePage(std::u16string_view languageName) = 0;
    virtual std::u16string DecodeCodePage(std::string_view bytes, std::uint32_t codePage) = 0;
};
ILogCodePages& DefaultLogCodePages();

class TLogFile {
public:
    explicit TLogFile(ILogCodePages* codePages = nullptr);

    // Reads every remaining byte of Stream (UTF-8 or UTF-16 by their marks,
    // else ANSI) and keeps the reports found in it.
    void LoadFromStream(TStream& stream);
    // The same from bytes.
    void LoadFromBytes(std::string_view bytes);
    // FF FE and the entries as UTF-16 little-endian (U+0000, which would end
    // the text when read, as U+FFFD); nothing when empty.
    void SaveToStream(TStream& stream) const;
    std::string SaveToBytes() const;

    std::int32_t Count() const { return std::int32_t(FList.size()); }
    const std::u16string& Entry(std::int32_t index) const { return FList.at(std::size_t(index)); }
    // All entries, each followed by CRLF.
    std::u16string Text() const;

    // Adds Log as the newest entry; with MaxNum other than -1 the oldest
    // entries go first so that at most MaxNum remain (at least the new one).
    void Append(std::u16string_view log, std::int32_t maxNum);
    // EListError for an index outside the list.
    void DeleteItem(std::int32_t itemNumber);
    void Clear() { FList.clear(); }

    // Index of the oldest (FindItem) or newest (FindLastItem) entry in which
    // one pair IDs[i] = Values[i] matches the whole item value; -1 when none.
    std::int32_t FindItem(const std::vector<std::u16string>& ids, const std::vector<std::u16string>& values) const;
    std::int32_t FindLastItem(const std::vector<std::u16string>& ids, const std::vector<std::u16string>& values) const;
    std::u16string GetItemValue(std::u16string_view id, std::int32_t itemNumber) const;
    // Rewrites the item's value in place, or inserts the item as the last of
    // its section. The entry stays a report whatever the value: when the
    // end of the old value was its only dash line above a table row, a dash
    // line of its own takes that place.
    void SetItemValue(std::u16string_view id, std::u16string_view value, std::u16string_view caption,
                      std::int32_t itemNumber);

    // The XML report of every stored entry, and its file bytes (EF BB BF,
    // UTF-8, CRLF after every line).
    std::u16string XML() const;
    std::string XMLFileBytes() const;

    const std::u16string& FileName() const { return FFileName; }
    void SetFileName(std::u16string value) { FFileName = std::move(value); }
    // A log opened read-only is never saved.
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool value) { FReadOnly = value; }
    const std::u16string& Password() const { return FPassword; }
    void SetPassword(std::u16string value) { FPassword = std::move(value); }

private:
    void ParseText(std::u16string text);
    bool EntryMatches(const std::u16string& entry, std::u16string_view id, std::u16string_view value) const;

    ILogCodePages& FCodePages;
    std::u16string FFileName;
    std::vector<std::u16string> FList;
    std::u16string FPassword;
    bool FReadOnly = false;
};

// The value of item ID in one stored report text (see TLogFile::GetItemValue).
std::u16string ReportItemValue(std::u16string_view entry, std::u16string_view id);

// The XML text of one stored report (a Log element) and of a document of
// several (the Doc element); Password not empty lets the call-stack rows'
// enciphered names be deciphered with the library's current key.
std::u16string ReportToXML(std::u16string_view report, bool decipherNames);
std::u16string ReportsToXMLDocument(const std::vector<std::u16string>& reports, bool decipherNames);

}  // namespace tolvane::errorreport
