/*
 * Keeps one block of settings, embedded in a larger text file, in memory as sections of
 * "key=value" lines and writes it back in place. Construction cuts the block out of the file, or
 * out of the older file when the first has none, parses it and then undoes its percent escapes.
 * The key and section methods work on the parsed sections alone; the disk changes when UpdateFile
 * runs. UpdateFile escapes the sections again, swaps the block in the file as it now stands and
 * keeps the text around it. The escapes it writes must stay the ones DecodeLine reads.
 */
#include "EClassesIniFile.h"

#include "EEncoding.h"
#include "EPChars.h"
#include "Exception.h"
#include "ETools.h"
#include "Format.h"
#include "NumberText.h"

namespace tolvane::errorreport {

namespace {

// Every code unit up to the blank counts as white space, so tabs, line breaks and other control
// characters go too. The result is a copy, so it may be assigned back to the string the view came
// from.
std::u16string Trim(std::u16string_view s) {
    while (!s.empty() && s.front() <= u' ') s.remove_prefix(1);
    while (!s.empty() && s.back() <= u' ') s.remove_suffix(1);
    return std::u16string(s);
}

bool SameText(std::u16string_view a, std::u16string_view b) { return CompareTextLocale(a, b) == 0; }

// upperOnly is set for the "%U" form, where "a" to "f" are refused; the two-digit byte form takes
// either case.
int HexDigit(char16_t c, bool upperOnly) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (!upperOnly && c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// The value of Count hexadecimal digits at S[At], -1 when they are not.
std::int32_t HexAt(std::u16string_view s, std::size_t at, std::size_t count, bool upperOnly) {
    // An escape cut off by the end of the line is no escape; the callers rely on this check
    // instead of testing the length themselves.
    if (at + count > s.size()) return -1;
    std::int32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int d = HexDigit(s[at + i], upperOnly);
        if (d < 0) return -1;
        // "1F" gives 1 * 16 + 15 = 31. Four digits reach 65535 at most, so a valid value never
        // collides with the -1 for failure.
        value = value * 16 + d;
    }
    return value;
}

// The escaped form is recognised: no "<" or ">", and every "%" before the
// last two characters starts "%%", "%U" and 4 hexadecimal digits or "%"
// and 2 hexadecimal digits.
bool IsEncoded(std::u16string_view text) {
    if (text.find_first_of(u"<>") != std::u16string_view::npos) return false;
    // A single stray "%" makes the whole text count as plain: in "50% off" the two characters
    // after the sign are a blank and "o", which are not hexadecimal, so the result is false.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] != u'%') continue;
        if (text[i + 1] == u'%') {
            ++i;
        } else if (text[i + 1] == u'U' && HexAt(text, i + 2, 4, true) >= 0) {
            // Five more characters are skipped here and one by the loop, six in all for "%U" and
            // its four digits.
            i += 5;
        } else if (HexAt(text, i + 1, 2, false) >= 0) {
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

// A line that as a whole reads as a floating-point number (blanks around,
// a sign, digits with one decimal point, an exponent).
bool ReadsAsNumber(std::u16string_view s) {
    // "1.", ".5" and " -2e3 " pass; "." has no digit and "1e" has no exponent digit, so both fail.
    // EncodeData leaves such lines unescaped.
    const std::u16string t = Trim(s);
    std::size_t i = 0;
    if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) ++i;
    bool digits = false;
    while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ++i, digits = true;
    if (i < t.size() && t[i] == u'.') {
        ++i;
        while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ++i, digits = true;
    }
    if (!digits) return false;
    if (i < t.size() && (t[i] == u'e' || t[i] == u'E')) {
        ++i;
        if (i < t.size() && (t[i] == u'+' || t[i] == u'-')) ++i;
        bool exponent = false;
        while (i < t.size() && t[i] >= u'0' && t[i] <= u'9') ++i, exponent = true;
        if (!exponent) return false;
    }
    return i == t.size();
}

// One line of the stored form read back: "%%" is one "%", "%U" and 4
// digits a UTF-16 code unit, "%" and 2 digits a byte of the ANSI code page.
std::u16string DecodeLine(std::u16string_view line) {
    std::u16string out;
    out.reserve(line.size());
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == u'%' && i + 1 < line.size()) {
            // The doubled sign is tested first and both characters are consumed, so "%%U0026"
            // reads back as the literal text "%U0026" and not as "&".
            if (line[i + 1] == u'%') {
                out += u'%';
                ++i;
                continue;
            }
            if (line[i + 1] == u'U') {
                const std::int32_t unit = HexAt(line, i + 2, 4, true);
                if (unit >= 0) {
                    // One escape gives one UTF-16 code unit. A character outside the basic plane
                    // is stored as two escapes in a row, which form its surrogate pair again in
                    // the output.
                    out += static_cast<char16_t>(unit);
                    i += 5;
                    continue;
                }
            }
            const std::int32_t byte = HexAt(line, i + 1, 2, false);
            if (byte >= 0) {
                out += AnsiToText(std::string(1, static_cast<char>(byte)));
                i += 2;
                continue;
            }
        }
        // A "%" that starts no valid escape is kept as it stands, so decoding never fails.
        out += line[i];
    }
    return out;
}

std::u16string Escaped(char16_t c) { return Format(u"%%U%.4x", static_cast<unsigned>(c)); }

std::u16string JoinLines(const std::vector<std::u16string>& lines) {
    std::u16string text;
    for (const auto& line : lines) text += line + u"\r\n";
    return text;
}

}  // namespace

