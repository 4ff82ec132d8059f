// The application, operating-system and hardware facts of a report, read
// through system calls, the registry and version resources; routines that
// older systems may lack are bound by name. The unit's start and stop steps.
#include <windows.h>
#include <iphlpapi.h>
#include <winspool.h>

#include <atomic>
#include <vector>

#include "EAppType.h"
#include "ECompatibilityWin.h"
#include "EEncoding.h"
#include "EConfigWin.h"
#include "EPublishedValue.h"
#include "EDLLs.h"
#include "ELowLevelLockOrder.h"
#include "ELowLevelModules.h"
#include "ESysInfo.h"
#include "ESysInfoBind.h"
#include "ESysInfoTexts.h"
#include "ETools.h"
#include "EToolsWin.h"
#include "Format.h"
#include "NumberText.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Read by reports on any thread, in whatever FPU state the host left.
constinit TPublishedValue<double> gStartDate;
// Whether the process runs under WOW64 (1) or not (0), -1 until known. It
// never changes: found by the unit's start, so that a report made while
// another thread keeps the loader lock, where the system's routine is not
// looked up, still tells the system's width.
constinit std::atomic<int> gWow64{-1};

// The structure is zeroed before the call, so callers that ignore the result read zeros and not
// leftover stack contents. The extended size asks for the service pack and product type as well.
bool ReadVersion(OSVERSIONINFOEXW& info) {
    info = {};
    info.dwOSVersionInfoSize = sizeof info;
    return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)) != FALSE;
}

// A 4-byte value of HKEY_LOCAL_MACHINE; 0 unless its size is exactly 4.
std::uint32_t MachineDWord(std::u16string_view path, std::u16string_view name) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ToWide(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    std::uint32_t value = 0;
    DWORD size = sizeof value;
    // The value's type is not asked for, so four bytes stored as binary count as well as a DWORD.
    // A longer value fails the call, and a shorter one is caught by the size test below.
    const LONG rc = RegQueryValueExW(key, ToWide(name).c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && size == 4 ? value : 0;
}

// A missing key or value is read with an empty text as its default, which callers such as
// GetVideoCard use to choose another source.
std::u16string MachineText(std::u16string_view path, std::u16string_view name) {
    return ReadRegistryValue(HKEY_LOCAL_MACHINE, path, name, u"");
}

// The first subkey's name of a HKEY_LOCAL_MACHINE key; empty when none.
std::u16string FirstSubKey(std::u16string_view path) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ToWide(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
    wchar_t name[256];
    // Goes in as the buffer's size with the null and comes out as the length without it. Registry
    // key names have at most 255 characters, so 256 is enough.
    DWORD size = 256;
    const LONG rc = RegEnumKeyExW(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? FromWide(std::wstring_view(name, size)) : std::u16string();
}

// "\Device\Video0" of the video device map, cut to start at "\SYSTEM".
std::u16string VideoDeviceKey() {
    const std::u16string value = MachineText(u"Hardware\\Devicemap\\Video\\", u"\\Device\\Video0");
    // The search runs on an upper-case copy because the case of the stored path varies, while the
    // cut is made in the original: "\Registry\Machine\System\X" becomes "\System\X".
    const std::size_t at = UpperCaseText(value).find(u"\\SYSTEM");
    return at == std::u16string::npos ? std::u16string() : value.substr(at);
}

// A 64-bit build runs only on 64-bit Windows, so the size of a pointer settles it; a 32-bit build
// has to ask whether it runs under WOW64.
bool Is64BitWindows() { return sizeof(void*) == 8 || IsWow64(); }

}  // namespace

// Both functions return the same complete date and time, stored once by ESysInfoStart.
double GetApplicationStartDate() { return gStartDate.Load(); }
double GetApplicationStartTime() { return gStartDate.Load(); }

std::u16string GetApplicationParameters() { return ApplicationParametersText(FromWide(GetCommandLineW())); }

// Reads the ProductVersion text from a file's version resource, in the first language the resource
// lists. A file without a version block, a translation entry or that text gives an empty result.
std::u16string GetFileProductVersion(std::u16string_view fileName) {
    const std::wstring name = ToWide(fileName);
    // The version block is read from the file mapped as a library's data.
    NoteLoaderLockTaking();
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(name.c_str(), &handle);
    if (size == 0) return {};
    std::vector<std::uint8_t> data(size);
    if (!GetFileVersionInfoW(name.c_str(), 0, size, data.data())) return {};
    struct TTranslation {
        WORD Language, CodePage;
    };
    TTranslation* translation = nullptr;
    UINT length = 0;
    // The translation entry is a list of language and code page pairs; the length test makes sure
    // that at least the first is there before it is read.
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
        length < sizeof(TTranslation))
        return {};
    const std::u16string query =
        Format(u"\\StringFileInfo\\%.4X%.4X\\ProductVersion", translation->Language, translation->CodePage);
    wchar_t* text = nullptr;
    // For a text value the length counts characters with the null, so 1 or less means an empty
    // text. The pointer leads into data, so the text is copied before the function returns.
    if (!VerQueryValueW(data.data(), ToWide(query).c_str(), reinterpret_cast<void**>(&text), &length) || !text ||
        length <= 1)
        return {};
    // length covers the terminating null too, and possibly padding behind it; CutAtNull removes
    // both.
    std::u16string result = FromWide(std::wstring_view(text, length));
    CutAtNull(result);
    return result;
}

