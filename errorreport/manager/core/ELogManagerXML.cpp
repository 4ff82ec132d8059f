// The XML report of the log file: each stored report text is cut back into
// its sections by the layout of its version (4.x, 5.x, 6.0 and later) and
// written as elements of the XML element tree. The call-stack table may have
// six columns or ten (with its thread headers on several lines), addresses
// of 8 or 16 digits, and registers from EAX or from RAX.
#include <algorithm>
#include <span>

#include "EEncoding.h"
#include "EEncrypt.h"
#include "EInfoFormat.h"
#include "ELogBuilder.h"
#include "ELogManager.h"
#include "ELowLevelClasses.h"
#include "EXMLBuilder.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

constexpr std::u16string_view kCRLF = u"\r\n";
constexpr std::u16string_view kEmptyLine = u"\r\n\r\n";
// End of a dash rule directly followed by a table row. ReportToXML uses its first occurrence as
// the anchor from which the later sections are counted.
constexpr std::u16string_view kTableMark = u"-\r\n|";
constexpr std::size_t npos = std::u16string_view::npos;

// Strips blanks and control characters up to U+0020, line ends included. The result is a view into
// the caller's text, so that text must outlive it.
std::u16string_view TrimView(std::u16string_view s) {
    while (!s.empty() && s.front() <= u' ') s.remove_prefix(1);
    while (!s.empty() && s.back() <= u' ') s.remove_suffix(1);
    return s;
}

// One pass from left to right, and inserted text is not searched again. From must not be empty,
// because the loop moves on by its length.
std::u16string ReplaceAll(std::u16string_view s, std::u16string_view from, std::u16string_view to) {
    std::u16string out;
    std::size_t at = 0;
    for (std::size_t hit; (hit = s.find(from, at)) != npos; at = hit + from.size()) {
        out.append(s.substr(at, hit - at));
        out.append(to);
    }
    out.append(s.substr(at));
    return out;
}

// N line ends give N + 1 lines, so text ending in CRLF yields a last empty line and empty text
// yields one empty line. Callers that must not see that line check for it themselves.
std::vector<std::u16string_view> Lines(std::u16string_view s) {
    std::vector<std::u16string_view> lines;
    std::size_t at = 0;
    for (std::size_t hit; (hit = s.find(kCRLF, at)) != npos; at = hit + 2) lines.push_back(s.substr(at, hit - at));
    lines.push_back(s.substr(at));
    return lines;
}

std::vector<std::u16string> Columns(std::u16string_view chars, std::u16string_view line) {
    TStringListLowLevel list;
    SplitTrimmed(chars, line, list);
    std::vector<std::u16string> columns;
    for (std::int32_t i = 0; i < list.Count(); ++i) columns.push_back(list.Get(i).str());
    return columns;
}

// Rows can have fewer columns than the layout expects; a missing one reads as empty text instead
// of indexing past the end.
std::u16string Column(const std::vector<std::u16string>& columns, std::size_t index) {
    return index < columns.size() ? columns[index] : std::u16string();
}

// Start of the line that holds Position.
std::size_t LineStart(std::u16string_view s, std::size_t position) {
    // The search starts one character before Position, so a Position on the line feed itself still
    // belongs to the line it ends. Position 0 is handled apart because 0 - 1 would wrap around and
    // search the whole text.
    const std::size_t lf = position == 0 ? npos : s.rfind(u'\n', position - 1);
    return lf == npos ? 0 : lf + 1;
}

// Start of the line after the one that holds Position; npos at the end.
std::size_t NextLine(std::u16string_view s, std::size_t position) {
    const std::size_t lf = s.find(u'\n', position);
    return lf == npos ? npos : lf + 1;
}

// Unlike substr, an end of npos gives an empty view, not the rest of the text. A section whose
// closing mark was not found is therefore dropped, not run into the following ones.
std::u16string_view Slice(std::u16string_view s, std::size_t from, std::size_t to) {
    if (from == npos || from >= s.size() || to == npos || to <= from) return {};
    return s.substr(from, to - from);
}

