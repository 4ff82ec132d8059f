/*
 * Reads and changes option files through one replaceable access object, either on disk or in
 * memory. The INI reader and writer are built on the virtual whole-file calls, so an access that
 * implements those gets INI support with them. Changing a value checks the entry, decodes the
 * whole file, edits its list of lines and writes everything back in the same encoding. Reader and
 * writer share the trimming, line splitting and header test, which keeps their idea of a section
 * the same.
 */
#include "EClassesOptionFiles.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "EEncoding.h"
#include "Exception.h"

namespace tolvane::errorreport {

namespace {

TStdOptionFiles gStdFiles;
// Borrowed, not owned: nothing here deletes the installed access, so it must outlive its
// installation.
IOptionFiles* gFiles = nullptr;

// Strips every character up to the blank at both ends, tabs and other control characters included.
// The result points into the caller's text.
std::u16string_view TrimView(std::u16string_view s) {
    while (!s.empty() && s.front() <= u' ') s.remove_prefix(1);
    while (!s.empty() && s.back() <= u' ') s.remove_suffix(1);
    return s;
}

// Folds only a to z, so "Key" equals "KEY" but accented letters must match exactly. The result
// does not depend on the locale.
bool SameTextAscii(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
        if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
        if (x != y) return false;
    }
    return true;
}

// CR, LF and CR LF each end one line, and empty lines are kept. A line end at the very end adds no
// empty line: "a\r\n" gives just "a", so rewriting a file does not make it grow. The views are
// valid only while the text lives.
std::vector<std::u16string_view> SplitLines(std::u16string_view text) {
    std::vector<std::u16string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find_first_of(u"\r\n", start);
        if (end == std::u16string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        if (end < text.size() && text[end] == u'\r' && end + 1 < text.size() && text[end + 1] == u'\n') ++end;
        start = end + 1;
    }
    return lines;
}

bool IsSectionHeader(std::u16string_view line, std::u16string_view section) {
    line = TrimView(line);
    // The length test comes first because front and back need a character and the substring length
    // must not go below 0. "[ Main ]" matches the section "Main".
    return line.size() >= 2 && line.front() == u'[' && line.back() == u']' &&
           SameTextAscii(TrimView(line.substr(1, line.size() - 2)), section);
}

std::filesystem::path PathOf(std::u16string_view name) { return std::filesystem::path(std::u16string(name)); }

}  // namespace

void CheckIniEntry(std::u16string_view section, std::u16string_view key, std::u16string_view value) {
    // The length is given because a literal without it would end at the NUL, which would then not
    // be refused.
    constexpr std::u16string_view kLineEnds(u"\r\n\0", 3);
    auto refuse = [](std::u16string_view what, std::u16string_view text) {
        throw EConvertError(u"The INI " + std::u16string(what) + u" \"" + std::u16string(text) +
                            u"\" would not read back as it was written");
    };
    if (section.find_first_of(kLineEnds) != std::u16string_view::npos ||
        section.find(u']') != std::u16string_view::npos)
        refuse(u"section", section);
    // Readers trim a line before looking at its first character, so " ;x" would be read as a
    // comment and is refused like ";x".
    const std::u16string_view name = TrimView(key);
    if (key.find_first_of(kLineEnds) != std::u16string_view::npos || key.find(u'=') != std::u16string_view::npos ||
        (!name.empty() && (name.front() == u'[' || name.front() == u';')))
        refuse(u"key", key);
    // "=" is allowed in a value, since readers split at the first one only.
    if (value.find_first_of(kLineEnds) != std::u16string_view::npos) refuse(u"value", value);
}

IOptionFiles& OptionFiles() noexcept { return gFiles ? *gFiles : gStdFiles; }
void SetOptionFiles(IOptionFiles* files) noexcept { gFiles = files; }

std::vector<std::u16string> IOptionFiles::ReadIniSection(std::u16string_view name, std::u16string_view section) {
    std::vector<std::u16string> result;
    if (!FileExists(name)) return result;
    const std::u16string text = DecodeTextBuffer(ReadFile(name), nullptr);
    bool inside = false;
    for (std::u16string_view line : SplitLines(text)) {
        const std::u16string_view trimmed = TrimView(line);
        if (!trimmed.empty() && trimmed.front() == u'[') {
            // The next line that starts with "[" ends the section, so a second section of the same
            // name is not merged in.
            if (inside) break;
            inside = IsSectionHeader(trimmed, section);
            continue;
        }
        if (!inside || trimmed.empty() || trimmed.front() == u';') continue;
        // Split at the first "=": " a = b=c " becomes "a=b=c". A line without "=" is passed on
        // whole.
        const auto eq = trimmed.find(u'=');
        if (eq == std::u16string_view::npos)
            result.emplace_back(trimmed);
        else
            result.push_back(std::u16string(TrimView(trimmed.substr(0, eq))) + u"=" +
                             std::u16string(TrimView(trimmed.substr(eq + 1))));
    }
    return result;
}

