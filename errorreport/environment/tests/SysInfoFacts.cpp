// Prints the system facts of a report, one "name=value" line each (UTF-8),
// and then the processes table after a "[processes]" line, for the check
// against the Linux side (check_sysinfo_facts.py).
#include <windows.h>

#include <cstdio>
#include <string>

#include "ELowLevelGuard.h"
#include "ESysInfo.h"
#include "EStrConsts.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;

namespace {

// The value goes out as it is, without escaping, so a line break inside it would start a new line
// in the output. The converted string lives until printf returns, which keeps its c_str() valid.
void Put(const char* name, const std::u16string& value) {
    std::printf("%s=%s\n", name, tolvane::Utf16ToUtf8(value).c_str());
}

void Put(const char* name, std::uint64_t value) { std::printf("%s=%llu\n", name, static_cast<unsigned long long>(value)); }

}  // namespace

int wmain() {
    BuildMessageTable();
    InstallLowLevelGuard();
    ESysInfoStart();
    Put("ComputerName", GetComputerNameText());
    Put("UserName", GetUserNameText());
    Put("TotalMemory", GetTotalMemory());
    Put("FreeMemory", GetFreeMemory());
    Put("TotalDiskSpace", GetTotalDiskSpace());
    Put("FreeDiskSpace", GetFreeDiskSpace());
    Put("ModuleFile", ModuleFileOf(nullptr));
    Put("DisplayMode", GetDisplayMode());
    Put("DisplayDPI", static_cast<std::uint64_t>(GetDisplayDPI()));
    OSVERSIONINFOEXW v{};
    // The size has to be set before the call: it tells the system that this is the longer
    // structure, with the product type that is printed below.
    v.dwOSVersionInfoSize = sizeof v;
    GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v));
    std::printf("OSVersion=%lu.%lu %u\n", v.dwMajorVersion, v.dwMinorVersion, static_cast<unsigned>(v.wProductType));
    Put("OSType", GetOSType());
    Put("OSBuildNumber", GetOSBuildNumber());
    Put("ServicePack", GetServicePack());
    Put("PlatformName", GetPlatformName());
    Put("VistaOrLater", std::u16string(IsWindowsVistaOrLater() ? u"True" : u"False"));
    Put("OSLanguage", GetOSLanguage());
    Put("OSCharset", static_cast<std::uint64_t>(GetOSCharset()));
    // The up time comes in days: 1.5 gives 129600 seconds. The cast drops the fraction of a
    // second.
    Put("UpTimeSeconds", static_cast<std::uint64_t>(GetSystemUpTime() * 86400.0));
    Put("ProcessorName", GetProcessorName());
    Put("VideoCard", GetVideoCard());
    Put("Printer", GetDefaultPrinterText());
    Put("VirtualMachine", GetVirtualMachineName());
    Put("Parameters", GetApplicationParameters());
    std::u16string ip, mask, gateway, dns1, dns2, dhcp;
    // The call fills the six strings before their own lines are printed. Those lines appear after
    // a False as well, so a reader should look at this one first.
    Put("NetworkRead", std::u16string(GetNetworkInfo(ip, mask, gateway, dns1, dns2, dhcp) ? u"True" : u"False"));
    Put("IP", ip);
    Put("Mask", mask);
    Put("Gateway", gateway);
    Put("DNS1", dns1);
    Put("DNS2", dns2);
    Put("DHCP", dhcp);
    // From here on the output is sections, not name=value lines. No line break is added after the
    // text, so it must end with its own or the next heading would join its last row.
    std::printf("[privileges]\n%s", tolvane::Utf16ToUtf8(GetUserPrivileges()).c_str());
    auto list = CreateObject<TEmberProcessesList>();
    // The list is refreshed once here, and both the table and the [ids] section are made from this
    // same object, so that they can be matched with each other.
    list->Refresh();
    std::u16string table;
    GetProcessesListText(list.get(), u"Processes Information", table);
    std::printf("[processes]\n%s", tolvane::Utf16ToUtf8(table).c_str());
    std::printf("[ids]\n");
    for (std::int32_t i = 0; i < list->Count(); ++i)
        std::printf("%u %s\n", list->Item(i)->ProcessID, tolvane::Utf16ToUtf8(list->Item(i)->Name).c_str());
    std::fflush(stdout);
    return 0;
}
