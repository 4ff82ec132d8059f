/*
 * Turns the text of a loopback device configuration into a TLoopbackConfig, in two passes. The
 * first splits the text into sections of raw key and value strings and rejects bad syntax, unknown
 * keys and duplicates. The second goes through the sections by device number, checks their values
 * and fills the devices. The first error ends the parse with a message that names a line, and the
 * config is handed over only on success. UDP addresses have their own parser and formatter, which
 * are also usable alone.
 */
#include "LoopbackConfig.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <set>

namespace tolvane::midi {
namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Unsigned decimal without sign or spaces; false on anything else or overflow.
template <typename T>
bool ParseDecimal(std::string_view s, T& value) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // On overflow from_chars reports an error and leaves value unchanged.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    return ec == std::errc() && end == s.data() + s.size();
}

// Strict UTF-8 to UTF-16; false on malformed, overlong or surrogate sequences.
bool Utf8ToUtf16(std::string_view in, std::u16string& out) {
    out.clear();
    std::size_t i = 0;
    while (i < in.size()) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        std::uint32_t cp;
        std::size_t extra;
        // The lead byte gives the number of continuation bytes and the top bits of the code point.
        // A stray continuation byte such as 0x80 matches no pattern and is rejected.
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return false;
        }
        // Ensures that all continuation bytes exist before they are read. As i is below the size,
        // the subtraction cannot wrap.
        if (in.size() - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Smallest code point allowed for each count of extra bytes. C0 80 decodes to 0, which is
        // below 0x80, so it is refused as overlong.
        static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D
            // and lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return true;
}

// One section as read, with its values still unchecked text. line is that of the header, which the
// second pass uses for its errors.
struct TSection {
    bool isOutput = false;
    unsigned index = 0;
    std::size_t line = 0;
    std::map<std::string, std::string, std::less<>> values;
};

std::string LineError(std::size_t line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

// Accepts "out" or "in" followed by a device number below kMaxLoopbackDevices; a missing number
// fails in ParseDecimal.
std::optional<TSection> ParseSectionHeader(std::string_view name) {
    TSection section;
    std::string_view number;
    if (name.starts_with("out")) {
        section.isOutput = true;
        number = name.substr(3);
    } else if (name.starts_with("in")) {
        number = name.substr(2);
    } else {
        return std::nullopt;
    }
    // Gives each device a single spelling: "out01" is refused, while "out0" passes.
    if (number.size() > 1 && number.front() == '0') return std::nullopt;
    if (!ParseDecimal(number, section.index) || section.index >= kMaxLoopbackDevices) return std::nullopt;
    return section;
}

// Depends on the direction, so "listen" in an output section is reported as unknown.
bool IsKnownKey(bool isOutput, std::string_view key) {
    if (key == "name" || key == "open_error") return true;
    if (isOutput) return key == "technology" || key == "send" || key == "send_error";
    return key == "listen" || key == "start_error";
}

// Checks one section's values and fills its device; an error text otherwise.
std::string BuildName(const TSection& s, std::u16string& name) {
    const auto it = s.values.find("name");
    if (it == s.values.end()) return "missing name";
    if (!Utf8ToUtf16(it->second, name)) return "name is not valid UTF-8";
    // Length is counted in UTF-16 units, so a character above U+FFFF counts as two.
    if (name.empty() || name.size() > kMaxLoopbackNameLength) return "name must be 1 to 31 characters long";
    return {};
}

// The key is optional: when absent, code keeps its value and there is no error. An explicit 0 is
// refused.
std::string BuildCode(const TSection& s, const char* key, std::uint32_t& code) {
    const auto it = s.values.find(key);
    if (it == s.values.end()) return {};
    if (!ParseDecimal(it->second, code) || code == 0) return std::string(key) + " must be a non-zero decimal result code";
    return {};
}

// An empty result means success. Name and send are required; without a technology key the device
// keeps its default. On an error out may be partly filled, which does no harm as the caller then
// drops the whole config.
std::string BuildOutput(const TSection& s, TLoopbackOutput& out) {
    std::string error = BuildName(s, out.name);
    if (!error.empty()) return error;
    if (const auto it = s.values.find("technology"); it != s.values.end()) {
        if (it->second == "port")
            out.technology = TLoopbackTechnology::Port;
        else if (it->second == "synth")
            out.technology = TLoopbackTechnology::Synth;
        else
            return "technology must be port or synth";
    }
    const auto send = s.values.find("send");
    if (send == s.values.end()) return "missing send";
    if (!ParseUdpAddress(send->second, out.send)) return "send must be an IPv4 address and port (a.b.c.d:port)";
    error = BuildCode(s, "open_error", out.openError);
    if (error.empty()) error = BuildCode(s, "send_error", out.sendError);
    return error;
}

std::string BuildInput(const TSection& s, TLoopbackInput& in) {
    std::string error = BuildName(s, in.name);
    if (!error.empty()) return error;
    const auto listen = s.values.find("listen");
    if (listen == s.values.end()) return "missing listen";
    if (!ParseUdpAddress(listen->second, in.listen))
        return "listen must be an IPv4 address and port (a.b.c.d:port)";
    error = BuildCode(s, "open_error", in.openError);
    if (error.empty()) error = BuildCode(s, "start_error", in.startError);
    return error;
}

}  // namespace