void IOptionFiles::WriteIniValue(std::u16string_view name, std::u16string_view section, std::u16string_view key,
                                 std::u16string_view value) {
    // Checked before the file is read, so a refused entry leaves it untouched.
    CheckIniEntry(section, key, value);
    std::string bytes = FileExists(name) ? ReadFile(name) : std::string();
    const TEncoding* encoding = nullptr;
    // The detection sets the encoding and returns the length of the mark, which is skipped here
    // and written again at the end. A missing file goes the same way with empty bytes.
    const std::size_t mark = DetectBufferEncoding(bytes, encoding);
    const std::u16string text = encoding->GetString(std::string_view(bytes).substr(mark));
    std::vector<std::u16string> lines;
    for (auto line : SplitLines(text)) lines.emplace_back(line);
    // Readers trim the key; written with a blank in front, other readers
    // take the line for the continuation of the value above.
    key = TrimView(key);
    const std::u16string entry = std::u16string(key) + u"=" + std::u16string(value);
    // The number of lines stands for "section not found"; only the first matching header is used.
    std::size_t header = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (IsSectionHeader(lines[i], section)) {
            header = i;
            break;
        }
    if (header == lines.size()) {
        lines.push_back(u"[" + std::u16string(section) + u"]");
        lines.push_back(entry);
    } else {
        // last follows the last line that is not blank, so a new key lands before the blank lines
        // that part two sections. For "[A]", "x=1", "", "[B]" it ends at 1 and the entry goes in
        // at 2.
        std::size_t end = header + 1, last = header;
        for (; end < lines.size(); ++end) {
            const std::u16string_view trimmed = TrimView(lines[end]);
            if (!trimmed.empty() && trimmed.front() == u'[') break;
            if (!trimmed.empty()) last = end;
            const auto eq = trimmed.find(u'=');
            if (eq != std::u16string_view::npos && SameTextAscii(TrimView(trimmed.substr(0, eq)), key)) {
                lines[end] = entry;
                // No line has this index, so it marks the key as replaced and prevents the
                // insertion below.
                last = lines.size();
                break;
            }
        }
        if (last != lines.size()) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last + 1), entry);
    }
    std::u16string out;
    // Every line is written with CR LF, whatever line ends the file had before.
    for (const auto& line : lines) out += line + u"\r\n";
    const bool withMark = mark != 0;
    std::string result = withMark ? std::string(encoding->Preamble()) : std::string();
    result += encoding->GetBytes(out);
    WriteFile(name, result);
}

// ---- standard-library files ----

bool TStdOptionFiles::FileExists(std::u16string_view name) {
    // With an error code, a failed query gives False instead of an exception; a folder is not a
    // file here either.
    std::error_code ec;
    return std::filesystem::is_regular_file(PathOf(name), ec);
}

std::string TStdOptionFiles::ReadFile(std::u16string_view name) {
    // Binary, so that line ends and encoded bytes arrive unchanged.
    std::ifstream in(PathOf(name), std::ios::binary);
    if (!in) throw EFOpenError(u"Cannot open file \"" + std::u16string(name) + u"\"");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void TStdOptionFiles::WriteFile(std::u16string_view name, std::string_view bytes) {
    std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
    if (!out) throw EFCreateError(u"Cannot create file \"" + std::u16string(name) + u"\"");
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only then still shows in the test below.
    out.close();
    if (!out) throw EFCreateError(u"Cannot create file \"" + std::u16string(name) + u"\"");
}

void TStdOptionFiles::RemoveFile(std::u16string_view name) {
    // Errors are dropped, so removing a missing file does nothing.
    std::error_code ec;
    std::filesystem::remove(PathOf(name), ec);
}

TOptionFileTimes TStdOptionFiles::GetTimes(std::u16string_view name) {
    TOptionFileTimes times;
    std::error_code ec;
    const auto stamp = std::filesystem::last_write_time(PathOf(name), ec);
    if (ec) return times;
    // Ticks of the library's file clock, whose epoch is its own: good for SetTimes and for
    // comparing with each other, not as a calendar date. Creation and LastAccess stay 0.
    times.LastWrite = static_cast<std::uint64_t>(stamp.time_since_epoch().count());
    times.Success = true;
    return times;
}

void TStdOptionFiles::SetTimes(std::u16string_view name, const TOptionFileTimes& times) {
    // Times that could not be read are not applied; their zeros would otherwise become the file's
    // stamp.
    if (!times.Success) return;
    using clock = std::filesystem::file_time_type;
    std::error_code ec;
    std::filesystem::last_write_time(
        PathOf(name), clock(clock::duration(static_cast<clock::duration::rep>(times.LastWrite))), ec);
}

// ---- memory files ----

bool TMemoryOptionFiles::FileExists(std::u16string_view name) { return Files.find(name) != Files.end(); }

std::string TMemoryOptionFiles::ReadFile(std::u16string_view name) {
    const auto it = Files.find(name);
    if (it == Files.end()) throw EFOpenError(u"Cannot open file \"" + std::u16string(name) + u"\"");
    return it->second.Bytes;
}

void TMemoryOptionFiles::WriteFile(std::u16string_view name, std::string_view bytes) {
    auto it = Files.find(name);
    // Tested before any change, so a refused write leaves bytes and times as they were.
    if (it != Files.end() && it->second.ReadOnly)
        throw EFCreateError(u"Cannot create file \"" + std::u16string(name) + u"\"");
    // Creation takes a clock step of its own, so a new file's creation time lies one below its
    // first write time. Later writes leave it alone.
    if (it == Files.end()) {
        it = Files.emplace(std::u16string(name), TFile{}).first;
        it->second.Times.Creation = ++FClock;
    }
    it->second.Bytes.assign(bytes);
    it->second.Times.LastWrite = it->second.Times.LastAccess = ++FClock;
    it->second.Times.Success = true;
}

void TMemoryOptionFiles::RemoveFile(std::u16string_view name) {
    const auto it = Files.find(name);
    if (it != Files.end()) Files.erase(it);
}

TOptionFileTimes TMemoryOptionFiles::GetTimes(std::u16string_view name) {
    const auto it = Files.find(name);
    return it == Files.end() ? TOptionFileTimes{} : it->second.Times;
}

void TMemoryOptionFiles::SetTimes(std::u16string_view name, const TOptionFileTimes& times) {
    const auto it = Files.find(name);
    // Sets the stamps without moving the clock, and does not create an unknown file.
    if (it != Files.end() && times.Success) it->second.Times = times;
}

}  // namespace tolvane::errorreport