// Returns 0 when the version cannot be read; otherwise the product type helps WindowsVersionIndex,
// since client and server editions can share the same version numbers.
std::int32_t GetWindowsVersionIndex() {
    OSVERSIONINFOEXW v;
    if (!ReadVersion(v)) return 0;
    return WindowsVersionIndex(v.dwPlatformId, v.dwMajorVersion, v.dwMinorVersion, v.wProductType);
}

std::u16string GetOSType() {
    OSVERSIONINFOEXW v;
    ReadVersion(v);
    return OSTypeText(GetWindowsVersionIndex(), v.dwMajorVersion, v.dwMinorVersion, Is64BitWindows());
}

// A version that cannot be read gives "0", because ReadVersion zeroes the structure first.
std::u16string GetOSBuildNumber() {
    OSVERSIONINFOEXW v;
    ReadVersion(v);
    return Format(u"%u", v.dwBuildNumber);
}

std::u16string GetServicePack() {
    OSVERSIONINFOEXW v;
    if (!ReadVersion(v)) return TrimmedText(FromWide(v.szCSDVersion));
    return ServicePackText(v.wServicePackMajor, v.wServicePackMinor);
}

std::u16string GetPlatformName() { return PlatformNameText(Is64BitWindows()); }

bool IsWow64() {
    // After the first definite answer this load is the whole cost. Two threads that both find -1
    // both ask the system and store the same value, so no lock is needed.
    const int known = gWow64.load(std::memory_order_acquire);
    if (known >= 0) return known != 0;
    using TIsWow64Process = BOOL(WINAPI*)(HANDLE, PBOOL);
    const auto isWow64 = BoundProc<TIsWow64Process>(Kernel32Handle(), "IsWow64Process");
    BOOL result = FALSE;
    // False also when the routine does not exist, which is right for systems too old to have
    // WOW64, and when the call itself fails.
    const bool answer = isWow64 && isWow64(GetCurrentProcess(), &result) && result;
    // A routine not looked up (another thread kept the loader lock) leaves
    // the answer open for a later call.
    if (isWow64 || !TBoundedLoaderLockScope::Refused()) gWow64.store(answer ? 1 : 0, std::memory_order_release);
    return answer;
}

