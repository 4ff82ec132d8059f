// The process's answers to the report builder: application, user,
// computer and system texts, the network of the machine, the module table
// of an exception, and the memory of this process through the no-fault
// reader with the class names of readable objects and the system code page.
#include "ELogBuilderWin.h"

#include <windows.h>

#include "DemangleItanium.h"
#include "EAppType.h"
#include "EException.h"
#include "EInfoFormat.h"
#include "EInfoFormatWin.h"
#include "ELowLevelProbes.h"
#include "EModules.h"
#include "ESysInfo.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Gives the report builder its facts about the running process through one static object,
// gProcess, which ELogBuilderStart registers and ELogBuilderStop takes out again. Single values
// come back as finished text, the network texts are written into the caller's array, and the
// module table is built on a private copy of the exception's list. NewMemory hands out a separate
// reader for raw addresses. Its two text lookups answer with an empty text when an address cannot
// be followed or bytes cannot be converted, so a bad pointer costs only one entry.
std::u16string Decimal(std::int64_t v) { return Utf8ToUtf16(std::to_string(v)); }

// This process's memory: the no-fault reader, object class names from the
// type information of readable objects, one-byte text in the ANSI code page.
class TProcessReportMemory final : public TReportMemory {
public:
    // Bases are constructed before members, so FProcess is not yet alive when it is passed here;
    // the base constructor must not read through it.
    TProcessReportMemory() : TReportMemory(FProcess) {}

    // Follows object, vtable, type information and name, each step through FProcess because any of
    // these pointers may be stale. One failed read ends the lookup with an empty text.
    std::u16string ObjectClassName(std::uint64_t address) override {
        const auto* p = reinterpret_cast<const void*>(std::uintptr_t(address));
        if (!IsReadableObject(p)) return {};
        // The object's vtable, the type information before it, its name.
        std::uintptr_t vtable = 0, typeInfo = 0, name = 0;
        // In the Itanium layout the slot just before the vtable's address holds the type
        // information pointer, and the name pointer is the second slot there. With 8-byte pointers
        // and a vtable at 0x1000, the slots read are 0xFF8 and typeInfo + 8.
        if (!FProcess.ReadSlot(std::uintptr_t(address), vtable) ||
            !FProcess.ReadSlot(vtable - sizeof(void*), typeInfo) ||
            !FProcess.ReadSlot(typeInfo + sizeof(void*), name))
            return {};
        std::string mangled;
        // The length is unknown, so bytes are fetched singly until a zero, an unreadable byte or
        // 512 characters; a larger block could run into an unreadable page and lose a valid name.
        for (char c; mangled.size() < 512 && FProcess.Read(name + mangled.size(), &c, 1) && c;) mangled += c;
        if (mangled.empty()) return {};
        std::u16string text;
        // Type information stores the name without the symbol prefix: "3Foo" becomes "_Z3Foo",
        // which demangles to Foo. A name that cannot be demangled is returned raw.
        if (environment::DemangleItanium(u"_Z" + Utf8ToUtf16(mangled), text)) return text;
        return Utf8ToUtf16(mangled);
    }

    std::u16string AnsiText(std::string_view bytes) override {
        if (bytes.empty()) return {};
        // The first call only measures. Since the byte count is passed explicitly, n includes no
        // terminator and zero bytes inside the text are converted like others.
        const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), nullptr, 0);
        if (n <= 0) return {};
        std::wstring wide(std::size_t(n), L'\0');
        MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), wide.data(), n);
        return FromWide<wchar_t>(wide);
    }

private:
    TProcessMemoryReader FProcess;
};

class TProcessReportEnvironment final : public TReportEnvironment {
public:
    // A value without a case here gives an empty text, so a new TGeneralValue needs its own case
    // to show up.
    std::u16string SystemValue(TGeneralValue value) override {
        using V = TGeneralValue;
        switch (value) {
            case V::AppStartDate: return DateTimeToRFC822(GetApplicationStartDate());
            case V::AppName: return GetApplicationName();
            case V::AppVersion: return GetApplicationVersion();
            case V::AppParameters: return GetApplicationParameters();
            case V::AppCompilationDate: return DateTimeToRFC822(GetApplicationCompilationDate());
            case V::UserPrivileges: return GetUserPrivileges();
            case V::CmpTotalMemory: return FormatByteSizeFull(std::int64_t(GetTotalMemory()));
            case V::CmpFreeMemory: return FormatByteSizeFull(std::int64_t(GetFreeMemory()));
            case V::CmpTotalDisk: return FormatByteSizeFull(std::int64_t(GetTotalDiskSpace()));
            case V::CmpFreeDisk: return FormatByteSizeFull(std::int64_t(GetFreeDiskSpace()));
            case V::CmpSystemUpTime: return FormatTimeSpan(GetSystemUpTime());
            case V::CmpProcessor: return GetProcessorName();
            case V::CmpDisplayMode: return GetDisplayMode();
            case V::CmpDisplayDPI: return Decimal(GetDisplayDPI());
            case V::CmpVideoCard: return GetVideoCard();
            case V::CmpPrinter: return GetDefaultPrinterText();
            case V::CmpVM: return GetVirtualMachineName();
            case V::OSType: return GetOSType();
            case V::OSBuildN: return GetOSBuildNumber();
            case V::OSUpdate: return GetServicePack();
            case V::OSLanguage: return GetOSLanguage();
            case V::OSCharset: return Decimal(GetOSCharset());
            default: return {};
        }
    }

    // The positions in t must match the parameter order of GetNetworkInfo.
    void NetworkValues(TNetworkTexts& t) override { GetNetworkInfo(t[0], t[1], t[2], t[3], t[4], t[5]); }

    bool ConsoleApplication() override { return IsConsoleApplication(); }

    std::u16string ModulesText(TEmberExceptionInfo& info, TEmberModuleOptions& options,
                               std::u16string_view caption) override {
        TOwned<TEmberModulesList> copy = CreateObject<TEmberModulesList>();
        // Working on a copy leaves the exception's own list unchanged by the refresh and the
        // options below.
        if (TEmberModulesList* modules = info.Modules()) copy->Assign(modules);
        // Covers both an exception without a list and one whose list is empty.
        if (copy->Count() == 0) copy->Refresh(true);
        copy->Assign(&options);
        // The same header goes to the formatter and to the text function, so a caption "Modules"
        // reads "Modules:" in both.
        const std::u16string header = std::u16string(caption) + u":";
        copy->Formatter().CaptionHeader = header;
        std::u16string text;
        GetModulesListText(copy.get(), header, text);
        return text;
    }

    // Each call makes a new reader, owned by the caller.
    std::unique_ptr<IReportMemory> NewMemory() override { return std::make_unique<TProcessReportMemory>(); }
};

TProcessReportEnvironment gProcess;

}  // namespace

TReportEnvironment& ProcessReportEnvironment() noexcept { return gProcess; }

// Only the address is registered; gProcess has static storage, so nothing is allocated or freed
// here.
void ELogBuilderStart() { SetReportEnvironment(&gProcess); }

void ELogBuilderStop() noexcept { SetReportEnvironment(nullptr); }

}  // namespace tolvane::errorreport
