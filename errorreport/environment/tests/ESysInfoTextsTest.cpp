// The text forms of the system facts, the virtual-machine detector order
// over injected probes, and the development-environment records.
#include <gtest/gtest.h>

#include <cstring>

#include "ESysInfoIDE.h"
#include "ESysInfoTexts.h"
#include "ESysInfoVirtualMachine.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;
using tolvane::Utf16ToUtf8;

TEST(SystemTexts, WindowsVersionIndexAndOSType) {
    // The product value tells workstation (1) from domain controller (2) and server (3), as in the
    // Windows version structure. It separates releases that share a number: 6.0 is Vista for 1 and
    // 2008 for 3.
    struct Case {
        std::uint32_t platform, major, minor, product;
        const char16_t* type64;
        bool vista;
    };
    const Case cases[] = {
        {2, 5, 0, 1, u"Microsoft Windows 2000 (64 bit)", false},
        {2, 5, 1, 1, u"Microsoft Windows XP (64 bit)", false},
        {2, 5, 2, 1, u"Microsoft Windows XP (64 bit)", false},  // XP x64 is 5.2 on a workstation
        {2, 5, 2, 3, u"Microsoft Windows 2003 (64 bit)", false},
        {2, 6, 0, 1, u"Microsoft Windows Vista (64 bit)", true},
        {2, 6, 0, 3, u"Microsoft Windows 2008 (64 bit)", true},
        {2, 6, 1, 1, u"Microsoft Windows 7 (64 bit)", true},
        {2, 6, 1, 2, u"Microsoft Windows 2008 R2 (64 bit)", true},
        {2, 6, 2, 1, u"Microsoft Windows 8 (64 bit)", true},
        {2, 6, 2, 3, u"Microsoft Windows 2012 (64 bit)", true},
        {2, 6, 3, 1, u"Microsoft Windows 6.3 (64 bit)", true},   // not in the table, still Vista or later
        {2, 10, 0, 1, u"Microsoft Windows 10.0 (64 bit)", true},
        {1, 4, 10, 1, u"Microsoft Windows 4.10 (64 bit)", false},  // not NT: index 0
        {2, 4, 0, 1, u"Microsoft Windows 4.0 (64 bit)", false},
    };
    for (const Case& c : cases) {
        const std::int32_t index = WindowsVersionIndex(c.platform, c.major, c.minor, c.product);
        // Runs in two steps: the version gives a table index, the index gives the name. Major and
        // minor are passed again because index 0 has no name and the text then shows the numbers,
        // as in 10.0.
        EXPECT_EQ(Utf16ToUtf8(OSTypeText(index, c.major, c.minor, true)), Utf16ToUtf8(c.type64)) << c.major << "." << c.minor;
        // Looks at the major number alone, so versions that the name table does not know are still
        // classified: 6.3 and 10.0 are later, 4.10 is not.
        EXPECT_EQ(IsVistaOrLaterVersion(c.major), c.vista) << c.major << "." << c.minor;
    }
    // Index 6 is written out here, so entries put ahead of Windows 7 in the table would break this
    // line. The flag changes only the bit count.
    EXPECT_EQ(OSTypeText(6, 6, 1, false), u"Microsoft Windows 7 (32 bit)");
    EXPECT_EQ(PlatformNameText(true), u"Windows x86-64");
    EXPECT_EQ(PlatformNameText(false), u"Windows x86-32");
}