// CR LF, a lone CR and a lone LF each end a line, and a break at the very end adds no empty line:
// "a\r\n\nb\n" gives "a", "" and "b". Empty text gives no lines.
std::vector<std::u16string> SplitTextLines(std::u16string_view text) {
    std::vector<std::u16string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(u"\r\n", start);
        if (end == std::u16string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        if (end + 1 < text.size() && text[end] == u'\r' && text[end + 1] == u'\n') ++end;
        start = end + 1;
    }
    return lines;
}

std::vector<std::u16string> LoadTextFileLines(std::u16string_view fileName) {
    const std::string bytes = OptionFiles().ReadFile(fileName);
    const TEncoding* encoding = nullptr;
    const std::size_t mark = DetectBufferEncoding(bytes, encoding);
    const std::string_view body = std::string_view(bytes).substr(mark);
    // Without a mark the bytes are UTF-8 when they are valid UTF-8: a file
    // that another editor saved as UTF-8 keeps its characters.
    return SplitTextLines(mark ? encoding->GetString(body) : DecodeUTF8OrAnsi(body));
}

TInMemIniFile::TInMemIniFile(std::u16string_view fileName, std::u16string_view oldFileName,
                             std::u16string_view firstLine, std::u16string_view lastLine,
                             std::u16string_view sectionLine, std::u16string_view xmlLastLine)
    : FFileName(fileName),
      FOldFilename(oldFileName),
      FFirstLine(firstLine),
      FLastLine(lastLine),
      FSectionLine(sectionLine),
      FXMLLastLine(xmlLastLine) {
    // The times are taken before any rewriting, because UpdateFile puts them back on the file
    // after it has written it.
    FTimes = OptionFiles().GetTimes(FFileName);
    // The older file is tried when the first is missing or holds no block. UpdateFile writes to
    // FFileName in both cases, so settings read from the older file move to the new one at the
    // first update.
    if (!ReadBlock(FFileName) && !FOldFilename.empty()) ReadBlock(FOldFilename);
}

// Nothing is written here: changes made since the last UpdateFile are lost with the object.
TInMemIniFile::~TInMemIniFile() = default;

void TInMemIniFile::Clear() { FSections.clear(); }

bool TInMemIniFile::IsMarker(std::u16string_view line) const {
    // An empty marker matches no line; without that test each blank line would count as a marker
    // when none is set.
    return (!FFirstLine.empty() && line == FFirstLine) || (!FLastLine.empty() && line == FLastLine);
}