// Writes address only after host and port have both passed, so a failed call leaves it untouched.
bool ParseUdpAddress(std::string_view text, TUdpAddress& address, bool allowPortZero) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = text.substr(0, colon);
    std::uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        // The first three parts end at a dot and the fourth takes the rest, so in "1.2.3.4.5" the
        // last part is "4.5" and fails as a number.
        const std::size_t dot = part < 3 ? host.find('.') : host.size();
        if (dot == std::string_view::npos) return false;
        const std::string_view digits = host.substr(0, dot);
        unsigned byte = 0;
        if (digits.size() > 3 || !ParseDecimal(digits, byte) || byte > 255) return false;
        value = (value << 8) | byte;
        host.remove_prefix(part < 3 ? dot + 1 : dot);
    }
    unsigned port = 0;
    const std::string_view portText = text.substr(colon + 1);
    if (portText.size() > 5 || !ParseDecimal(portText, port) || port > 65535) return false;
    if (port == 0 && !allowPortZero) return false;
    address.host = value;
    address.port = static_cast<std::uint16_t>(port);
    return true;
}

// Inverse of ParseUdpAddress: the highest byte of host is printed first.
std::string FormatUdpAddress(const TUdpAddress& a) {
    return std::to_string(a.host >> 24) + "." + std::to_string((a.host >> 16) & 0xFF) + "." +
           std::to_string((a.host >> 8) & 0xFF) + "." + std::to_string(a.host & 0xFF) + ":" +
           std::to_string(a.port);
}

TLoopbackParseResult ParseLoopbackConfig(std::string_view text) {
    TLoopbackParseResult result;
    // Drops a UTF-8 byte order mark, which would otherwise stick to the first line and hide its
    // '[' or '#'.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    std::vector<TSection> sections;
    std::set<std::pair<bool, unsigned>> seen;
    std::size_t lineNumber = 0;
    // Runs up to and including pos == size, so a last line without a newline is read and a final
    // newline yields one more blank line. Empty text gives a valid config without devices.
    for (std::size_t pos = 0; pos <= text.size();) {
        ++lineNumber;
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A semicolon starts a comment anywhere, so no value can contain one; '#' does so only at
        // the start of a line.
        if (const std::size_t semicolon = line.find(';'); semicolon != std::string_view::npos)
            line = line.substr(0, semicolon);
        line = Trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Also catches a lone "[", so the line has at least two characters when both brackets
            // are cut off below.
            if (line.back() != ']') {
                result.error = LineError(lineNumber, "section header without ']'");
                return result;
            }
            auto section = ParseSectionHeader(Trim(line.substr(1, line.size() - 2)));
            if (!section) {
                result.error = LineError(lineNumber, "unknown section " + std::string(line) +
                                                         " (expected [out0].. or [in0]..)");
                return result;
            }
            if (!seen.insert({section->isOutput, section->index}).second) {
                result.error = LineError(lineNumber, "section " + std::string(line) + " appears twice");
                return result;
            }
            section->line = lineNumber;
            sections.push_back(std::move(*section));
        } else {
            const std::size_t equals = line.find('=');
            if (equals == std::string_view::npos) {
                result.error = LineError(lineNumber, "expected key=value or [section]");
                return result;
            }
            if (sections.empty()) {
                result.error = LineError(lineNumber, "key outside a section");
                return result;
            }
            const std::string key(Trim(line.substr(0, equals)));
            // Fetched anew for each key line, as adding a section may move the vector's elements.
            TSection& section = sections.back();
            if (!IsKnownKey(section.isOutput, key)) {
                result.error = LineError(lineNumber, "unknown key \"" + key + "\"");
                return result;
            }
            // Only the first '=' separates, so a value may contain more of them. emplace does not
            // overwrite, which is how a repeated key shows.
            if (!section.values.emplace(key, std::string(Trim(line.substr(equals + 1)))).second) {
                result.error = LineError(lineNumber, "key \"" + key + "\" appears twice");
                return result;
            }
        }
    }

    TLoopbackConfig config;
    // The maps point into sections, which must not change from here on. They sort by device
    // number, so the order of sections in the text does not matter.
    std::map<unsigned, const TSection*> outputs, inputs;
    for (const TSection& s : sections) (s.isOutput ? outputs : inputs)[s.index] = &s;
    for (auto* table : {&outputs, &inputs}) {
        unsigned expected = 0;
        for (const auto& [index, section] : *table) {
            // With [out0] and [out2], the second round finds index 2 where 1 is expected and
            // reports the line of [out2].
            if (index != expected) {
                result.error = LineError(section->line, "device numbers must run from 0 without gaps");
                return result;
            }
            ++expected;
            std::string error;
            if (section->isOutput) {
                // Appending in number order without gaps makes the position in the vector equal
                // the device number.
                error = BuildOutput(*section, config.outputs.emplace_back());
            } else {
                error = BuildInput(*section, config.inputs.emplace_back());
            }
            if (!error.empty()) {
                result.error = LineError(section->line, error);
                return result;
            }
        }
    }
    result.ok = true;
    result.config = std::move(config);
    return result;
}

}  // namespace tolvane::midi