TEST(SystemTexts, ServicePackParametersAndUptime) {
    EXPECT_EQ(ServicePackText(0, 0), u"");
    // The minor number alone gives no text: without a major service pack there is nothing to
    // report. A minor of 0 is left out, hence 2 and not 2.0.
    EXPECT_EQ(ServicePackText(0, 3), u"");
    EXPECT_EQ(ServicePackText(2, 0), u"Service pack 2");
    EXPECT_EQ(ServicePackText(1, 1), u"Service pack 1.1");
    struct Case {
        const char16_t* line;
        const char16_t* params;
    };
    // The program name ends at its closing quote, or at the first blank when it is unquoted. Outer
    // blanks of the rest are trimmed, quotes inside it stay. With an unclosed quote the whole line
    // counts as the program name and no parameters remain.
    const Case cases[] = {
        {u"C:\\p\\a.exe", u""},
        {u"\"C:\\Program Files\\a.exe\"", u""},
        {u"\"C:\\Program Files\\a.exe\"   -x  \"y z\"  ", u"-x  \"y z\""},
        {u"  a.exe /s ", u"/s"},
        {u"\"C:\\unclosed a.exe -x", u""},
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(Utf16ToUtf8(ApplicationParametersText(c.line)), Utf16ToUtf8(c.params)) << Utf16ToUtf8(c.line);
    // 50 days do not wrap as a 32-bit tick count would after 49.7 days.
    EXPECT_DOUBLE_EQ(UpTimeDays(50ull * 86400000ull), 50.0);
    // 43200000 milliseconds are twelve hours, half of the 86400000 in a day.
    EXPECT_DOUBLE_EQ(UpTimeDays(43200000), 0.5);
}

TEST(SystemTexts, NetworkAddressesAndAdapterLists) {
    // Each of the four parts is padded to three digits, so an address always takes 15 characters
    // and lists of them line up. An empty address becomes all zeros.
    EXPECT_EQ(FormatIPAddress(u"10.0.0.138"), u"010.000.000.138");
    EXPECT_EQ(FormatIPAddress(u""), u"000.000.000.000");
    EXPECT_EQ(FormatIPAddress(u"255.255.255.0"), u"255.255.255.000");
    TAdapterAddresses off{false, u"192.168.1.5", u"255.255.255.0", u"192.168.1.1", true, {u"8.8.8.8"}};
    // Has neither gateway nor DNS server; the zero address must hold its place in those texts,
    // otherwise later adapters would slide into the wrong column.
    TAdapterAddresses on{true, u"10.0.0.2", u"255.0.0.0", u"", false, {}};
    const TNetworkInfoTexts t = NetworkInfoTexts({off, on});
    // ON and OFF are padded to 15 characters, the width of an address, so that every adapter keeps
    // its column across the texts.
    EXPECT_EQ(t.DHCP, u"OFF             - ON             ");
    EXPECT_EQ(t.DHCP.substr(0, 15), u"OFF            ");
    EXPECT_EQ(t.IP, u"192.168.001.005 - 010.000.000.002");
    EXPECT_EQ(t.Mask, u"255.255.255.000 - 255.000.000.000");
    EXPECT_EQ(t.Gateway, u"192.168.001.001 - 000.000.000.000");
    EXPECT_EQ(t.DNS1, u"008.008.008.008 - 000.000.000.000");
    EXPECT_EQ(t.DNS2, u"000.000.000.000 - 000.000.000.000");  // one server: DNS2 empty address
    // No adapter at all gives empty texts, not a zero address.
    const TNetworkInfoTexts none = NetworkInfoTexts({});
    EXPECT_EQ(none.IP, u"");
    EXPECT_EQ(none.DHCP, u"");
}

TEST(SystemTexts, PrivilegesProcessorVideoPrinter) {
    // The name is padded to 31 characters before the separator.
    EXPECT_EQ(PrivilegeLine(u"SeDebugPrivilege", true), u"SeDebugPrivilege                - ON\r\n");
    EXPECT_EQ(PrivilegeLine(u"SeShutdownPrivilege", false), u"SeShutdownPrivilege             - OFF\r\n");
    // A name longer than the column is not cut: 36 characters, five for the separator and ON, two
    // for CR LF.
    EXPECT_EQ(PrivilegeLine(u"SeAVeryLongPrivilegeNameOfMoreThan31", true).size(), 36u + 5 + 2);
    // The first text wins whenever it is more than blanks. Otherwise vendor and identifier are
    // joined, and the dash appears only when both are there. An identifier without a vendor is not
    // enough and gives Unknown CPU.
    EXPECT_EQ(ProcessorNameText(u"  Intel(R) Core  ", u"x", u"y"), u"Intel(R) Core");
    EXPECT_EQ(ProcessorNameText(u" ", u"GenuineIntel ", u" x86 Family 6"), u"GenuineIntel - x86 Family 6");
    EXPECT_EQ(ProcessorNameText(u"", u"AuthenticAMD", u""), u"AuthenticAMD");
    EXPECT_EQ(ProcessorNameText(u"", u"", u"x86 Family 6"), u"Unknown CPU");
    EXPECT_EQ(ProcessorNameText(u"", u"", u""), u"Unknown CPU");
    EXPECT_EQ(VideoCardText(u" Wine GPU ", u" 1.0 ", 268435456), u"Wine GPU (driver 1.0 - RAM 268435456)");
    // A memory size of 0 drops the RAM part, dash included. The empty driver version still leaves
    // its blank before the bracket.
    EXPECT_EQ(VideoCardText(u"Wine GPU", u"", 0), u"Wine GPU (driver )");
    // Blanks inside the driver version are removed as well, not just those at its ends.
    EXPECT_EQ(PrinterText(u"Office", u"6. 1. 7600"), u"Office (driver 6.1.7600)");
}

TEST(SystemTexts, ControlTextRules) {
    struct Case {
        const char16_t* cls;
        std::uint32_t style;
        const char16_t* text;
        const char16_t* shown;
    };
    // The class is judged before the style, since the same bits mean something else on a button. A
    // password turns into one asterisk per character, and multi-line edits report nothing. Class
    // names match without regard to case or outer blanks, as the rich edit row shows.
    const Case cases[] = {
        {u"Edit", 0, u"secret", u"secret"},
        {u"Edit", kES_PASSWORD, u"secret", u"******"},
        {u"TEdit", kES_PASSWORD, u"", u""},
        {u"Edit", kES_MULTILINE, u"a\r\nb", u""},
        {u"TMemo", kES_MULTILINE, u"a", u""},
        {u"TMemo", kES_PASSWORD, u"a", u"a"},  // only edits hide passwords
        {u"Button", kES_MULTILINE | kES_PASSWORD, u"OK", u"OK"},  // other classes: style bits mean other things
        {u" richedit20w ", kES_PASSWORD, u"pw", u"**"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf16ToUtf8(ReportedControlText(c.cls, c.style, c.text)), Utf16ToUtf8(c.shown)) << Utf16ToUtf8(c.cls);
}

TEST(SystemTexts, PriorityClassesAndDevicePaths) {
    struct Case {
        std::int32_t base;
        std::uint32_t cls;
    };
    // The rows sit on the edges of the ranges: up to 0 no class, 1 to 5 idle, 6 and 7 below
    // normal, 8 and 9 normal, 10 to 12 above normal, 13 to 23 high, from 24 real time.
    const Case cases[] = {{0, 0},       {-3, 0},       {1, 0x40},     {5, 0x40},    {6, 0x4000}, {7, 0x4000},
                          {8, 0x20},    {9, 0x20},     {10, 0x8000},  {12, 0x8000}, {13, 0x80},  {23, 0x80},
                          {24, 0x100},  {31, 0x100}};
    for (const Case& c : cases) EXPECT_EQ(PriorityClassOfBasePriority(c.base), c.cls) << c.base;

    // Volume1 is a prefix of Volume10 on purpose. Letters without a device return an empty text,
    // which must not count as a match although every path begins with it.
    const auto targets = [](char16_t letter) -> std::u16string {
        if (letter == u'C') return u"\\Device\\HarddiskVolume1";
        if (letter == u'D') return u"\\Device\\HarddiskVolume10";
        return {};
    };
    EXPECT_EQ(DevicePathToDrivePath(u"\\Device\\HarddiskVolume1\\dir\\a.exe", targets), u"C:\\dir\\a.exe");
    // A plain prefix comparison would stop at drive C and give C:0\b.exe; the device name has to
    // end where the path continues with a backslash. Case is ignored.
    EXPECT_EQ(DevicePathToDrivePath(u"\\device\\harddiskvolume10\\b.exe", targets), u"D:\\b.exe");
    // A device that belongs to no drive letter gives an empty text, not the unchanged device path.
    EXPECT_EQ(DevicePathToDrivePath(u"\\Device\\HarddiskVolume7\\c.exe", targets), u"");
    EXPECT_EQ(DevicePathToDrivePath(u"", targets), u"");
    EXPECT_EQ(DevicePathToDrivePath(u"\\Device\\HarddiskVolume1", targets), u"C:");
}

TEST(VirtualMachine, EachDetectorNamesItselfInOrder) {
    // Sets just the two conditions without which no detection runs: no debugger, and the fault
    // guard in place. Each case then adds a single probe, so the name found can come only from
    // that one.
    const auto base = [] {
        TVirtualMachineProbes p;
        p.DebuggerAttached = [] { return false; };
        p.FaultGuardInstalled = [] { return true; };
        return p;
    };
    EXPECT_EQ(DetectVirtualMachine(base()), u"");

    struct Case {
        const char* what;
        std::function<void(TVirtualMachineProbes&)> set;
        const char16_t* name;
    };
    // An unknown VMware product type still gives the bare name. Parallels needs 0x3141 as the
    // first value and a second one that is neither 0 nor 0x3141 again; 0x80000000 is negative as a
    // signed number, so no version is added. VirtualBox is found by the file name within a process
    // path. The hypervisor flag is bit 31: 0x7FFFFFFF sets all other bits and must give nothing.
    const Case cases[] = {
        {"wine", [](auto& p) { p.Wine = [] { return std::u16string(u"Wine 8.0 (wine-8.0)"); }; }, u"Wine 8.0 (wine-8.0)"},
        {"vmware 1", [](auto& p) { p.VMwareProductType = [] { return std::optional<std::uint32_t>(1); }; }, u"VMWare Express"},
        {"vmware 2", [](auto& p) { p.VMwareProductType = [] { return std::optional<std::uint32_t>(2); }; }, u"VMWare ESX"},
        {"vmware 3", [](auto& p) { p.VMwareProductType = [] { return std::optional<std::uint32_t>(3); }; }, u"VMWare GSX"},
        {"vmware 4", [](auto& p) { p.VMwareProductType = [] { return std::optional<std::uint32_t>(4); }; }, u"VMWare Workstation"},
        {"vmware 9", [](auto& p) { p.VMwareProductType = [] { return std::optional<std::uint32_t>(9); }; }, u"VMWare"},
        {"virtual pc", [](auto& p) { p.VirtualPC = [] { return true; }; }, u"VirtualPC"},
        {"parallels 3", [](auto& p) { p.Parallels = [] { return std::optional<TVirtualMachineProbes::TParallels>({0x3141, 3}); }; }, u"Parallels 3"},
        {"parallels neg", [](auto& p) { p.Parallels = [] { return std::optional<TVirtualMachineProbes::TParallels>({0x3141, 0x80000000u}); }; }, u"Parallels"},
        {"parallels echo", [](auto& p) { p.Parallels = [] { return std::optional<TVirtualMachineProbes::TParallels>({0x3141, 0x3141}); }; }, u""},
        {"parallels zero", [](auto& p) { p.Parallels = [] { return std::optional<TVirtualMachineProbes::TParallels>({0x3141, 0}); }; }, u""},
        {"parallels eax", [](auto& p) { p.Parallels = [] { return std::optional<TVirtualMachineProbes::TParallels>({0x13, 5}); }; }, u""},
        {"virtualbox", [](auto& p) { p.ProcessNames = [] { return std::vector<std::u16string>{u"C:\\x\\a.exe", u"C:\\Windows\\System32\\VBoxService.exe"}; }; }, u"VirtualBox"},
        {"sandboxie", [](auto& p) { p.SandboxieLoaded = [] { return true; }; }, u"Sandboxie"},
        {"joe box", [](auto& p) { p.ProductId = [] { return std::u16string(kJoeBoxProductId); }; }, u"Joe Box"},
        {"cw sandbox", [](auto& p) { p.ProductId = [] { return std::u16string(kCWSandboxProductId); }; }, u"CW Sandbox"},
        {"anubis", [](auto& p) { p.ProductId = [] { return std::u16string(kAnubisProductId); }; }, u"Anubis"},
        {"other product id", [](auto& p) { p.ProductId = [] { return std::u16string(u"00000-000-0000000-00000"); }; }, u""},
        {"hypervisor", [](auto& p) { p.CpuidEcx = [] { return std::optional<std::uint32_t>(0x80000000u); }; }, u"Hypervisor"},
        {"no hypervisor bit", [](auto& p) { p.CpuidEcx = [] { return std::optional<std::uint32_t>(0x7FFFFFFFu); }; }, u""},
    };
    for (const Case& c : cases) {
        // Fresh probes for each case, so that an earlier answer cannot win over the one under
        // test.
        TVirtualMachineProbes p = base();
        c.set(p);
        EXPECT_EQ(Utf16ToUtf8(DetectVirtualMachine(p)), Utf16ToUtf8(c.name)) << c.what;
    }
    // The first detector wins; a debugger or a missing guard stops all probes.
    TVirtualMachineProbes both = base();
    // An empty result alone does not show whether a probe ran. The flag does, and it has to be
    // cleared after the successful detection below.
    bool asked = false;
    both.VirtualPC = [&] { asked = true; return true; };
    both.CpuidEcx = [] { return std::optional<std::uint32_t>(0x80000000u); };
    // Both probes answer yes. The specific product name comes ahead of the general hypervisor bit,
    // which would hide it if it were asked first.
    EXPECT_EQ(DetectVirtualMachine(both), u"VirtualPC");
    asked = false;
    both.DebuggerAttached = [] { return true; };
    EXPECT_EQ(DetectVirtualMachine(both), u"");
    EXPECT_FALSE(asked);
    // Takes the debugger away again, so that the missing guard is the only reason left for the
    // empty answer.
    both.DebuggerAttached = [] { return false; };
    both.FaultGuardInstalled = [] { return false; };
    EXPECT_EQ(DetectVirtualMachine(both), u"");
    EXPECT_FALSE(asked);
    // Our three sandbox identifiers have the 5-3-7-5 digit form.
    for (std::u16string_view id : {kJoeBoxProductId, kCWSandboxProductId, kAnubisProductId}) {
        // 5 + 3 + 7 + 5 digits and three dashes make 23 characters, with the dashes at indexes 5,
        // 9 and 17.
        ASSERT_EQ(id.size(), 23u);
        for (std::size_t i = 0; i < id.size(); ++i)
            EXPECT_TRUE((i == 5 || i == 9 || i == 17) ? id[i] == u'-' : (id[i] >= u'0' && id[i] <= u'9'));
    }
}

TEST(IDELink, LinesUnitsAndTheTwoRecords) {
    // Outer blanks are accepted. Anything that is no number, or does not fit 32 bits such as
    // 99999999999, gives -1, the same value that stands for no line below.
    EXPECT_EQ(IDENumber(u" 42 "), 42);
    EXPECT_EQ(IDENumber(u"x42"), -1);
    EXPECT_EQ(IDENumber(u""), -1);
    EXPECT_EQ(IDENumber(u"99999999999"), -1);
    EXPECT_FALSE(IsWorthSendingToIDE(u"Unit1", -1, u""));  // no line, no procedure
    EXPECT_FALSE(IsWorthSendingToIDE(u"", 10, u"Proc"));
    EXPECT_TRUE(IsWorthSendingToIDE(u"Unit1", 0, u""));
    EXPECT_TRUE(IsWorthSendingToIDE(u"Unit1", -1, u"Proc"));
    EXPECT_EQ(IDEWideMailslotName(1234), u"\\\\.\\mailslot\\EmberLogW1234");
    EXPECT_EQ(IDEAnsiMailslotName(0), u"\\\\.\\mailslot\\EmberLog0");

    // Longer than a field on purpose: 520 bytes hold 260 UTF-16 units, one of them kept for the
    // terminating zero.
    const std::u16string longUnit(300, u'U');
    const TIDEWideRecord w = BuildIDEWideRecord(longUnit, u"TForm1", u"Button1Click", 17, -1, 46368.25);
    for (std::size_t i = 0; i < 520; ++i) EXPECT_EQ(w[i], 0) << i;  // the text field stays empty
    for (std::size_t i = 0; i < 259; ++i) ASSERT_EQ(w[520 + 2 * i], 'U');
    EXPECT_EQ(w[520 + 2 * 259], 0);  // 259 characters and the terminating zero
    // Fields start at multiples of 520 bytes, whatever the length of their text: unit at 520, form
    // at 1040, procedure at 1560, and the numbers after the fourth field at 2080. Byte 1560 + 2 *
    // 11 holds the twelfth letter of Button1Click.
    EXPECT_EQ(w[1040], 'T');
    EXPECT_EQ(w[1560 + 2 * 11], 'k');
    std::int32_t line, offset;
    double date;
    // Copied out byte by byte because the record is a plain byte array, which does not promise the
    // alignment of an integer or a double.
    std::memcpy(&line, &w[2080], 4);
    std::memcpy(&offset, &w[2084], 4);
    std::memcpy(&date, &w[2088], 8);
    EXPECT_EQ(line, 17);
    EXPECT_EQ(offset, -1);
    // 46368.25 has an exact binary form, so plain equality is enough.
    EXPECT_EQ(date, 46368.25);

    // Here a field has 90 bytes, 89 characters and the zero, and the numbers follow at 360 and
    // 364.
    const TIDEAnsiRecord a = BuildIDEAnsiRecord(std::string(300, 'U'), "TForm1", "Proc", 5, 3, 0.0);
    // Read as a C string, this also checks the terminating zero: without it the text would run on
    // into TForm1.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[90])), std::string(89, 'U'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[180])), "TForm1");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a[270])), "Proc");
    std::memcpy(&line, &a[360], 4);
    std::memcpy(&offset, &a[364], 4);
    EXPECT_EQ(line, 5);
    EXPECT_EQ(offset, 3);
}