// A table from its dash rule (at Rule) to the "-" of the next rule that is
// followed by an empty line.
std::u16string_view TableBlock(std::u16string_view r, std::size_t rule) {
    if (rule == npos) return {};
    const std::size_t end = r.find(u"-\r\n\r\n", rule);
    // The end is kept up to the last dash but without its CRLF, so the closing rule is the last
    // line of the block. TableRows relies on this when it skips the last line.
    return end == npos ? std::u16string_view() : r.substr(rule, end + 1 - rule);
}

// The dash rule under the N-th section header after the call-stack table.
std::size_t HeaderRule(std::u16string_view r, std::size_t t, int n) {
    std::size_t pos = t;
    for (int i = 0; i < n && pos != npos; ++i) {
        const std::size_t hit = r.find(u":\r\n-", pos);
        // The match starts at the colon, so + 3 steps over colon, CR and LF to the first dash. For
        // a hit at 200 the result is 203, and the next search from there cannot find the same
        // header again.
        pos = hit == npos ? npos : hit + 3;
    }
    return pos;
}

// The line after the N-th empty line after the call-stack table.
std::size_t AfterEmptyLines(std::u16string_view r, std::size_t t, int n) {
    std::size_t pos = t;
    for (int i = 0; i < n && pos != npos; ++i) {
        // The search resumes four characters past the last stop. From a table mark at 100 it
        // starts at 104; an empty line found at 500 gives 504, and the next search starts at 508.
        const std::size_t hit = pos + 4 <= r.size() ? r.find(kEmptyLine, pos + 4) : npos;
        pos = hit == npos ? npos : hit + 4;
    }
    return pos;
}

// A table under a section header, empty when the section was written as
// its header only.
std::u16string_view SectionTable(std::u16string_view r, std::size_t rule) {
    const std::size_t next = rule == npos ? npos : NextLine(r, rule);
    // The first character under the rule decides whether there is a table. A section without one
    // gives an empty view here but still counts as a header in HeaderRule, so the numbers of the
    // later sections do not shift.
    if (next == npos || next >= r.size() || r[next] != u'|') return {};
    return TableBlock(r, LineStart(r, rule));
}

// The rows of a table block: the lines from the fourth to the one before
// the last, without the "|-" separators.
std::vector<std::vector<std::u16string>> TableRows(std::u16string_view block) {
    std::vector<std::vector<std::u16string>> rows;
    const std::vector<std::u16string_view> lines = Lines(block);
    for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
        if (lines[i].substr(0, 2) == u"|-") continue;
        rows.push_back(Columns(u"|", lines[i]));
    }
    return rows;
}

// Value of a general item as it was before the writer marked it.
std::u16string CompleteValue(std::u16string value) {
    // A value that began or ended with a line break was stored with a dot on the blank line:
    // ".\r\nabc" becomes "\r\nabc", and "abc\r\n." becomes "abc\r\n".
    if (value.substr(0, 3) == u".\r\n") value.erase(0, 1);
    if (value.size() >= 3 && value.substr(value.size() - 3) == u"\r\n.") value.pop_back();
    // In the stored text ": " starts an item and an empty line ends the section, so values carry
    // ":_" and a lone dot in their place. "a\r\n.\r\nb" turns back into "a\r\n\r\nb". This must
    // run after the value is gathered, or GeneralToXML would take its lines for structure.
    value = ReplaceAll(value, u":_", u": ");
    return ReplaceAll(value, u"\n.\r", u"\n\r");
}