// Finds the block as inclusive line indices; a negative Start means there is none. The header must
// fill its line, with no blanks around it. For "[S]", "a=1", "", "b=2" with S as the section line,
// Start is 0 and Finish is 1, as the empty line ends the block.
TInMemIniFile::TBlock TInMemIniFile::ExtractIniSection(const std::vector<std::u16string>& lines) const {
    TBlock block;
    const std::u16string header = u"[" + FSectionLine + u"]";
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (SameText(lines[i], header)) {
            block.Start = block.Finish = static_cast<std::int32_t>(i);
            break;
        }
    if (block.Start < 0) return block;
    for (std::size_t i = static_cast<std::size_t>(block.Start) + 1; i < lines.size(); ++i) {
        const std::u16string& line = lines[i];
        // A blank, tab, "<" or "[" at the start of a line ends the block, which is why EncodeData
        // and UpdateFile escape these characters in key lines.
        if (line.empty() || line[0] == u' ' || line[0] == u'\t' || line[0] == u'<' || line[0] == u'[') break;
        if (!FLastLine.empty() && line.find(FLastLine) != std::u16string::npos) break;
        block.Finish = static_cast<std::int32_t>(i);
    }
    return block;
}

// Returns false, with FSections untouched, when the file or the block is missing, which lets the
// constructor go on to the older file. The parse has to come before IsStoredEncoded, since that
// looks up the version in the parsed sections.
bool TInMemIniFile::ReadBlock(std::u16string_view fileName) {
    if (!OptionFiles().FileExists(fileName)) return false;
    const std::vector<std::u16string> lines = LoadTextFileLines(fileName);
    const TBlock block = ExtractIniSection(lines);
    if (block.Start < 0) return false;
    std::vector<std::u16string> blockLines(lines.begin() + block.Start, lines.begin() + block.Finish + 1);
    ParseLines(blockLines);
    // The stored lines are cut into section names, keys and values first and
    // each is decoded on its own (the parse gives the section's version), so
    // that a decoded line break, "[", ";" or "=" cannot start another
    // section, a comment or another key. The parse trimmed the stored text:
    // what decodes to a blank or a line break at either end was escaped on
    // purpose and stays.
    if (!IsStoredEncoded(blockLines)) return true;
    // The line is split at its first "=" before decoding, so an escaped "=" in a value stays part
    // of the value. Both halves are decoded into new strings before the line they view is
    // overwritten.
    for (auto& section : FSections) {
        section.Name = Trim(DecodeLine(section.Name));
        for (auto& line : section.Lines) {
            const auto eq = line.find(u'=');
            if (eq == std::u16string::npos)
                line = Trim(DecodeLine(line));
            else
                line = DecodeLine(std::u16string_view(line).substr(0, eq)) + u"=" +
                       DecodeLine(std::u16string_view(line).substr(eq + 1));
        }
    }
    return true;
}

// Replaces all sections. Lines before the first header, empty lines and lines starting with ";"
// are dropped; a line without "=" is kept whole, though FindKey does not find it.
void TInMemIniFile::ParseLines(const std::vector<std::u16string>& lines) {
    FSections.clear();
    TSection* current = nullptr;
    for (const auto& raw : lines) {
        const std::u16string line = Trim(raw);
        if (line.empty() || line[0] == u';') continue;
        if (line.front() == u'[' && line.back() == u']' && line.size() >= 2) {
            FSections.push_back({Trim(std::u16string_view(line).substr(1, line.size() - 2)), {}});
            // The push can move the whole vector, so the pointer is taken anew after each added
            // section.
            current = &FSections.back();
            continue;
        }
        if (!current) continue;
        const auto eq = line.find(u'=');
        if (eq == std::u16string::npos)
            current->Lines.push_back(line);
        else
            current->Lines.push_back(Trim(std::u16string_view(line).substr(0, eq)) + u"=" +
                                     Trim(std::u16string_view(line).substr(eq + 1)));
    }
}

// The first match wins when a section name occurs twice. The pointer holds only until FSections
// next grows or shrinks.
TInMemIniFile::TSection* TInMemIniFile::FindSection(std::u16string_view name) {
    for (auto& section : FSections)
        if (SameText(section.Name, name)) return &section;
    return nullptr;
}

