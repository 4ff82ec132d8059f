/*
 * Turns raw system values into the strings and codes that an error report shows. The functions
 * keep no state between calls and take what they need as arguments; the lookup that needs the
 * system, the target of a drive letter, comes in as a callback. WindowsVersionIndex yields an
 * index that OSTypeText turns into a name through the shared table. TrimmedText and the ASCII case
 * helpers carry the command-line, processor and control rules, and FormatIPAddress supplies the
 * cells that NetworkInfoTexts joins adapter by adapter.
 */
#include "ESysInfoTexts.h"

#include "Format.h"

namespace tolvane::errorreport {

namespace {

// Changes a to z only, so accented and other letters compare by exact code unit, independent of
// the locale.
char16_t AsciiUpper(char16_t c) noexcept { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

std::u16string AsciiUpperText(std::u16string_view s) {
    std::u16string out(s);
    for (char16_t& c : out) c = AsciiUpper(c);
    return out;
}

void RemoveTrailingSeparator(std::u16string& text) {
    constexpr std::u16string_view kSeparator = u" - ";
    if (text.ends_with(kSeparator)) text.resize(text.size() - kSeparator.size());
}

}  // namespace

// The positions must stay in step with the numbers WindowsVersionIndex returns. Entry 0 is a
// filler for "not recognised", which OSTypeText does not print.
const std::array<std::u16string_view, 10> kWindowsVersionNames{u"",      u"2000", u"XP", u"2003",    u"Vista",
                                                               u"2008",  u"7",    u"2008 R2", u"8", u"2012"};

std::int32_t WindowsVersionIndex(std::uint32_t platformId, std::uint32_t major, std::uint32_t minor,
                                 std::uint32_t productType) {
    constexpr std::uint32_t kPlatformNT = 2, kWorkstation = 1;
    if (platformId != kPlatformNT) return 0;
    const bool workstation = productType == kWorkstation;
    if (major == 5) {
        if (minor == 0) return 1;
        if (minor == 1) return 2;
        // Version 5.2 is shared: a workstation (64-bit XP) maps to "XP", anything else to "2003".
        if (minor == 2) return workstation ? 2 : 3;
    } else if (major == 6) {
        // From here client and server share a version number and only the product type separates
        // them: 6.1 gives 6 ("7") for a workstation and 7 ("2008 R2") otherwise. A higher minor
        // such as 6.3 falls through to 0.
        if (minor == 0) return workstation ? 4 : 5;
        if (minor == 1) return workstation ? 6 : 7;
        if (minor == 2) return workstation ? 8 : 9;
    }
    return 0;
}

bool IsVistaOrLaterVersion(std::uint32_t major) { return major >= 6; }

std::u16string OSTypeText(std::int32_t versionIndex, std::uint32_t major, std::uint32_t minor, bool is64Bit) {
    std::u16string text = u"Microsoft Windows ";
    // The range check comes before the cast to an unsigned index, so a negative or too large index
    // takes the numeric form. Index 0 with version 10.0 on 64 bits gives "Microsoft Windows 10.0
    // (64 bit)".
    if (versionIndex > 0 && versionIndex < static_cast<std::int32_t>(kWindowsVersionNames.size()))
        text += kWindowsVersionNames[static_cast<std::size_t>(versionIndex)];
    else
        text += Format(u"%u.%u", major, minor);
    text += is64Bit ? u" (64 bit)" : u" (32 bit)";
    return text;
}

std::u16string PlatformNameText(bool is64Bit) { return is64Bit ? u"Windows x86-64" : u"Windows x86-32"; }

std::u16string ServicePackText(std::uint32_t major, std::uint32_t minor) {
    // Major 0 means no service pack, whatever the minor says.
    if (major == 0) return {};
    std::u16string text = Format(u"Service pack %u", major);
    if (minor != 0) text += Format(u".%u", minor);
    return text;
}

std::u16string TrimmedText(std::u16string_view s) {
    // b and e bound the half-open range that is kept. For text made of blanks only, b reaches e,
    // the second loop does not run, and the result is empty.
    std::size_t b = 0, e = s.size();
    while (b < e && s[b] <= u' ') ++b;
    while (e > b && s[e - 1] <= u' ') --e;
    return std::u16string(s.substr(b, e - b));
}

bool SameTextIgnoringCase(std::u16string_view a, std::u16string_view b) noexcept {
    // Equal lengths are what make b[i] valid in the loop below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
    return true;
}

std::u16string ApplicationParametersText(std::u16string_view commandLine) {
    // Trimming first lets the quote test look at the real first character and means a blank found
    // later has something after it.
    const std::u16string line = TrimmedText(commandLine);
    std::size_t rest;
    if (!line.empty() && line[0] == u'"') {
        const std::size_t close = line.find(u'"', 1);
        // An opening quote without a partner leaves no way to tell where the program ends, so no
        // parameters are reported.
        if (close == std::u16string::npos) return {};
        rest = close + 1;
    } else {
        const std::size_t blank = line.find(u' ');
        if (blank == std::u16string::npos) return {};
        rest = blank + 1;
    }
    // For "C:\a b\x.exe" /q in quotes as shown, the closing quote ends the program and " /q" is
    // trimmed to "/q". When the closing quote is the last character, rest equals the length, which
    // substr accepts and answers with an empty view.
    return TrimmedText(std::u16string_view(line).substr(rest));
}

// 86400000 is 24 * 60 * 60 * 1000, the milliseconds of a day; 129600000 gives 1.5.
double UpTimeDays(std::uint64_t milliseconds) { return static_cast<double>(milliseconds) / 86400000.0; }

std::u16string FormatIPAddress(std::u16string_view address) {
    if (address.empty()) return u"000.000.000.000";
    std::u16string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = address.find(u'.', start);
        // After the last dot the count is npos, which takes the remainder. A trailing dot leaves
        // start at the length, still valid, and yields an empty part: "1." becomes "001.000".
        std::u16string_view part = address.substr(start, dot == std::u16string_view::npos ? dot : dot - start);
        // Parts are only padded, not checked or cut; one of three or more characters passes
        // unchanged.
        if (part.size() < 3) out.append(3 - part.size(), u'0');
        out += part;
        if (dot == std::u16string_view::npos) break;
        out += u'.';
        start = dot + 1;
    }
    return out;
}

TNetworkInfoTexts NetworkInfoTexts(const std::vector<TAdapterAddresses>& adapters) {
    constexpr std::u16string_view kSeparator = u" - ";
    const std::u16string none = FormatIPAddress(u"");
    TNetworkInfoTexts t;
    for (const TAdapterAddresses& a : adapters) {
        // Both words are padded to one width so that the entries of successive adapters line up.
        t.DHCP += a.DhcpEnabled ? u"ON             " : u"OFF            ";
        t.DHCP += kSeparator;
        (t.IP += FormatIPAddress(a.IP)) += kSeparator;
        (t.Mask += FormatIPAddress(a.Mask)) += kSeparator;
        (t.Gateway += FormatIPAddress(a.Gateway)) += kSeparator;
        // Unknown or missing DNS servers still add a placeholder. Thus the n-th entry of each of
        // the six lists belongs to the same adapter.
        if (!a.DnsKnown) {
            (t.DNS1 += none) += kSeparator;
            (t.DNS2 += none) += kSeparator;
        } else {
            (t.DNS1 += a.Dns.empty() ? none : FormatIPAddress(a.Dns[0])) += kSeparator;
            (t.DNS2 += a.Dns.size() < 2 ? none : FormatIPAddress(a.Dns[1])) += kSeparator;
        }
    }
    // Each entry was written with a separator after it, so the last one is cut here. With no
    // adapters the texts are empty and stay so.
    for (std::u16string* s : {&t.IP, &t.Mask, &t.Gateway, &t.DNS1, &t.DNS2, &t.DHCP}) RemoveTrailingSeparator(*s);
    return t;
}

std::u16string PrivilegeLine(std::u16string_view name, bool enabled) {
    std::u16string line(name);
    // A name of 31 characters or more is kept whole, which moves its ON or OFF to the right.
    if (line.size() < 31) line.append(31 - line.size(), u' ');
    line += enabled ? u" - ON" : u" - OFF";
    line += u"\r\n";
    return line;
}

std::u16string ProcessorNameText(std::u16string_view nameString, std::u16string_view vendor,
                                 std::u16string_view identifier) {
    std::u16string result = TrimmedText(nameString);
    if (!result.empty()) return result;
    const std::u16string v = TrimmedText(vendor), id = TrimmedText(identifier);
    result = !v.empty() && !id.empty() ? Format(u"%s - %s", v, id) : v;
    return result.empty() ? std::u16string(u"Unknown CPU") : result;
}

std::u16string VideoCardText(std::u16string_view name, std::u16string_view driverVersion, std::uint32_t memory) {
    if (memory != 0)
        return Format(u"%s (driver %s - RAM %u)", TrimmedText(name), TrimmedText(driverVersion), memory);
    return Format(u"%s (driver %s)", name, driverVersion);
}

std::u16string PrinterText(std::u16string_view printerName, std::u16string_view driverProductVersion) {
    std::u16string version;
    // Drops blanks inside the version too, so "6, 1, 7600" becomes "6,1,7600".
    for (char16_t c : driverProductVersion)
        if (c != u' ') version += c;
    return Format(u"%s (driver %s)", printerName, version);
}

bool IsControlTextHidden(std::u16string_view className, std::uint32_t style) {
    // The class is matched by substring in upper case, so derived names such as "TMemo" or
    // "RichEdit20W" count. The style bit is read only together with the class, because other
    // window classes give the same bit another meaning.
    const std::u16string cls = AsciiUpperText(TrimmedText(className));
    return (cls.find(u"EDIT") != std::u16string::npos || cls.find(u"MEMO") != std::u16string::npos) &&
           (style & kES_MULTILINE) != 0;
}

std::u16string ReportedControlText(std::u16string_view className, std::uint32_t style, std::u16string_view text) {
    // Runs before the password test, so a multi-line password edit gives an empty text, not
    // asterisks.
    if (IsControlTextHidden(className, style)) return {};
    const std::u16string cls = AsciiUpperText(TrimmedText(className));
    if (!text.empty() && cls.find(u"EDIT") != std::u16string::npos && (style & kES_PASSWORD) != 0)
        return std::u16string(text.size(), u'*');
    return std::u16string(text);
}

std::uint32_t PriorityClassOfBasePriority(std::int32_t base) {
    // The tests run upwards and each checks only its upper bound, so their order matters: 8 passes
    // the first three and gives 0x20, 13 gives 0x80, 24 gives 0x100.
    if (base <= 0) return 0;
    if (base <= 5) return 0x40;       // IDLE
    if (base <= 7) return 0x4000;     // BELOW_NORMAL
    if (base <= 9) return 0x20;       // NORMAL
    if (base <= 12) return 0x8000;    // ABOVE_NORMAL
    if (base <= 23) return 0x80;      // HIGH
    return 0x100;                     // REALTIME
}

std::u16string DevicePathToDrivePath(std::u16string_view devicePath,
                                     const std::function<std::u16string(char16_t letter)>& target) {
    std::size_t third = std::u16string_view::npos, found = 0;
    // Finds the third backslash. In \Device\HarddiskVolume1\dir\a.exe it is at index 23, so the
    // device is \Device\HarddiskVolume1 and the tail \dir\a.exe; if C has that target the result
    // is C:\dir\a.exe.
    for (std::size_t i = 0; i < devicePath.size(); ++i)
        if (devicePath[i] == u'\\' && ++found == 3) {
            third = i;
            break;
        }
    const std::u16string_view device = devicePath.substr(0, third);
    // With fewer than three backslashes the whole path is the device and the tail is empty. The
    // check is needed because substr(npos) would throw.
    const std::u16string_view tail = third == std::u16string_view::npos ? std::u16string_view() : devicePath.substr(third);
    if (device.empty()) return {};
    // The lowest matching letter wins when several drives share a target. The callback must hold a
    // function, since calling an empty one throws.
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
        const std::u16string t = target(letter);
        if (!t.empty() && SameTextIgnoringCase(device, t)) return std::u16string(1, letter) + u":" + std::u16string(tail);
    }
    return {};
}

}  // namespace tolvane::errorreport