// Walks the lines as a small state machine: a header line opens a Group, the rule below it is
// skipped, item lines follow, and an empty line ends the section so that the next line is a header
// again.
void GeneralToXML(std::u16string_view general, TXMLItem& root) {
    const std::vector<std::u16string_view> lines = Lines(general);
    bool sectionStart = true;
    bool skipDash = false;
    TXMLItem* group = nullptr;
    bool groupHasID = false;
    std::u16string groupLabel;
    TXMLItem* pending = nullptr;
    std::u16string value;
    // A value may run over several lines, so its field is written late: when the next item, an
    // empty line or the end of the text shows that it is complete.
    auto complete = [&] {
        if (pending) pending->AddField(u"Value", CompleteValue(value));
        pending = nullptr;
        value.clear();
    };
    // The first two lines of a report come before the first section header and are not part of a
    // group.
    for (std::size_t i = 2; i < lines.size(); ++i) {
        if (skipDash) {
            skipDash = false;
            continue;
        }
        if (sectionStart) {
            group = &root.AddItem(u"Group");
            groupHasID = false;
            // Drops the last character of the header line, its colon. The test for an empty line
            // keeps size - 1 from wrapping around.
            groupLabel = std::u16string(lines[i].substr(0, lines[i].empty() ? 0 : lines[i].size() - 1));
            sectionStart = false;
            skipDash = true;
            continue;
        }
        const std::u16string_view line = TrimView(lines[i]);
        std::size_t c = line.find(u": ");
        // An item with an empty value ends in ": ", and trimming has just removed the blank. The
        // colon at the end of the line then marks the item; without this the line would be added
        // to the previous value.
        if (c == npos && !line.empty() && line.back() == u':') c = line.size() - 1;
        if (c == npos) {
            if (!line.empty()) {
                // A line without an item mark continues the value above it, so the CRLF that Lines
                // cut off is put back before it.
                value += kCRLF;
                value += line;
            } else {
                complete();
                sectionStart = true;
            }
            continue;
        }
        complete();
        const std::size_t blank = line.find(u' ');
        const std::u16string_view number = line.substr(0, blank);
        // The group takes its ID from its first item: "1.2 Start Date: Mon" has the number "1.2"
        // and gives the group ID "1". The label waits in groupLabel until then so that it follows
        // the ID.
        if (!groupHasID) {
            group->AddField(u"ID", number.substr(0, number.find(u'.')));
            group->AddField(u"Label", groupLabel);
            groupHasID = true;
        }
        TXMLItem& item = group->AddItem(u"Line");
        item.AddField(u"ID", number);
        // In "1.2 Start Date: Mon" the blank is at 3 and the colon at 14, so the label is the
        // trimmed text between them, "Start Date". With no blank before the colon the label is
        // empty.
        item.AddField(u"Label", blank == npos || blank >= c ? std::u16string_view() : TrimView(line.substr(blank, c - blank)));
        pending = &item;
        // When the line ends in its colon, c + 2 lies one past the end and substr would throw; the
        // value then starts empty and can still grow by continuation lines.
        value = std::u16string(c + 2 <= line.size() ? line.substr(c + 2) : std::u16string_view());
    }
    complete();
}

// Accepts dots, digits, ASCII letters, "_" and "@" (0x40, just before "A"). Empty text passes too,
// so a procedure without a class does not fail the check in DecipherNames.
bool IsPlainName(std::u16string_view s) {
    return std::all_of(s.begin(), s.end(), [](char16_t c) {
        return c == u'.' || (c >= u'0' && c <= u'9') || (c >= 0x40 && c <= 0x5A) || c == u'_' || (c >= u'a' && c <= u'z');
    });
}

std::u16string DecipherName(std::u16string_view text) {
    std::string bytes = DecodeBase64(text);
    // Decrypts in place. Text that decodes to no bytes skips the call and gives an empty name.
    if (!bytes.empty()) DecryptBuffer(bytes.data(), bytes.data(), std::uint32_t(bytes.size()));
    return DecodeUTF8OrAnsi(bytes);
}

