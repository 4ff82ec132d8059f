// The text forms of the system facts a report shows (unit ESysInfo,
// platform-free part): the Windows version index and names, service pack,
// command-line parameters, network addresses and the per-adapter lists,
// privileges, processor and video card lines, the rules of a control's
// reported text, and a process's priority class from its base priority.
// The Win32 readers (win/ESysInfo.h) gather the raw values and format them
// through these.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::errorreport {

// 1 "2000", 2 "XP", 3 "2003", 4 "Vista", 5 "2008", 6 "7", 7 "2008 R2", 8
// "8", 9 "2012"; 0 is not recognised.
extern const std::array<std::u16string_view, 10> kWindowsVersionNames;
// The version index of an OSVERSIONINFOEX's answer (platform 2 = NT,
// product type 1 = workstation); 0 for anything not in the table.
std::int32_t WindowsVersionIndex(std::uint32_t platformId, std::uint32_t major, std::uint32_t minor,
                                 std::uint32_t productType);
// Vista or later: major 6 and above (6.3 and 10.0 included).
bool IsVistaOrLaterVersion(std::uint32_t major);
// "Microsoft Windows <name>" or "Microsoft Windows <major>.<minor>", then
// " (64 bit)" or " (32 bit)".
std::u16string OSTypeText(std::int32_t versionIndex, std::uint32_t major, std::uint32_t minor, bool is64Bit);
std::u16string PlatformNameText(bool is64Bit);
// "" / "Service pack 2" / "Service pack 1.1".
std::u16string ServicePackText(std::uint32_t major, std::uint32_t minor);
// The command line without the program (quoted or not), trimmed.
std::u16string ApplicationParametersText(std::u16string_view commandLine);
// Milliseconds since start as a day count.
double UpTimeDays(std::uint64_t milliseconds);

// "10.0.0.138" -> "010.000.000.138"; empty -> "000.000.000.000".
std::u16string FormatIPAddress(std::u16string_view address);

// One adapter's addresses as the adapter list gives them.
struct TAdapterAddresses {
    bool DhcpEnabled = false;
    std::u16string IP, Mask, Gateway;
    bool DnsKnown = false;             // the per-adapter query succeeded
    std::vector<std::u16string> Dns;  // its DNS servers in order
};
// The six texts of the network facts, each a list over all adapters
// joined by " - ".
struct TNetworkInfoTexts {
    std::u16string IP, Mask, Gateway, DNS1, DNS2, DHCP;
};
TNetworkInfoTexts NetworkInfoTexts(const std::vector<TAdapterAddresses>& adapters);

// "<name padded to 31> - ON" / " - OFF", then CR LF.
std::u16string PrivilegeLine(std::u16string_view name, bool enabled);
// The processor's name string, else "Vendor - Identifier" (or either), else
// "Unknown CPU"; each part trimmed.
std::u16string ProcessorNameText(std::u16string_view nameString, std::u16string_view vendor,
                                 std::u16string_view identifier);
// "Name (driver X - RAM N)" or, with Memory 0, "Name (driver X)".
std::u16string VideoCardText(std::u16string_view name, std::u16string_view driverVersion, std::uint32_t memory);
// "pName (driver <product version without blanks>)".
std::u16string PrinterText(std::u16string_view printerName, std::u16string_view driverProductVersion);

// What a report shows of a control: empty for a multi-line edit or memo,
// the text as asterisks for a password edit, else the text. Class and
// style are those of the window whose text it is.
inline constexpr std::uint32_t kES_MULTILINE = 4;
inline constexpr std::uint32_t kES_PASSWORD = 0x20;
bool IsControlTextHidden(std::u16string_view className, std::uint32_t style);
std::u16string ReportedControlText(std::u16string_view className, std::uint32_t style, std::u16string_view text);

// The priority class of a process snapshot's base priority (0 gives 0).
std::uint32_t PriorityClassOfBasePriority(std::int32_t basePriority);

// A device path (\Device\HarddiskVolume1\dir\a.exe) as a drive path; the
// device name (up to the third "\") is compared, case-insensitively, with
// the target of each drive letter A to Z (Target(letter) gives it, empty
// when none). Empty when no drive maps.
std::u16string DevicePathToDrivePath(std::u16string_view devicePath,
                                     const std::function<std::u16string(char16_t letter)>& target);

// Text trimmed of characters up to the blank.
std::u16string TrimmedText(std::u16string_view text);
// ASCII case-insensitive comparison.
bool SameTextIgnoringCase(std::u16string_view a, std::u16string_view b) noexcept;

}  // namespace tolvane::errorreport