std::int32_t TInMemIniFile::FindKey(const TSection& section, std::u16string_view ident) const {
    for (std::size_t i = 0; i < section.Lines.size(); ++i) {
        const std::u16string& line = section.Lines[i];
        const auto eq = line.find(u'=');
        if (eq != std::u16string::npos && SameText(std::u16string_view(line).substr(0, eq), ident))
            return static_cast<std::int32_t>(i);
    }
    return -1;
}

std::u16string TInMemIniFile::ReadString(std::u16string_view section, std::u16string_view ident,
                                         std::u16string_view byDefault) {
    TSection* s = FindSection(section);
    if (!s) return std::u16string(byDefault);
    const std::int32_t at = FindKey(*s, ident);
    if (at < 0) return std::u16string(byDefault);
    const std::u16string& line = s->Lines[static_cast<std::size_t>(at)];
    // FindKey returns only lines with an "=", and the first one splits the line, so "a=b=c" yields
    // "b=c" for the key "a".
    return line.substr(line.find(u'=') + 1);
}

// Changes memory only. A missing section is added at the end; an existing key is replaced where it
// stands, so the order of the keys is kept, and a new key goes last.
void TInMemIniFile::WriteString(std::u16string_view section, std::u16string_view ident,
                                std::u16string_view value) {
    // A key holds no "=" (its line would read back as another key), no line
    // break and no NUL (the key could never be found by its name again).
    if (ident.find_first_of(std::u16string_view(u"=\r\n\0", 4)) != std::u16string_view::npos)
        throw EConvertError(u"The INI key \"" + std::u16string(ident) + u"\" would not read back as it was written");
    TSection* s = FindSection(section);
    if (!s) {
        FSections.push_back({std::u16string(section), {}});
        s = &FSections.back();
    }
    std::u16string line = std::u16string(ident) + u"=" + std::u16string(value);
    const std::int32_t at = FindKey(*s, ident);
    if (at < 0)
        s->Lines.push_back(std::move(line));
    else
        s->Lines[static_cast<std::size_t>(at)] = std::move(line);
}

std::int32_t TInMemIniFile::ReadInteger(std::u16string_view section, std::u16string_view ident,
                                        std::int32_t byDefault) {
    // A missing key reads as an empty string, which falls back to byDefault just as text that is
    // no integer does.
    return StrToIntDef(ReadString(section, ident, {}), byDefault);
}

void TInMemIniFile::WriteInteger(std::u16string_view section, std::u16string_view ident, std::int32_t value) {
    WriteString(section, ident, Format(u"%d", value));
}

bool TInMemIniFile::SectionExists(std::u16string_view section) { return FindSection(section) != nullptr; }

bool TInMemIniFile::ValueExists(std::u16string_view section, std::u16string_view ident) {
    TSection* s = FindSection(section);
    return s && FindKey(*s, ident) >= 0;
}

void TInMemIniFile::DeleteKey(std::u16string_view section, std::u16string_view ident) {
    TSection* s = FindSection(section);
    if (!s) return;
    const std::int32_t at = FindKey(*s, ident);
    if (at >= 0) s->Lines.erase(s->Lines.begin() + at);
}

void TInMemIniFile::EraseSection(std::u16string_view section) {
    for (auto it = FSections.begin(); it != FSections.end(); ++it)
        if (SameText(it->Name, section)) {
            // The erase invalidates the iterator, so the loop must end here; a second section of
            // the same name would stay.
            FSections.erase(it);
            return;
        }
}

void TInMemIniFile::ReadSection(std::u16string_view section, TStringsLowLevel& strings) {
    TStringsUpdateScope update(strings);
    strings.Clear();
    // For a line without "=" the search gives npos, and the whole line is added as the name.
    if (TSection* s = FindSection(section))
        for (const auto& line : s->Lines) strings.Add(std::u16string_view(line).substr(0, line.find(u'=')));
}

void TInMemIniFile::ReadSections(TStringsLowLevel& strings) {
    strings.Clear();
    for (const auto& section : FSections) strings.Add(section.Name);
}

void TInMemIniFile::ReadSectionValues(std::u16string_view section, TStringsLowLevel& strings) {
    TStringsUpdateScope update(strings);
    strings.Clear();
    if (TSection* s = FindSection(section))
        for (const auto& line : s->Lines) strings.Add(line);
}

