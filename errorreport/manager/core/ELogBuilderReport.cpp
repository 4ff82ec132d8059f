// The report builder (unit ELogBuilder, platform-free part): the general
// section from its item table, the builder's life cycle and the five other
// sections fed from the exception information object.
#include "ELogBuilder.h"

#include "ELogManager.h"

namespace tolvane::errorreport {

namespace {

// One row of the general section: a header (Gate empty, no value) or an item.
struct TGeneralRow {
    bool Header;
    TMessageType Label;
    std::u16string_view Gate;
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

bool IsNetworkValue(TGeneralValue v) { return v >= V::NetIP && v <= V::NetDHCP; }

}  // namespace

std::u16string GeneralSectionText(IGeneralSectionSource& source, const std::vector<std::u16string>& customFields) {
    bool network = false;
    for (const TGeneralRow& row : kGeneralRows)
        if (!row.Header && IsNetworkValue(row.Value) && source.Option(row.Gate)) network = true;
    TNetworkTexts net;
    if (network) source.NetworkValues(net);

    const bool console = source.ConsoleApplication();
    TLogItem item(0);
    for (const TGeneralRow& row : kGeneralRows) {
        if (row.Header) {
            item.AddHeader(source.Label(row.Label));
            continue;
        }
        const bool on = source.Option(row.Gate) && !(row.WindowItem && console);
        std::u16string value;
        if (on) {
            if (IsNetworkValue(row.Value)) value = net[int(row.Value) - int(V::NetIP)];
            else if (row.Value == V::ExcStatus) value = u"New";
            else if (row.Value == V::ExcNote) value.clear();
            else if (row.Value == V::ExcSend) value = u"0";
            else value = source.Value(row.Value);
        }
        item.AddItem(on ? source.Label(row.Label) : std::u16string(), value, on);
    }
    item.AddHeader(source.Label(mtLog_CustInfoHeader));
    if (!customFields.empty() && source.Option(u"soCustomData")) {
        for (const std::u16string& field : customFields) {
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

}  // namespace tolvane::errorreport