// Unit, class and procedure of a row whose names were stored enciphered.
void DecipherNames(std::u16string& unitName, std::u16string& className, std::u16string& procName) {
    // The unit text has two marker characters before the enciphered part, procedure and class have
    // one. The second unit marker picks the extension when the name has none: "p" gives ".cpp",
    // anything else ".pas".
    std::u16string unit = unitName.size() > 2 ? DecipherName(std::u16string_view(unitName).substr(2)) : u"";
    if (unit.find(u'.') == std::u16string::npos) unit += unitName.size() > 1 && unitName[1] == u'p' ? u".cpp" : u".pas";
    std::u16string proc = procName.empty() ? u"" : DecipherName(std::u16string_view(procName).substr(1));
    std::u16string cls;
    const std::size_t dot = proc.find(u'.');
    // A deciphered procedure may carry its class: "TForm1.Click" is split at the first dot into
    // class "TForm1" and procedure "Click". The class column is deciphered only when there is no
    // dot.
    if (dot != std::u16string::npos) {
        cls = proc.substr(0, dot);
        proc.erase(0, dot + 1);
    } else if (!className.empty()) {
        cls = DecipherName(std::u16string_view(className).substr(1));
    }
    // Replaces the three names together or not at all. A wrong key tends to give characters
    // outside the plain set, and the row then keeps its stored text.
    if (!IsPlainName(unit) || !IsPlainName(cls) || !IsPlainName(proc)) return;
    unitName = unit;
    className = cls;
    procName = proc;
}

// Text after the first "=" of a "name=value" part; empty without one.
std::u16string ValueOf(const std::vector<std::u16string>& parts, std::size_t index) {
    const std::u16string part = Column(parts, index);
    const std::size_t eq = part.find(u'=');
    return eq == std::u16string::npos ? std::u16string() : part.substr(eq + 1);
}

// The columns of a frame row: the six-column table, or the ten-column one
// with tracing methods, detail, stack address and offset around them.
struct TFrameColumns {
    std::size_t Address, Module, Unit, Class, Procedure, Line;
};
constexpr TFrameColumns kSixColumns{0, 1, 2, 3, 4, 5};
// Columns 0 to 2 and 5 of the wide table have no field in the XML, which is why the indexes start
// at 3 and jump from 4 to 6.
constexpr TFrameColumns kTenColumns{3, 4, 6, 7, 8, 9};

// A thread header's attributes. The six-column table writes it on one line
// ("caption: ID=..; Priority=..; Class=..[; main mark]"); the ten-column
// table on several, of which the first two count: "caption: ID=..;
// Parent=..; Priority=.." and "Class=..; Name=.." (the main thread is
// named MAIN).
void AddThreadFields(TXMLItem& thread, const std::vector<std::u16string>& lines, bool tenColumns) {
    auto parts = [](std::u16string_view line, bool afterCaption) {
        if (afterCaption) {
            const std::size_t colon = line.find(u':');
            // The attributes begin after the colon and one blank. A header line without them gives
            // no parts, and the fields that depend on them are left out.
            if (colon == npos || colon + 2 > line.size()) return std::vector<std::u16string>();
            line.remove_prefix(colon + 2);
        }
        return Columns(u";", line);
    };
    const std::vector<std::u16string> first = parts(lines.front(), true);
    if (tenColumns) {
        const std::vector<std::u16string> second = lines.size() > 1 ? parts(lines[1], false) : std::vector<std::u16string>();
        if (!first.empty()) thread.AddField(u"ID", ValueOf(first, 0));
        // Index 2 because Parent stands at index 1 in this layout. Parts are taken by position;
        // the name before the "=" is not checked.
        if (first.size() > 2) thread.AddField(u"Priority", ValueOf(first, 2));
        if (!second.empty()) thread.AddField(u"Class", ValueOf(second, 0));
        thread.AddField(u"MainThread", ValueOf(second, 1) == u"MAIN" ? u"True" : u"False");
        return;
    }
    static constexpr std::u16string_view kNames[] = {u"ID", u"Priority", u"Class"};
    for (std::size_t k = 0; k < 3 && k < first.size(); ++k) thread.AddField(kNames[k], ValueOf(first, k));
    // True from four parts on: "ID=..; Priority=..; Class=..; mark" gives 4 + 1 >= 5, while a
    // header without the mark gives 3 + 1 and False.
    thread.AddField(u"MainThread", first.size() + 1 >= 5 ? u"True" : u"False");
}