bool TInMemIniFile::IsStoredEncoded(const std::vector<std::u16string>& lines) {
    // Two conditions must hold: a version of at least 464 among the parsed sections, and text that
    // reads as escaped throughout. JoinLines ends the last line with a break too, so the two
    // trailing characters that IsEncoded leaves unchecked are just that break.
    return !lines.empty() && ReadInteger(FSectionLine, u"EmberLog Version", 0) >= 464 && IsEncoded(JoinLines(lines));
}

void TInMemIniFile::DecodeData(std::vector<std::u16string>& lines) {
    if (!IsStoredEncoded(lines)) return;
    for (auto& line : lines)
        if (!IsMarker(line)) line = DecodeLine(line);
}

void TInMemIniFile::EncodeData(std::vector<std::u16string>& lines) {
    if (lines.empty()) return;
    // Percent signs are doubled in a pass of their own before any escape is made; otherwise the
    // "%" of the new escapes would be doubled as well. "50%&" becomes "50%%&" and then
    // "50%%%U0026".
    for (auto& line : lines) {
        std::u16string doubled;
        for (char16_t c : line) {
            doubled += c;
            if (c == u'%') doubled += u'%';
        }
        line = std::move(doubled);
    }
    for (auto& line : lines) {
        if (IsMarker(line) || ReadsAsNumber(line)) continue;
        std::u16string out;
        for (char16_t c : line) {
            // Control characters, line breaks among them, must not split a stored line, and "&",
            // "<" and ">" must not disturb surrounding XML; a raw "<" or ">" would also make
            // IsEncoded reject the block.
            if (c < 32 || c == u'&' || c == u'<' || c == u'>' || c > 128)
                out += Escaped(c);
            else
                out += c;
        }
        line = std::move(out);
    }
}

