// The report builder (unit ELogBuilder, platform-free part): the general
// section from its item table, the builder's life cycle and the five other
// sections fed from the exception information object.
#include "ELogBuilder.h"

#include "ECallStack.h"
#include "ECallStackFormat.h"
#include "EClassesOptions.h"
#include "EDebugInfo.h"
#include "EEvents.h"
#include "EException.h"
#include "EInfoFormat.h"
#include "ELogManager.h"
#include "ELowLevelCode.h"
#include "ELowLevelMemory.h"
#include "EReleaseProfile.h"
#include "EStrConsts.h"
#include "ESysInfoProcesses.h"
#include "ESysInfoTexts.h"
#include "ESysInfoVariables.h"
#include "Exception.h"

#include <algorithm>
#include <cstring>

namespace tolvane::errorreport {

namespace {

// One row of the general section: a header (Gate empty, no value) or an item.
struct TGeneralRow {
    bool Header;
    TMessageType Label;
    // Property name of the option that switches the item on, passed to
    // IGeneralSectionSource::Option.
    std::u16string_view Gate;
    // On a header row this is only a filler, so code that tests Value must test Header as well.
    TGeneralValue Value;
    bool WindowItem = false;  // absent in console applications
};

using V = TGeneralValue;
constexpr TGeneralRow kGeneralRows[] = {
    {true, mtLog_AppHeader, {}, V::AppStartDate},
    {false, mtLog_AppStartDate, u"soAppStartDate", V::AppStartDate},
    {false, mtLog_AppName, u"soAppName", V::AppName},
    {false, mtLog_AppVersionNumber, u"soAppVersionNumber", V::AppVersion},
    {false, mtLog_AppParameters, u"soAppParameters", V::AppParameters},
    {false, mtLog_AppCompilationDate, u"soAppCompilationDate", V::AppCompilationDate},
    {false, mtLog_AppUpTime, u"soAppUpTime", V::AppUpTime},
    {true, mtLog_ExcHeader, {}, V::ExcDate},
    {false, mtLog_ExcDate, u"soExcDate", V::ExcDate},
    {false, mtLog_ExcAddress, u"soExcAddress", V::ExcAddress},
    {false, mtLog_ExcModuleName, u"soExcModuleName", V::ExcModuleName},
    {false, mtLog_ExcModuleVersion, u"soExcModuleVersion", V::ExcModuleVersion},
    {false, mtLog_ExcType, u"soExcType", V::ExcType},
    {false, mtLog_ExcMessage, u"soExcMessage", V::ExcMessage},
    {false, mtLog_ExcID, u"soExcID", V::ExcID},
    {false, mtLog_ExcCount, u"soExcCount", V::ExcCount},
    {false, mtLog_ExcStatus, u"soExcStatus", V::ExcStatus},
    {false, mtLog_ExcNote, u"soExcNote", V::ExcNote},
    {false, mtLog_ExcSend, u"soExcSend", V::ExcSend},
    {true, mtLog_UserHeader, {}, V::UserID},
    {false, mtLog_UserID, u"soUserID", V::UserID},
    {false, mtLog_UserName, u"soUserName", V::UserName},
    {false, mtLog_UserEmail, u"soUserEmail", V::UserEmail},
    {false, mtLog_UserCompany, u"soUserCompany", V::UserCompany},
    {false, mtLog_UserPrivileges, u"soUserPrivileges", V::UserPrivileges},
    {true, mtLog_ActCtrlsHeader, {}, V::FormClass},
    {false, mtLog_ActCtrlsFormClass, u"soActCtlsFormClass", V::FormClass, true},
    {false, mtLog_ActCtrlsFormText, u"soActCtlsFormText", V::FormText, true},
    {false, mtLog_ActCtrlsControlClass, u"soActCtlsControlClass", V::ControlClass, true},
    {false, mtLog_ActCtrlsControlText, u"soActCtlsControlText", V::ControlText, true},
    {true, mtLog_CmpHeader, {}, V::CmpName},
    {false, mtLog_CmpName, u"soCmpName", V::CmpName},
    {false, mtLog_CmpTotalMemory, u"soCmpTotalMemory", V::CmpTotalMemory},
    {false, mtLog_CmpFreeMemory, u"soCmpFreeMemory", V::CmpFreeMemory},
    {false, mtLog_CmpTotalDisk, u"soCmpTotalDisk", V::CmpTotalDisk},
    {false, mtLog_CmpFreeDisk, u"soCmpFreeDisk", V::CmpFreeDisk},
    {false, mtLog_CmpSystemUpTime, u"soCmpSysUpTime", V::CmpSystemUpTime},
    {false, mtLog_CmpProcessor, u"soCmpProcessor", V::CmpProcessor},
    {false, mtLog_CmpDisplayMode, u"soCmpDisplayMode", V::CmpDisplayMode},
    {false, mtLog_CmpDisplayDPI, u"soCmpDisplayDPI", V::CmpDisplayDPI},
    {false, mtLog_CmpVideoCard, u"soCmpVideoCard", V::CmpVideoCard},
    {false, mtLog_CmpPrinter, u"soCmpPrinter", V::CmpPrinter},
    {false, mtLog_CmpVM, u"soCmpVM", V::CmpVM},
    {true, mtLog_OSHeader, {}, V::OSType},
    {false, mtLog_OSType, u"soOSType", V::OSType},
    {false, mtLog_OSBuildN, u"soOSBuildN", V::OSBuildN},
    {false, mtLog_OSUpdate, u"soOSUpdate", V::OSUpdate},
    {false, mtLog_OSLanguage, u"soOSLanguage", V::OSLanguage},
    {false, mtLog_OSCharset, u"soOSCharset", V::OSCharset},
    {true, mtLog_NetHeader, {}, V::NetIP},
    {false, mtLog_NetIP, u"soNetIP", V::NetIP},
    {false, mtLog_NetSubmask, u"soNetSubmask", V::NetSubmask},
    {false, mtLog_NetGateway, u"soNetGateway", V::NetGateway},
    {false, mtLog_NetDNS1, u"soNetDNS1", V::NetDNS1},
    {false, mtLog_NetDNS2, u"soNetDNS2", V::NetDNS2},
    {false, mtLog_NetDHCP, u"soNetDHCP", V::NetDHCP},
    {true, mtLog_ReproduceHeader, {}, V::ReproduceText},
    {false, mtLog_ReproduceText, u"soStepsToReproduce", V::ReproduceText},
};

// Relies on the network members standing next to each other in TGeneralValue, from NetIP to
// NetDHCP.
bool IsNetworkValue(TGeneralValue v) { return v >= V::NetIP && v <= V::NetDHCP; }

}  // namespace

std::u16string GeneralSectionText(IGeneralSectionSource& source, const std::vector<std::u16string>& customFields) {
    // A first pass over the gates decides whether the network texts are needed at all, so a report
    // without network items never asks for them.
    bool network = false;
    for (const TGeneralRow& row : kGeneralRows)
        if (!row.Header && IsNetworkValue(row.Value) && source.Option(row.Gate)) network = true;
    // Stays six empty strings when no network item is on; the second pass then reads none of them.
    TNetworkTexts net;
    if (network) source.NetworkValues(net);

    // Asked once, so that every window item of this report gets the same answer.
    const bool console = source.ConsoleApplication();
    TLogItem item(0);
    for (const TGeneralRow& row : kGeneralRows) {
        // The test host's release has no virtual-machine line (item 5.12) at all.
        if (row.Value == V::CmpVM && !row.Header && !ReleaseProfile().VirtualMachineLine) continue;
        if (row.Header) {
            item.AddHeader(source.Label(row.Label));
            continue;
        }
        // Both conditions must hold: the option is on, and the item is not a window item in a
        // console program. In a console program the form and control rows are therefore off
        // whatever their options say.
        const bool on = source.Option(row.Gate) && !(row.WindowItem && console);
        std::u16string value;
        if (on) {
            // The enumeration order doubles as the array index: NetDNS1 lies three after NetIP and
            // takes net[3], the first DNS server. TNetworkTexts must keep the same order as the
            // enumeration.
            if (IsNetworkValue(row.Value)) value = net[int(row.Value) - int(V::NetIP)];
            else if (row.Value == V::ExcStatus) value = u"New";
            else if (row.Value == V::ExcNote) value.clear();
            else if (row.Value == V::ExcSend) value = u"0";
            else value = source.Value(row.Value);
        }
        // A switched-off item is still passed on, with its flag and empty texts, and its label is
        // not expanded. Skipping the call would hide the row from TLogItem altogether.
        item.AddItem(on ? source.Label(row.Label) : std::u16string(), value, on);
    }
    // This header is added even when no custom field follows.
    item.AddHeader(source.Label(mtLog_CustInfoHeader));
    if (!customFields.empty() && source.Option(u"soCustomData")) {
        for (const std::u16string& field : customFields) {
            // Splits at the first equals sign, so the value may contain more of them: "Url=a=b"
            // gives the name "Url" and the value "a=b". A field without one becomes a name with an
            // empty value.
            const std::size_t eq = field.find(u'=');
            if (eq == std::u16string::npos) item.AddItem(field, {});
            else item.AddItem(std::u16string_view(field).substr(0, eq), std::u16string_view(field).substr(eq + 1));
        }
    }
    std::u16string text(kReportTitle);
    text += u"\r\n\r\n";
    text += item.Value();
    return text;
}

// ---- the environment ----

namespace {

// Stands in while no environment is installed, so callers of ReportEnvironment never have to test
// for null.
TReportEnvironment gNoEnvironment;
// Not owned: an installed environment must outlive every report that may still use it.
std::atomic<TReportEnvironment*> gEnvironment{nullptr};

std::u16string Decimal(std::int64_t v) {
    const std::string s = std::to_string(v);
    // Copying char by char is enough, because a decimal number holds only ASCII digits and a minus
    // sign.
    return std::u16string(s.begin(), s.end());
}

// The general section's labels, gates and values for one builder.
class TBuilderGeneralSource final : public IGeneralSectionSource {
public:
    TBuilderGeneralSource(TEmberModuleOptions& options, TEmberExceptionInfo* info)
        : FOptions(options), FInfo(info) {}