void CallStackToXML(std::u16string_view block, bool older, bool decipher, TXMLItem& root) {
    const std::vector<std::u16string_view> blockLines = Lines(block);
    const bool tenColumns = blockLines.size() > 1 && Columns(u"|", blockLines[1]).size() >= 10;
    const TFrameColumns& at = tenColumns ? kTenColumns : kSixColumns;
    // The older layout gets its exception thread up front, so frame rows that come before a header
    // have a place to go. Setting haveException with it makes a later top-level header a
    // RunningThread.
    TXMLItem* current = older ? &root.AddItem(u"ExceptionThread") : nullptr;
    bool haveException = older;
    bool nested = false;
    // The lines of the thread header being read: it ends at the next frame
    // row, blank row or the end of the table.
    std::vector<std::u16string> header;
    auto endHeader = [&] {
        if (header.empty()) return;
        TXMLItem* thread;
        // A header that follows another thread without a blank row between them becomes a
        // CallingThread inside it, so a chain of callers nests ever deeper. After a blank row,
        // nested is false and the thread goes directly under the root.
        if (nested && current) {
            thread = &current->AddItem(u"CallingThread");
        } else {
            thread = &root.AddItem(haveException ? u"RunningThread" : u"ExceptionThread");
            haveException = true;
        }
        AddThreadFields(*thread, header, tenColumns);
        header.clear();
        current = thread;
        nested = true;
    };
    for (const std::vector<std::u16string>& row : TableRows(block)) {
        // Frame rows have at least six columns. Shorter ones are either blank, which closes the
        // thread chain, or carry a thread header in their first column.
        if (row.size() < 6) {
            if (row.empty() || row[0].empty()) {
                endHeader();
                nested = false;
                continue;
            }
            // A six-column table's header has one line: each is a thread.
            if (!tenColumns) endHeader();
            header.push_back(row[0]);
            continue;
        }
        // The header must be turned into its thread before the row is written, or the frame would
        // land under the previous thread. Frames with no thread at all are skipped.
        endHeader();
        if (!current) continue;
        std::u16string unitName = Column(row, at.Unit), className = Column(row, at.Class),
                       procName = Column(row, at.Procedure);
        // A "?" at the start of the unit marks a row with enciphered names. Without permission to
        // decipher, the names go out as stored.
        if (decipher && !unitName.empty() && unitName[0] == u'?') DecipherNames(unitName, className, procName);
        if (!procName.empty() && procName[0] == u'@') procName[0] = u'_';
        TXMLItem& line = current->AddItem(u"Line");
        line.AddField(u"Address", Column(row, at.Address));
        line.AddField(u"Module", Column(row, at.Module));
        line.AddField(u"Unit", unitName);
        line.AddField(u"Class", className);
        line.AddField(u"Procedure", procName);
        const std::u16string lineColumn = Column(row, at.Line);
        const std::size_t bracket = lineColumn.find(u'[');
        if (bracket == std::u16string::npos) {
            line.AddField(u"Number", lineColumn);
            line.AddField(u"Offset", u"");
        } else {
            line.AddField(u"Number", std::u16string_view(lineColumn).substr(0, bracket));
            // The offset is the text between the brackets: "120[5]" has its bracket at 3 and size
            // 6, so the number is "120" and the offset is characters 4 up to 5, "5".
            line.AddField(u"Offset", Slice(lineColumn, bracket + 1, lineColumn.size() - 1));
        }
    }
    // A header in the last rows has no frame row after it to close it, so its thread is written
    // here.
    endHeader();
}

void ModulesToXML(std::u16string_view block, TXMLItem& root) {
    for (const std::vector<std::u16string>& row : TableRows(block)) {
        TXMLItem& module = root.AddItem(u"Module");
        static constexpr std::u16string_view kFirst[] = {u"Handle", u"Name", u"Description", u"Version", u"Size"};
        for (std::size_t k = 0; k < 5; ++k) module.AddField(kFirst[k], Column(row, k));
        // Tables of seven columns have the modification date before the path. With six, the path
        // itself stands at index 5 and no Modified field is written.
        if (row.size() >= 7) {
            module.AddField(u"Modified", Column(row, 5));
            module.AddField(u"Path", Column(row, 6));
        } else {
            module.AddField(u"Path", Column(row, 5));
        }
    }
}