void TInMemIniFile::UpdateFile() {
    // The new block.
    std::vector<std::u16string> lines;
    // The + 1 allows for the first line, which is inserted at the front later. One section with
    // two keys gives header index 1 and content indices 2 and 3.
    std::vector<std::size_t> headers, contents;  // indices after the first line goes in
    for (const auto& section : FSections) {
        headers.push_back(lines.size() + 1);
        lines.push_back(u"[" + section.Name + u"]");
        for (const auto& line : section.Lines) {
            contents.push_back(lines.size() + 1);
            lines.push_back(line);
        }
        lines.emplace_back();
    }
    // Each section leaves an empty line behind it; the last of these becomes the closing marker,
    // so no gap stands before it. With no sections the marker is simply added.
    if (lines.empty() || !lines.back().empty())
        lines.push_back(FLastLine);
    else
        lines.back() = FLastLine;
    lines.insert(lines.begin(), FFirstLine);
    EncodeData(lines);
    // What the line escapes leave that could end the block or start another
    // section or a comment: "]" inside a section name, and "[", ";" or a
    // blank at the start of a key line.
    for (std::size_t h : headers) {
        std::u16string& line = lines[h];
        if (IsMarker(line) || line.size() < 2) continue;
        std::u16string header = u"[";
        for (char16_t c : std::u16string_view(line).substr(1, line.size() - 2)) {
            if (c == u']')
                header += Escaped(c);
            else
                header += c;
        }
        line = header + u"]";
    }
    // Blanks at either end of a key or a value, which a reader trims, are
    // escaped too.
    for (std::size_t k : contents) {
        std::u16string& line = lines[k];
        if (IsMarker(line) || line.empty()) continue;
        // The replacements run from the end of the line to its start, so eq stays valid until its
        // last use. One blank at each end is enough: "k=  v" becomes "k=%U0020 v", and trimming
        // then stops at the "%".
        if (!line.empty() && line.back() == u' ') line.replace(line.size() - 1, 1, Escaped(u' '));
        if (const auto eq = line.find(u'='); eq != std::u16string::npos) {
            if (eq + 1 < line.size() && line[eq + 1] == u' ') line.replace(eq + 1, 1, Escaped(u' '));
            if (eq > 0 && line[eq - 1] == u' ') line.replace(eq - 1, 1, Escaped(u' '));
        }
        if (line[0] == u'[' || line[0] == u';' || line[0] == u' ') line.replace(0, 1, Escaped(line[0]));
    }
    // The trim removes the final line break, and the empty outer lines when the markers are empty;
    // the insertions below add their own breaks.
    const std::u16string block = Trim(JoinLines(lines));
    const std::vector<std::u16string> newLines = SplitTextLines(block);

    IOptionFiles& files = OptionFiles();
    const bool exists = files.FileExists(FFileName);
    std::vector<std::u16string> file;
    // A new or unmarked file is written as UTF-8; a file with a byte order mark keeps its
    // encoding.
    const TEncoding* encoding = &TEncoding::UTF8();
    if (exists) {
        const std::string bytes = files.ReadFile(FFileName);
        const TEncoding* marked = nullptr;
        if (DetectBufferEncodingDef(bytes, marked, nullptr) > 0) encoding = marked;
        file = LoadTextFileLines(FFileName);
    }

    // The file is read and searched again rather than relying on the state at construction, so
    // edits made around the block in the meantime are kept.
    TBlock found = ExtractIniSection(file);
    if (found.Start >= 0) {
        // Widen the block over the marker lines around it.
        if (!FFirstLine.empty() && found.Start > 0) {
            // Text in front of the old opening marker on the same line stays as a line of its own;
            // if there is none, the line joins the range to be replaced. The new block brings its
            // own markers, so leftovers would pile up with each update.
            std::u16string& before = file[static_cast<std::size_t>(found.Start - 1)];
            const auto at = before.find(FFirstLine);
            if (at != std::u16string::npos) {
                std::u16string kept = before.substr(0, at);
                while (!kept.empty() && kept.back() <= u' ') kept.pop_back();
                before = kept;
                if (kept.empty()) --found.Start;
            }
        }
        if (!FLastLine.empty() && static_cast<std::size_t>(found.Finish) + 1 < file.size()) {
            // ExtractIniSection stops at the line with the closing marker, so it can only be the
            // one after Finish. Text behind the marker, such as the end of an XML comment, is kept
            // on its own line below the new block.
            std::u16string& after = file[static_cast<std::size_t>(found.Finish + 1)];
            const auto at = after.find(FLastLine);
            if (at != std::u16string::npos) {
                std::u16string kept = after.substr(at + FLastLine.size());
                std::size_t lead = 0;
                while (lead < kept.size() && kept[lead] <= u' ') ++lead;
                kept.erase(0, lead);
                after = kept;
                if (kept.empty()) ++found.Finish;
            }
        }
        // Finish is inclusive, hence the + 1. The erase starts at Start, so that index still marks
        // the place for the new lines.
        file.erase(file.begin() + found.Start, file.begin() + found.Finish + 1);
        file.insert(file.begin() + found.Start, newLines.begin(), newLines.end());
    } else {
        std::u16string text = JoinLines(file);
        // Without a block to replace, the new one goes above the closing XML line, so that it
        // stays inside the document; if that line is not set or not found, it goes to the end.
        const auto at = FXMLLastLine.empty() ? std::u16string::npos : text.find(FXMLLastLine);
        if (at != std::u16string::npos) {
            // Stepping back over the indentation keeps the closing line whole, with its blanks
            // still in front of it.
            std::size_t pos = at;
            while (pos > 0 && (text[pos - 1] == u' ' || text[pos - 1] == u'\t')) --pos;
            // The block always starts a line of its own.
            const bool lineStart = pos == 0 || text[pos - 1] == u'\n' || text[pos - 1] == u'\r';
            text.insert(pos, (lineStart ? u"" : u"\r\n") + block + u"\r\n");
        } else {
            text += u"\r\n" + block + u"\r\n";
        }
        file = SplitTextLines(text);
    }
    std::string bytes(encoding->Preamble());
    // All lines are joined with CR LF, so a file with other line breaks is converted as a whole.
    bytes += encoding->GetBytes(JoinLines(file));
    files.WriteFile(FFileName, bytes);
    // The file gets back the times it had at construction, if they could be read then, so an
    // update does not show in its time stamps.
    if (FTimes.Success) files.SetTimes(FFileName, FTimes);
}

}  // namespace tolvane::errorreport