bool IsWindowsVistaOrLater() {
    OSVERSIONINFOEXW v;
    return ReadVersion(v) && v.dwPlatformId == VER_PLATFORM_WIN32_NT && IsVistaOrLaterVersion(v.dwMajorVersion);
}

std::u16string GetOSLanguage() {
    std::vector<wchar_t> buffer(1024, L'\0');
    // The call gets half of a zeroed buffer, so a failure leaves an empty text and the result is
    // always terminated.
    GetLocaleInfoW(GetSystemDefaultLangID(), LOCALE_SENGLANGUAGE, buffer.data(), 512);
    return FromWide(buffer.data());
}

// Goes from the system locale to its ANSI code page and from there to the character set: "1251"
// becomes 1251 and then 204, the Russian set. Returns 0 when the translation is not available.
std::int32_t GetOSCharset() {
    wchar_t text[16] = {};
    GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, text, 16);
    std::int32_t codePage;
    // If the locale's text is not a number, the process's active ANSI code page is used.
    if (!TryStrToInt(FromWide(text), codePage)) codePage = static_cast<std::int32_t>(GetACP());
    using TTranslateCharsetInfo = BOOL(WINAPI*)(DWORD*, LPCHARSETINFO, DWORD);
    const auto translate = BoundProc<TTranslateCharsetInfo>(Gdi32Handle(), "TranslateCharsetInfo");
    CHARSETINFO info{};
    if (!translate ||
        !translate(reinterpret_cast<DWORD*>(static_cast<std::uintptr_t>(codePage)), &info, TCI_SRCCODEPAGE))
        return 0;
    return static_cast<std::int32_t>(info.ciCharset);
}

double GetSystemUpTime() {
    using TGetTickCount64 = ULONGLONG(WINAPI*)();
    // The 64-bit counter is preferred because the 32-bit one starts again from 0 after about 49.7
    // days.
    if (const auto tick64 = BoundProc<TGetTickCount64>(Kernel32Handle(), "GetTickCount64")) return UpTimeDays(tick64());
    return UpTimeDays(GetTickCount());
}

namespace {

// Physical memory: total (first) or available, 64-bit where the system has it.
std::uint64_t PhysicalMemory(bool total) {
    using TGlobalMemoryStatusEx = BOOL(WINAPI*)(LPMEMORYSTATUSEX);
    if (const auto statusEx = BoundProc<TGlobalMemoryStatusEx>(Kernel32Handle(), "GlobalMemoryStatusEx")) {
        MEMORYSTATUSEX s{};
        // dwLength must be set before the call, or GlobalMemoryStatusEx fails.
        s.dwLength = sizeof s;
        if (statusEx(&s)) return total ? s.ullTotalPhys : s.ullAvailPhys;
    }
    // Reached when the routine is not bound or has failed. In a 32-bit build these fields have
    // only 32 bits, so large memory sizes do not fit in them.
    MEMORYSTATUS s{};
    s.dwLength = sizeof s;
    GlobalMemoryStatus(&s);
    return total ? s.dwTotalPhys : s.dwAvailPhys;
}

// Measures the drive that holds this module, which need not be the main module's. The outputs are
// written only on success, so the callers' zeros stay in place otherwise.
bool DiskSpace(std::uint64_t& freeToCaller, std::uint64_t& total) {
    using TGetDiskFreeSpaceExW = BOOL(WINAPI*)(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
    const auto getSpace = BoundProc<TGetDiskFreeSpaceExW>(Kernel32Handle(), "GetDiskFreeSpaceExW");
    if (!getSpace) return false;
    const std::u16string file = ModuleFileOf(ThisModuleHandle());
    const std::size_t colon = file.find(u':');
    // Keeps the text up to and including the colon and adds the root's backslash: "C:\App\a.dll"
    // gives "C:\".
    const std::u16string drive = (colon == std::u16string::npos ? file : file.substr(0, colon + 1)) + u"\\";
    ULARGE_INTEGER free{}, all{}, totalFree{};
    if (!getSpace(ToWide(drive).c_str(), &free, &all, &totalFree)) return false;
    // This first figure honours disk quotas, so it can be smaller than the drive's total free
    // space, which is read into totalFree and not used.
    freeToCaller = free.QuadPart;
    total = all.QuadPart;
    return true;
}

}  // namespace

std::uint64_t GetTotalMemory() { return PhysicalMemory(true); }
std::uint64_t GetFreeMemory() { return PhysicalMemory(false); }

std::uint64_t GetFreeDiskSpace() {
    std::uint64_t free = 0, total = 0;
    return DiskSpace(free, total) ? free : 0;
}

std::uint64_t GetTotalDiskSpace() {
    std::uint64_t free = 0, total = 0;
    return DiskSpace(free, total) ? total : 0;
}

std::u16string GetProcessorName() {
    // The registry has one such key for each logical processor; the first one speaks for the whole
    // machine.
    constexpr std::u16string_view key = u"\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
    return ProcessorNameText(MachineText(key, u"ProcessorNameString"), MachineText(key, u"VendorIdentifier"),
                             MachineText(key, u"Identifier"));
}

std::u16string GetDisplayMode() {
    // A null window gives the device context of the screen. It has to be released after use, and
    // without one the depth is reported as 0, as in "1920 x 1080, 0 bit".
    HDC dc = GetDC(nullptr);
    const int bits = dc ? GetDeviceCaps(dc, BITSPIXEL) : 0;
    if (dc) ReleaseDC(nullptr, dc);
    return Format(u"%d x %d, %d bit", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), bits);
}