void ProcessesToXML(std::u16string_view block, TXMLItem& root) {
    static constexpr std::u16string_view kNames[] = {u"ID",     u"Name",     u"Description", u"Version",
                                                     u"Memory", u"Priority", u"Threads",     u"Path"};
    for (const std::vector<std::u16string>& row : TableRows(block)) {
        TXMLItem& process = root.AddItem(u"Process");
        for (std::size_t k = 0; k < 8; ++k) process.AddField(kNames[k], Column(row, k));
    }
}

void AssemblerToXML(std::u16string_view block, const TReportColumns& columns, TXMLItem& root) {
    // Lines returns one empty line for empty text, which would otherwise produce an empty Line
    // element.
    if (block.empty()) return;
    for (std::u16string_view raw : Lines(block)) {
        const std::u16string_view line = TrimView(raw);
        TXMLItem& item = root.AddItem(u"Line");
        // A line that begins with a semicolon has no address or command; its whole text is the
        // comment.
        if (!line.empty() && line[0] == u';') {
            item.AddField(u"Address", u"");
            item.AddField(u"Command", u"");
            item.AddField(u"Comment", line.substr(1));
            continue;
        }
        // The column layout counts from 1, views from 0. The address width and the command start
        // come from the same layout, so reports with 8 and 16 digit addresses are both cut at the
        // right places.
        const std::size_t commandStart = std::size_t(columns.AsmCommand() - 1);
        const std::size_t semi = line.find(u';');
        item.AddField(u"Address", line.substr(0, std::size_t(columns.Digits)));
        // Slice gives an empty command when the line ends, or its comment begins, before the
        // command column.
        item.AddField(u"Command", Slice(line, commandStart, semi == npos ? line.size() : semi));
        item.AddField(u"Comment", semi == npos ? std::u16string_view() : line.substr(semi + 1));
    }
}

// Characters From (1-based) to its Count characters of Line, as far as they exist.
std::u16string_view Chars(std::u16string_view line, int from, int count) {
    if (from < 1 || std::size_t(from - 1) >= line.size()) return {};
    return line.substr(std::size_t(from - 1), std::size_t(count));
}

void CpuToXML(std::u16string_view block, const TReportColumns& c, TXMLItem& root) {
    TXMLItem& registers = root.AddItem(u"Registers");
    const bool wide = c.PointerSize == 8;
    static constexpr std::u16string_view kNames32[] = {u"EAX", u"EBX", u"ECX", u"EDX", u"EDI", u"ESI", u"ESP", u"EIP"};
    // "R8 " and "R9 " keep their padding blank because the label searched for is "R8 : ", as in
    // the report. The blank is trimmed off again for the field name.
    static constexpr std::u16string_view kNames64[] = {u"RAX", u"RBX", u"RCX", u"RDX", u"RDI", u"RSI",
                                                       u"RSP", u"RIP", u"R8 ", u"R9 ", u"R10", u"R11",
                                                       u"R12", u"R13", u"R14", u"R15"};
    const std::u16string unknown = c.UnknownRegister();
    for (std::u16string_view name : wide ? std::span<const std::u16string_view>(kNames64)
                                         : std::span<const std::u16string_view>(kNames32)) {
        const std::u16string label = std::u16string(name) + u": ";
        const std::size_t at = block.find(label);
        if (at == npos) continue;
        const std::u16string_view value = block.substr(at + label.size(), std::size_t(c.Digits));
        // A register that is missing or shows the layout's unknown text is left out, not written
        // with a placeholder value.
        if (value == unknown) continue;
        registers.AddField(TrimView(name), value);
    }
    // Both elements are created before the search for the dump, so they are in the tree even when
    // the registers have no dump after them.
    TXMLItem& stack = root.AddItem(u"Stack");
    TXMLItem& dump = root.AddItem(u"MemoryDump");
    const std::size_t empty = block.find(kEmptyLine);
    if (empty == npos) return;
    const std::vector<std::u16string_view> lines = Lines(block.substr(empty + 4));
    // The first two lines after the empty line are the caption and its rule. Each further line
    // holds a stack entry on the left and a dump entry on the right, and is split into one Line in
    // either element.
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::u16string_view line = lines[i];
        TXMLItem& s = stack.AddItem(u"Line");
        s.AddField(u"Address", Chars(line, 1, c.Digits));
        s.AddField(u"Value", Chars(line, c.DumpValue(), c.Digits));
        TXMLItem& d = dump.AddItem(u"Line");
        d.AddField(u"Address", Chars(line, c.DumpCodeAddress(), c.Digits));
        d.AddField(u"Bytes", Chars(line, c.DumpBytes(), 47));
        d.AddField(u"Chars", Chars(line, c.DumpChars(), 16));
    }
}