    std::u16string Label(TMessageType type) override { return FOptions.GetCustomizedExpandedText(type); }
    bool Option(std::u16string_view property) override { return FOptions.GetBool(property); }
    bool ConsoleApplication() override { return ReportEnvironment().ConsoleApplication(); }
    // Goes to the environment that is current at the time of the call; nothing is cached here.
    void NetworkValues(TNetworkTexts& texts) override { ReportEnvironment().NetworkValues(texts); }

    std::u16string Value(TGeneralValue value) override {
        using V = TGeneralValue;
        // Three origins meet here: the information object answers for the exception, the active
        // controls and the steps to reproduce; the options answer for the user's identity and the
        // computer name; the rest goes to the environment. Without an information object its items
        // are empty texts.
        switch (value) {
            case V::AppUpTime: return FInfo ? FInfo->ApplicationUpTime() : std::u16string();
            case V::ExcDate: return FInfo ? FInfo->ExceptionDate() : std::u16string();
            case V::ExcAddress: return FInfo ? PointerToHexOrEmpty(FInfo->Address()) : std::u16string();
            case V::ExcModuleName:
                return FInfo ? ExceptionInfoEnvironment().ModuleDisplayName(FInfo->ModuleName()) : std::u16string();
            case V::ExcModuleVersion: return FInfo ? FInfo->ModuleVersion() : std::u16string();
            case V::ExcType: return FInfo ? FInfo->ExceptionClass() : std::u16string();
            case V::ExcMessage: return FInfo ? FInfo->ExceptionMessage() : std::u16string();
            case V::ExcID: return FInfo ? FInfo->BugIDStr() : std::u16string();
            case V::ExcCount: return FInfo ? Decimal(FInfo->UnhandledExceptionNumber()) : std::u16string();
            // The options are the only source read for this item and the next three. When they
            // hold no text the item has no value, as there is no fallback to a system query here.
            case V::UserID: return FOptions.GetString(u"OverrideUserName");
            case V::UserName: return FOptions.GetString(u"OverrideUserFullName");
            case V::UserEmail: return FOptions.GetString(u"OverrideUserEMail");
            case V::UserCompany: return FOptions.GetString(u"OverrideCompanyName");
            case V::FormClass: return FInfo ? FInfo->ActiveFormClass() : std::u16string();
            case V::FormText: return FInfo ? FInfo->ActiveFormText() : std::u16string();
            case V::ControlClass: return FInfo ? FInfo->ActiveControlClass() : std::u16string();
            case V::ControlText: return FInfo ? FInfo->ActiveControlText() : std::u16string();
            case V::CmpName: return FOptions.GetString(u"OverrideComputerName");
            case V::ReproduceText: return FInfo ? FInfo->ReproduceText() : std::u16string();
            // Covers the start date, name, version, parameters and compilation date of the
            // application, the user's privileges, and the computer and operating-system items
            // without a case above. A new TGeneralValue also lands here unless it gets its own
            // case.
            default: return ReportEnvironment().SystemValue(value);
        }
    }

private:
    TEmberModuleOptions& FOptions;
    TEmberExceptionInfo* FInfo;
};

// A plain function, because TLogBuilderClass holds a function pointer and a constructor's address
// cannot be taken.
std::unique_ptr<TBaseLogBuilder> CreateLogBuilder(TEmberExceptionInfo* exceptionInfo) {
    return std::make_unique<TLogBuilder>(exceptionInfo);
}

}  // namespace

std::u16string TReportEnvironment::ModulesText(TEmberExceptionInfo&, TEmberModuleOptions&,
                                               std::u16string_view caption) {
    return SectionHeader(caption);
}

// Passing null brings back the default environment. The previous environment is neither returned
// nor destroyed.
void SetReportEnvironment(TReportEnvironment* environment) noexcept { gEnvironment.store(environment); }

TReportEnvironment& ReportEnvironment() noexcept {
    // Loaded once into a local, so the pointer that is tested is also the one used, even if
    // another thread installs a different environment in between.
    TReportEnvironment* e = gEnvironment.load();
    return e ? *e : gNoEnvironment;
}

// ---- the memory of this process ----

bool TReportMemory::Read(std::uint64_t address, void* buffer, std::size_t size) {
    // Addresses are 64-bit here even in a 32-bit build, so values beyond the native range are
    // refused before the cast could cut them down. The second test stops a range that would wrap:
    // at 0xFFFFFFF0 in a 32-bit build a read of 0x20 bytes fails, as only 0xF remain up to the
    // maximum.
    if (address > UINTPTR_MAX || size > UINTPTR_MAX - address) return false;
    return FReader.Read(std::uintptr_t(address), buffer, size);
}

TCodeLocation TReportMemory::Locate(std::uint64_t address) {
    TCodeLocation loc;
    // The early returns hand back a default location, whose HasProcedure is false, so callers
    // treat the address as unnamed.
    if (address > UINTPTR_MAX) return loc;
    TEmberDebugInfo info;
    if (!FindDebugInfo(std::uintptr_t(address), info)) return loc;
    const TELLocationInfo& l = info.Location;
    // Coarser detail is treated as no location, because the listing's headings and reference names
    // need at least a procedure.
    if (l.DebugDetail != ddProcedure && l.DebugDetail != ddSourceCode) return loc;
    loc.HasProcedure = true;
    loc.UnitName = l.UnitName;
    loc.ClassName = l.ClassName;
    loc.ProcedureName = l.ProcedureName;
    loc.LineNumber = l.LineNumber;
    // A routine named only by its module's exports has no lines to count
    // from its start: its offset is 0, never the -1 that marks it unknown.
    loc.LineOffset = std::max(l.ProcOffsetLine, 0);
    return loc;
}

std::uint64_t TReportMemory::ResolveImportStub(std::uint64_t address) {
    // An address outside the native range cannot be a stub in this process and is returned
    // unchanged, as the interface promises for anything that is not a stub.
    if (address > UINTPTR_MAX) return address;
    return ResolveImportStubIn(FReader, std::uintptr_t(address));
}

// ---- TBaseLogBuilder ----

TBaseLogBuilder::TBaseLogBuilder(TEmberExceptionInfo* exceptionInfo) : FExceptionInfo(exceptionInfo) {}

// The exception information is borrowed: it is not deleted here and must stay alive as long as the
// builder is used.
TBaseLogBuilder::~TBaseLogBuilder() = default;

const std::u16string& TBaseLogBuilder::Report() {
    if (!FBuilded) {
        // Runs before the guard below exists, so when a start handler throws, neither the build
        // nor the end handlers run.
        DoReportBuildStart(this);
        // Calls the end handlers on leaving the block, on success and on failure. The destructor
        // is declared noexcept(false) because an end handler's exception may pass to the caller
        // after a successful build; with the default noexcept it would terminate the program.
        struct TEnd {
            TBaseLogBuilder* Builder;
            ~TEnd() noexcept(false) {
                // A failing end handler must not hide the build's own failure.
                if (std::uncaught_exceptions()) {
                    try {
                        DoReportBuildEnd(Builder);
                    } catch (...) {
                    }
                } else {
                    DoReportBuildEnd(Builder);
                }
            }
        } end{this};
        // If this throws, FBuilded stays false, so the failure is not cached and the next read
        // builds again.
        FReport = BuildReport();
        // Set before the guard's destructor runs, so an end handler that calls Report gets the
        // finished text and does not start a second build. The text also stays cached when such a
        // handler throws.
        FBuilded = true;
    }
    return FReport;
}

TEmberExceptionInfo* TBaseLogBuilder::GetExceptionInfo() {
    // Must come before the call to Options, which treats a missing exception as an assertion
    // failure.
    if (!FExceptionInfo) return nullptr;
    // The builder's own object is the outermost of the chain. Every other setting of the option
    // leads to BaseException.
    if (Options().GetInt(u"NestedExceptionStack") == sekLast) return FExceptionInfo;
    return FExceptionInfo->BaseException();
}

TEmberBaseStackList* TBaseLogBuilder::GetCallStack() {
    TEmberExceptionInfo* info = GetExceptionInfo();
    // Points into the information object, so the caller must neither delete it nor keep it longer
    // than that object.
    return info ? &info->CallStack() : nullptr;
}

TEmberModuleOptions& TBaseLogBuilder::Options() {
    // Captions and section gates go through here, so building a report requires an exception. A
    // builder without one can still answer variables other than "_BugReport", because GetVariable
    // does not need the options for them.
    if (!FExceptionInfo) AssertionFailure(u"ELogBuilder", __LINE__, u"The report builder has no exception");
    return FExceptionInfo->Options();
}

std::u16string TBaseLogBuilder::GetVariable(std::u16string_view name) {
    // Compared without regard to case, and it may trigger the whole build, with its start and end
    // handlers, when no report is cached yet.
    if (SameTextIgnoringCase(name, u"_BugReport")) return Report();
    if (TEmberExceptionInfo* info = GetExceptionInfo()) return info->GetVariable(name);
    return ExceptionInfoEnvironment().DefaultVariable(name);
}

std::u16string TBaseLogBuilder::ExpandVariables(std::u16string_view text) {
    // The lambda calls the virtual GetVariable, so a derived builder that overrides it also
    // changes what the expansion yields.
    return ExpandEnvVarsByMethod(text, [this](std::u16string_view name) { return GetVariable(name); });
}

// ---- TLogBuilder ----

std::u16string TLogBuilder::Caption(TMessageType type) { return Options().GetCustomizedExpandedText(type); }

std::u16string TLogBuilder::BuildReport() {
    // A hook for derived builders that runs before the first section is created; it does nothing
    // in this class.
    BeforeBuild();
    std::vector<std::u16string> sections{CreateGeneralText()};
    // The list fixes the order of the sections after the general one. Calls through pointers to
    // virtual members still reach the overrides, so a derived builder can replace a single
    // section.
    for (auto section : {&TLogBuilder::CreateCallStackText, &TLogBuilder::CreateModulesText,
                         &TLogBuilder::CreateProcessesText, &TLogBuilder::CreateAssemblerText,
                         &TLogBuilder::CreateCPUText})
        sections.push_back((this->*section)());
    // A section that came back empty disappears here, while a switched-off one keeps its heading.
    return JoinReportSections(sections);
}

std::u16string TLogBuilder::CreateGeneralText() {
    // The options come from the builder's own exception and the values from the one
    // GetExceptionInfo selects, so for a nested chain the two may belong to different objects.
    TBuilderGeneralSource source(Options(), GetExceptionInfo());
    return GeneralSectionText(source, FCustomFields);
}

std::u16string TLogBuilder::CreateCallStackText() {
    const std::u16string header = Caption(mtDialog_CallStackHeader) + u":";
    // Works on a copy, so that the formatter settings made below do not touch the stack list held
    // by the exception.
    TOwned<TEmberStackListV7> copy = CreateObject<TEmberStackListV7>();
    // Without a call stack the copy stays empty and is still formatted under its heading.
    if (TEmberBaseStackList* stack = GetCallStack()) copy->Assign(stack);
    copy->Formatter().Assign(&Options());
    copy->Formatter().SetCaptionHeader(header);
    return CallStackToStr(copy.get(), header);
}

std::u16string TLogBuilder::CreateModulesText() {
    const std::u16string caption = Caption(mtDialog_ModulesHeader);
    TEmberExceptionInfo* info = GetExceptionInfo();
    // Both cases give the same heading-only form, so a reader of the report cannot tell a
    // switched-off section from missing information.
    if (!Options().GetBool(u"loSaveModulesSection") || !info) return SectionHeader(caption);
    return ReportEnvironment().ModulesText(*info, Options(), caption);
}

std::u16string TLogBuilder::CreateProcessesText() {
    const std::u16string caption = Caption(mtDialog_ProcessesHeader);
    TEmberExceptionInfo* info = GetExceptionInfo();
    if (!Options().GetBool(u"loSaveProcessesSection") || !info) return SectionHeader(caption);
    TOwned<TEmberProcessesList> copy = CreateObject<TEmberProcessesList>();
    // Two different overloads: the first takes over the list of processes, the second the options.
    // Both act on the copy, and the exception's own list keeps its settings.
    copy->Assign(&info->Processes());
    copy->Assign(&Options());
    const std::u16string header = caption + u":";
    copy->Formatter().CaptionHeader = header;
    std::u16string text;
    GetProcessesListText(copy.get(), header, text);
    return text;
}

std::u16string TLogBuilder::CreateAssemblerText() {
    const std::u16string caption = Caption(mtDialog_AsmHeader);
    TEmberExceptionInfo* info = GetExceptionInfo();
    // The same option governs the CPU section, so the two are switched on and off together.
    if (!Options().GetBool(u"loSaveAssemblerAndCPUSections") || !info) return SectionHeader(caption);
    // Creating the memory or translating the mark may also throw. Catching it here costs the
    // report this one section instead of the whole build.
    try {
        std::unique_ptr<IReportMemory> memory = ReportEnvironment().NewMemory();
        // Empty, not the heading-only form: no readable memory means the section is left out,
        // while the heading alone stands for a switched-off one.
        if (!memory) return {};
        // The instruction set and the column widths both follow this build's pointer size and must
        // agree, since the listing describes this same process.
        return AssemblerSectionFromMemory(*memory, caption, info->Address(), TranslatedText(u"<-- EXCEPTION"),
                                          NativeReportColumns(), sizeof(void*) == 8);
    } catch (...) {
        return {};
    }
}

std::u16string TLogBuilder::CreateCPUText() {
    const std::u16string caption = Caption(mtCPU_Registers);
    TEmberExceptionInfo* info = GetExceptionInfo();
    if (!Options().GetBool(u"loSaveAssemblerAndCPUSections") || !info) return SectionHeader(caption);
    TCpuSectionData data;
    data.RegistersCaption = caption;
    data.StackCaption = Caption(mtCPU_Stack);
    data.MemoryDumpCaption = Caption(mtCPU_MemoryDump);
    data.ExceptionAddress = info->Address();
    data.StackPoint = info->StackPoint();
    const TExceptionContextCopy& context = info->Context();
    // Both tests are needed: the flag alone does not rule out an empty copy, whose registers would
    // say nothing.
    const bool hasContext = info->HasContext() && !context.Empty();
    if (hasContext) {
        using R = TContextRegister;
        std::vector<std::uint64_t> regs;
        // The order is a contract with TCpuSectionData::Registers, which identifies registers by
        // position and not by name.
        for (R r : {R::Ax, R::Di, R::Bx, R::Si, R::Cx, R::Bp, R::Dx, R::Sp, R::Ip, R::Flags})
            regs.push_back(context.Register(r));
        // Decided at compile time, so a 32-bit build passes ten values and a 64-bit build
        // eighteen.
        if constexpr (sizeof(void*) == 8) {
            // R8 to R15 follow Rdi in the 64-bit layout.
            for (std::size_t i = 0; i < 8; ++i) {
                std::uint64_t v = 0;
                // The offsets run from 0xB8 for R8 in steps of 8 to 0xF0 for R15. Copying the
                // bytes avoids any demand on the alignment of the stored context.
                std::memcpy(&v, context.Bytes + 0xB8 + 8 * i, sizeof v);
                regs.push_back(v);
            }
        }
        // Left unset without a context, which is how CpuSectionText learns that no registers were
        // captured.
        data.Registers = std::move(regs);
    }
    if (std::unique_ptr<IReportMemory> memory = ReportEnvironment().NewMemory()) {
        std::vector<std::uint8_t> dump;
        // Without a stack copy from capture time the vector stays empty and is passed as null
        // below, which makes FillCpuDump read the live stack.
        if (const std::uint8_t* d = info->StackDump()) dump.assign(d, d + TEmberExceptionInfo::kStackDumpSize);
        FillCpuDump(*memory, data, NativeReportColumns(), hasContext, hasContext ? context.StackPointer() : 0,
                    dump.empty() ? nullptr : &dump);
    } else {
        // No memory source means no dump, and DumpReadable keeps its initial false. The stack base
        // is still worked out, by the same rule FillCpuDump applies.
        data.StackBase = DumpStackBase(hasContext, hasContext ? context.StackPointer() : 0, data.StackPoint);
    }
    return CpuSectionText(data, NativeReportColumns());
}

// ---- the builder class ----

const TLogBuilderClass kLogBuilderClass{"TLogBuilder", &CreateLogBuilder};
// Atomic, so the builder class can be replaced while other threads create builders. The record it
// points to is not copied and must stay valid.
std::atomic<const TLogBuilderClass*> LogBuilderClass{&kLogBuilderClass};

std::unique_ptr<TBaseLogBuilder> NewLogBuilder(TEmberExceptionInfo* exceptionInfo) {
    // Loaded once so that the test and the call use the same record; a null pointer falls back to
    // TLogBuilder.
    const TLogBuilderClass* cls = LogBuilderClass.load();
    return (cls ? cls : &kLogBuilderClass)->Create(exceptionInfo);
}

}  // namespace tolvane::errorreport