std::int32_t GetDisplayDPI() {
    HDC dc = GetDC(nullptr);
    // The vertical pixels per logical inch, 96 at normal scaling; 0 means that no device context
    // was available.
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 0;
    if (dc) ReleaseDC(nullptr, dc);
    return dpi;
}

// Collects name, driver version and memory of the first display adapter. With EnumDisplayDevicesW
// the device's own registry keys are followed; without it the video device map is the starting
// point. What is not found stays empty or 0 for VideoCardText.
std::u16string GetVideoCard() {
    using TEnumDisplayDevicesW = BOOL(WINAPI*)(LPCWSTR, DWORD, PDISPLAY_DEVICEW, DWORD);
    std::u16string name, driverVersion;
    std::uint32_t memory = 0;
    const auto enumDevices = BoundProc<TEnumDisplayDevicesW>(User32Handle(), "EnumDisplayDevicesW");
    if (enumDevices) {
        DISPLAY_DEVICEW device{};
        // cb must be set before the call, which otherwise fails.
        device.cb = sizeof device;
        if (enumDevices(nullptr, 0, &device, 0)) {
            name = FromWide(device.DeviceString);
            std::u16string key = u"System\\CurrentControlSet\\Enum\\" + FromWide(device.DeviceID);
            // The device id names a model, and its subkeys are the installed instances of it; the
            // first one is taken.
            key += u"\\" + FirstSubKey(key);
            const std::u16string videoId = MachineText(key + u"\\Device Parameters", u"VideoID");
            // VideoID leads to the adapter's own key under Control\Video. Devices without it take
            // the memory size from the key the video device map names.
            if (!videoId.empty())
                memory = MachineDWord(u"System\\CurrentControlSet\\Control\\Video\\" + videoId + u"\\0000",
                                      u"HardwareInformation.MemorySize");
            else
                memory = MachineDWord(VideoDeviceKey(), u"HardwareInformation.MemorySize");
            // The Driver value is itself a relative path, a class id followed by a number, so it
            // can be appended to the Class key to reach the driver's version.
            const std::u16string driver = MachineText(key, u"Driver");
            driverVersion = MachineText(u"System\\CurrentControlSet\\Control\\Class\\" + driver, u"DriverVersion");
        }
    } else {
        const std::u16string key = VideoDeviceKey();
        memory = MachineDWord(key, u"HardwareInformation.MemorySize");
        // The adapter text can be stored as binary data with nulls in it, so the nulls are skipped
        // one by one and do not end the name.
        for (char16_t c : MachineText(key, u"HardwareInformation.AdapterString"))
            if (c != 0) name += c;
        // ImagePath belongs to the driver's service key, one level above the device's key, hence
        // the last part of the path is dropped.
        driverVersion = GetFileProductVersion(MachineText(ExtractFilePath(RemoveTrailingBackslash(key)), u"ImagePath"));
    }
    return VideoCardText(name, driverVersion, memory);
}