// True for the first line of the register block (either width).
bool IsRegisterLine(std::u16string_view line) { return line.starts_with(u"EAX: ") || line.starts_with(u"RAX: "); }

// The column layout a report was written with: the CPU block's register
// names, else the assembler's address width.
const TReportColumns& ColumnsOf(std::u16string_view cpu, std::u16string_view assembler) {
    return cpu.empty() ? ReportColumnsOfAssembler(assembler) : ReportColumnsOfText(cpu);
}

std::u16string IndentInner(std::u16string_view text) {
    // Every line but the first and the last gets two more blanks.
    std::vector<std::u16string_view> lines = Lines(text);
    // Text that ends in CRLF has an empty last line. It must go first, or the closing tag would no
    // longer be the last line and would be indented as well.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::u16string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0 && i + 1 < lines.size()) out += u"  ";
        out += lines[i];
        out += kCRLF;
    }
    return out;
}

}  // namespace

std::u16string ReportToXML(std::u16string_view r, bool decipherNames) {
    const std::u16string_view firstLine = r.substr(0, std::min(r.find(kCRLF), r.size()));
    // The version is the text from the tenth character on. A shorter first line gives an empty
    // version, which sorts before "5.0" and so selects the older layout.
    const std::u16string version(firstLine.size() > 9 ? firstLine.substr(9) : std::u16string_view());
    // Versions are compared as text: "5.1" is neither older nor current, "6.1" is current. The two
    // flags select which sections are looked for and how they are counted.
    const bool older = version < u"5.0";
    const bool current = version >= u"6.0";

    const std::size_t t = r.find(kTableMark);
    std::u16string_view general, callStack, modules, processes, assembler, cpu, reproduce;
    if (t != npos) {
        const std::size_t ruleLine = LineStart(r, t);
        // ruleLine - 2 is the CR that ends the line above, so LineStart gives the start of the
        // call-stack caption. The general section is what comes before it.
        const std::size_t captionLine = ruleLine >= 2 ? LineStart(r, ruleLine - 2) : 0;
        general = r.substr(0, captionLine);
        // Left-over line ends would make GeneralToXML end the last section and take an empty line
        // for another header.
        while (!general.empty() && (general.back() == u'\r' || general.back() == u'\n' || general.back() == u' '))
            general.remove_suffix(1);
        callStack = TableBlock(r, ruleLine);
        modules = SectionTable(r, HeaderRule(r, t, 1));
        // The assembler section of a fault at an unreadable address is left
        // out, header and all: the third header is then the registers'.
        bool noAssembler = false;
        if (current) {
            processes = SectionTable(r, HeaderRule(r, t, 2));
            const std::size_t asmRule = HeaderRule(r, t, 3);
            const std::size_t asmStart = asmRule == npos ? npos : NextLine(r, asmRule);
            noAssembler = asmStart != npos && IsRegisterLine(r.substr(asmStart));
            if (asmStart != npos && asmStart >= 2 && !noAssembler) {
                // The search starts on the CRLF that ends the rule. If the rule is followed at
                // once by an empty line, with asmStart at 900 the hit is 898, which lies before
                // the start, and Slice gives an empty section.
                const std::size_t end = r.find(kEmptyLine, asmStart - 2);
                assembler = Slice(r, asmStart, end);
            }
        }
        // Counts the sections that end before the CPU block: call stack, modules, processes and
        // assembler in current reports, one fewer without the assembler, and two in earlier
        // versions.
        const std::size_t cpuStart = AfterEmptyLines(r, t, current ? (noAssembler ? 3 : 4) : 2);
        if (cpuStart != npos) {
            const std::size_t first = r.find(kEmptyLine, cpuStart);
            // The first empty line separates the registers from the stack and memory dump, the
            // second ends the block, so both must be found. The register name test below rejects
            // another section standing at this place.
            const std::size_t second = first == npos ? npos : r.find(kEmptyLine, first + 4);
            const std::u16string_view block = Slice(r, cpuStart, second);
            if (block.find(u"EAX") != npos || block.find(u"RAX") != npos) cpu = block;
        }
        if (older) {
            std::size_t pos = t;
            // Starting at pos + 1 keeps the same match from being found again. The path is two
            // more table marks, then three section headers, and the text runs from the line under
            // the last rule to the next empty line.
            for (int i = 0; i < 2 && pos != npos; ++i) pos = r.find(kTableMark, pos + 1);
            for (int i = 0; i < 3 && pos != npos; ++i) pos = r.find(u":\r\n-", pos + 1);
            if (pos != npos) pos = NextLine(r, pos + 3);
            if (pos != npos) reproduce = Slice(r, pos, r.find(kEmptyLine, pos));
        }
    }
    // Must come after the sections are cut, because the column widths are read from the CPU block
    // or the assembler text itself.
    const TReportColumns& columns = ColumnsOf(cpu, assembler);

    std::u16string text = u"<Log Version=\"" + EncodeXMLText(version) + u"\">\r\n";
    {
        TXMLItem e(u"General");
        GeneralToXML(general, e);
        text += e.XMLText();
    }
    {
        TXMLItem e(u"CallStack");
        CallStackToXML(callStack, older, decipherNames, e);
        text += e.XMLText();
    }
    {
        TXMLItem e(u"Modules");
        ModulesToXML(modules, e);
        text += e.XMLText();
    }
    {
        TXMLItem e(u"Processes");
        ProcessesToXML(processes, e);
        text += e.XMLText();
    }
    {
        TXMLItem e(u"Assembler");
        AssemblerToXML(assembler, columns, e);
        text += e.XMLText();
    }
    if (!TrimView(cpu).empty()) {
        TXMLItem e(u"CPU");
        CpuToXML(cpu, columns, e);
        text += e.XMLText();
    }
    if (older && !reproduce.empty()) {
        TXMLItem e(u"HoToReproduce");
        e.AddField(u"Text", reproduce);
        text += e.XMLText();
    }
    text += u"</Log>";
    // Indents the elements inside Log by one step and adds the final CRLF, so ReportsToXMLDocument
    // can join the results as they are.
    return IndentInner(text);
}

std::u16string ReportsToXMLDocument(const std::vector<std::u16string>& reports, bool decipherNames) {
    std::u16string text = u"<Doc>\r\n";
    for (const std::u16string& report : reports) text += ReportToXML(report, decipherNames);
    text += u"</Doc>";
    // Indents once more on top of what ReportToXML did: Log stands at two blanks and its elements
    // at four. With no reports, the first and last line are the Doc tags and nothing is indented.
    return IndentInner(text);
}

// The password text is not passed on; whether it is set only switches deciphering on or off.
std::u16string TLogFile::XML() const { return ReportsToXMLDocument(FList, !FPassword.empty()); }

std::string TLogFile::XMLFileBytes() const { return "\xEF\xBB\xBF" + Utf16ToUtf8(XML()); }

}  // namespace tolvane::errorreport