std::u16string GetDefaultPrinterText() {
    using TOpenPrinterW = BOOL(WINAPI*)(LPWSTR, LPHANDLE, LPPRINTER_DEFAULTSW);
    using TClosePrinter = BOOL(WINAPI*)(HANDLE);
    using TGetPrinterDriverW = BOOL(WINAPI*)(HANDLE, LPWSTR, DWORD, LPBYTE, DWORD, LPDWORD);
    using TGetDefaultPrinterW = BOOL(WINAPI*)(LPWSTR, LPDWORD);
    const HMODULE spool = WinSpoolHandle();
    const auto openPrinter = BoundProc<TOpenPrinterW>(spool, "OpenPrinterW");
    const auto closePrinter = BoundProc<TClosePrinter>(spool, "ClosePrinter");
    const auto getDriver = BoundProc<TGetPrinterDriverW>(spool, "GetPrinterDriverW");
    const auto getDefault = BoundProc<TGetDefaultPrinterW>(spool, "GetDefaultPrinterW");
    // All four routines are required before anything is opened, so that a printer once opened can
    // also be closed.
    if (!openPrinter || !closePrinter || !getDriver || !getDefault) return {};
    DWORD needed = 0;
    std::wstring printer;
    // The first call is meant to fail and only tells the length in characters, null included. A
    // system without a default printer fails with another error, and the name stays empty.
    if (!getDefault(nullptr, &needed) && GetLastError() == ERROR_INSUFFICIENT_BUFFER && needed > 0) {
        printer.assign(needed, L'\0');
        if (!getDefault(printer.data(), &needed)) printer.clear();
        // Cuts the name at its null, so that the string's length is right after it served as a
        // buffer.
        printer.resize(wcsnlen(printer.c_str(), printer.size()));
    }
    if (printer.empty()) return {};
    HANDLE handle = nullptr;
    if (!openPrinter(printer.data(), &handle, nullptr)) return {};
    std::u16string result;
    needed = 0;
    // Asks only for the size in bytes. It is larger than the structure, because the texts its
    // pointers lead to lie in the same block.
    getDriver(handle, nullptr, 2, nullptr, 0, &needed);
    if (needed >= sizeof(DRIVER_INFO_2W)) {
        std::vector<std::uint8_t> buffer(needed);
        if (getDriver(handle, nullptr, 2, buffer.data(), needed, &needed)) {
            // pName and pDriverPath point into buffer, so their texts must be read before it is
            // destroyed.
            const auto* info = reinterpret_cast<const DRIVER_INFO_2W*>(buffer.data());
            result = PrinterText(info->pName ? FromWide(info->pName) : std::u16string(),
                                 info->pDriverPath ? GetFileProductVersion(FromWide(info->pDriverPath)) : u"");
        }
    }
    // Reached whether or not the driver could be read, so the printer handle does not leak when
    // those calls fail.
    closePrinter(handle);
    return result;
}

bool GetNetworkInfo(std::u16string& ip, std::u16string& mask, std::u16string& gateway, std::u16string& dns1,
                    std::u16string& dns2, std::u16string& dhcp) {
    // Cleared first, so that a False result leaves all six empty and not with values from an
    // earlier call.
    ip.clear(), mask.clear(), gateway.clear(), dns1.clear(), dns2.clear(), dhcp.clear();
    using TGetAdaptersInfo = DWORD(WINAPI*)(PIP_ADAPTER_INFO, PULONG);
    using TGetPerAdapterInfo = DWORD(WINAPI*)(ULONG, PIP_PER_ADAPTER_INFO, PULONG);
    const HMODULE iphlp = IpHlpApiHandle();
    const auto getAdapters = BoundProc<TGetAdaptersInfo>(iphlp, "GetAdaptersInfo");
    const auto getPerAdapter = BoundProc<TGetPerAdapterInfo>(iphlp, "GetPerAdapterInfo");
    if (!getAdapters || !getPerAdapter) return false;
    ULONG size = 0;
    // The call with no buffer is expected to report an overflow and the size to allocate. Another
    // answer, such as that there are no adapters, ends with False.
    if (getAdapters(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return false;
    std::vector<std::uint8_t> buffer(size);
    auto* first = reinterpret_cast<PIP_ADAPTER_INFO>(buffer.data());
    if (getAdapters(first, &size) != ERROR_SUCCESS) return false;
    std::vector<TAdapterAddresses> adapters;
    // The rows form a linked list inside buffer, so they are valid only as long as it is and are
    // not freed one by one.
    for (const IP_ADAPTER_INFO* a = first; a; a = a->Next) {
        TAdapterAddresses row;
        row.DhcpEnabled = a->DhcpEnabled == 1;
        row.IP = AnsiToText(a->IpAddressList.IpAddress.String);
        row.Mask = AnsiToText(a->IpAddressList.IpMask.String);
        row.Gateway = AnsiToText(a->GatewayList.IpAddress.String);
        ULONG perSize = 0;
        // The name servers come from a second query for each adapter, again asked once for the
        // size and once for the data. If it fails, DnsKnown keeps its default and the adapter is
        // still listed with its addresses.
        if (getPerAdapter(a->Index, nullptr, &perSize) == ERROR_BUFFER_OVERFLOW && perSize > 0) {
            std::vector<std::uint8_t> per(perSize);
            auto* info = reinterpret_cast<PIP_PER_ADAPTER_INFO>(per.data());
            if (getPerAdapter(a->Index, info, &perSize) == ERROR_SUCCESS) {
                row.DnsKnown = true;
                // Only two servers are kept because the result has room for two; blank entries are
                // skipped and do not use up a place.
                for (const IP_ADDR_STRING* d = &info->DnsServerList; d && row.Dns.size() < 2; d = d->Next)
                    if (d->IpAddress.String[0]) row.Dns.push_back(AnsiToText(d->IpAddress.String));
            }
        }
        adapters.push_back(std::move(row));
    }
    // NetworkInfoTexts makes one set of texts out of all adapters, so the choice between them is
    // made there and not in this loop.
    const TNetworkInfoTexts t = NetworkInfoTexts(adapters);
    ip = t.IP, mask = t.Mask, gateway = t.Gateway, dns1 = t.DNS1, dns2 = t.DNS2, dhcp = t.DHCP;
    return true;
}

// Run once, early: the first line fixes what GetApplicationStartDate reports. A second run would
// move that date, and would chain ReleaseThenCheck behind itself, losing the end check that was
// installed before it.
void ESysInfoStart() {
    gStartDate.Store(NowDateTime());
    // Called only for its effect: the answer is kept in gWow64, so later reports need no look-up
    // under the loader lock.
    IsWow64();
    ChainApplicationTextsRelease();
    // A hook that is already set stays; the default looks for a main window of the current process
    // at the time of the call.
    if (!MainWindowHook.load())
        MainWindowHook.store([]() -> HWND { return FindProcessMainWindow(GetCurrentProcessId()); });
}

// Frees the kept texts but does not close them off: a later request reads them again, and the
// chained end check releases them once more.
void ESysInfoStop() { ReleaseApplicationTexts(); }

}  // namespace tolvane::errorreport
