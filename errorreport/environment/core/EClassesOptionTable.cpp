#include "EClassesOptionTable.h"

#include <unordered_map>

namespace tolvane::errorreport {

namespace {
constexpr std::u16string_view kCurrentHtml =
    u"<html>\r\n"
    u"  <head>\r\n"
    u"    <%content_type%>\r\n"
    u"    <meta http-equiv=\"content-style-type\" content=\"text/css\" />\r\n"
    u"    <title><%TITLE%></title>\r\n"
    u"  </head>\r\n"
    u"  <body>\r\n"
    u"    <h1>Internal Application Error</h1>\r\n"
    u"    <p><%EXCEPTION_MESSAGE%></p>\r\n"
    u"    <p><hr width=\"100%\">\r\n"
    u"    <p>The exception details were saved to log file. Contact site administrator.</p>\r\n"
    u"  </body>\r\n"
    u"</html>";
constexpr std::u16string_view kOlderHtml =
    u"<html>\r\n"
    u"  <head>\r\n"
    u"  </head>\r\n"
    u"  <body TopMargin=10 LeftMargin=10>\r\n"
    u"    <table width=\"100%\" border=\"0\">\r\n"
    u"      <tr>\r\n"
    u"        <td nowrap>\r\n"
    u"          <font face=\"Lucida Console, Courier\" size=\"2\">\r\n"
    u"            <%HTML_TAG%>\r\n"
    u"          </font>\r\n"
    u"        </td>\r\n"
    u"      </tr>\r\n"
    u"    </table>\r\n"
    u"  </body>\r\n"
    u"</html>";
}  // namespace

const std::u16string_view kCurrentHtmlLayout = kCurrentHtml;
const std::u16string_view kOlderHtmlLayout = kOlderHtml;

namespace {

// General, behaviour and platform options; call-stack and leak options;
// log-file, output and report-content options; dialog options; the sender
// list and its two views.
constexpr TOptionDescriptor kOptions[] = {
    {u"ActivateEmberLog", u"Activate", otBoolean, u"0", 0, u""},
    {u"ActivateFilters", u"Activate Handle", otBoolean, u"1", 0, u""},
    {u"Active", u"", otBoolean, u"1", ofField, u""},
    {u"ModuleName", u"", otString, u"", ofField, u""},
    {u"ModuleHandle", u"", otUnsigned, u"0", ofField, u""},
    {u"Version", u"", otWord, u"7001", ofField, u""},
    {u"Loaded", u"", otBoolean, u"0", ofField, u""},
    {u"ExceptionsFilters", u"", otObject, u"", ofField, u""},
    {u"TextsCollection", u"TextsCollection", otString, u"Default", 0, u""},
    {u"boCallRTLExceptionEvent", u"boCallRTLExceptionEvent", otBoolean, u"0", 0, u""},
    {u"boCatchHandledExceptions", u"boCatchHandledExceptions", otBoolean, u"0", 0, u""},
    {u"boCopyLogInCaseOfError", u"boCopyLogInCaseOfError", otBoolean, u"1", 0, u""},
    {u"boDoNotPauseMainThread", u"boDoNotPauseMainThread", otBoolean, u"0", 0, u""},
    {u"boHandleSafeCallExceptions", u"boHandleSafeCallExceptions", otBoolean, u"0", 0, u""},
    {u"boPauseRTLThreads", u"boPauseRTLThreads", otBoolean, u"0", 0, u""},
    {u"boPauseWindowsThreads", u"boPauseWindowsThreads", otBoolean, u"0", 0, u""},
    {u"boSaveCompressedCopyInCaseOfError", u"boSaveCompressedCopyInCaseOfError", otBoolean, u"0", 0, u""},
    {u"boUseChainedExceptions", u"boUseChainedExceptions", otBoolean, u"1", 0, u""},
    {u"boUseMainModuleOptions", u"boUseMainModuleOptions", otBoolean, u"0", 0, u""},
    {u"EarlyCapture", u"EarlyCapture", otBoolean, u"0", 0, u""},
    {u"DefaultThreadState", u"DefaultThreadState", otBoolean, u"1", 0, u""},
    {u"DbgHelpDLL", u"DebugDLL", otString, u"", 0, u""},
    {u"DbgHelpPath", u"DebugPath", otString, u"", 0, u""},
    {u"FreezeActivate", u"Freeze Activate", otBoolean, u"0", 0, u""},
    {u"FreezeTimeout", u"Freeze Timeout", otInteger, u"60", 0, u""},
    {u"AutoCrashNumber", u"AutoCrashNumber", otInteger, u"10", 0, u""},
    {u"AutoCrashMinutes", u"AutoCrashMinutes", otInteger, u"1", 0, u""},
    {u"AutoCrashOperation", u"AutoCrashOperation", otEnum, u"0", 0, u""},
    {u"NestedExceptionMessage", u"NestedExceptionMessage", otEnum, u"3", 0, u""},
    {u"NestedExceptionStack", u"NestedExceptionsStack", otEnum, u"2", 0, u""},
    {u"WERPassThroughUnhandled", u"WERPassThroughUnhandled", otBoolean, u"0", 0, u""},
    {u"WERPassThroughUnexpected", u"WERPassThroughUnexpected", otBoolean, u"0", 0, u""},
    {u"WERCustomizeReport", u"WERCustomizeReport", otBoolean, u"1", 0, u""},
    {u"WERDumpType", u"WERDumpType", otEnum, u"0", 0, u""},
    {u"WERSubmitAddRegisteredData", u"WERSubmitAddRegisteredData", otBoolean, u"1", 0, u""},
    {u"WERSubmitHonorRecovery", u"WERSubmitHonorRecovery", otBoolean, u"1", 0, u""},
    {u"WERSubmitHonorRestart", u"WERSubmitHonorRestart", otBoolean, u"1", 0, u""},
    {u"WERSubmitNoArchive", u"WERSubmitNoArchive", otBoolean, u"0", 0, u""},
    {u"WERSubmitNoCloseUI", u"WERSubmitNoCloseUI", otBoolean, u"0", 0, u""},
    {u"WERSubmitNoQueue", u"WERSubmitNoQueue", otBoolean, u"0", 0, u""},
    {u"WERSubmitOutOfProcess", u"WERSubmitOutOfProcess", otBoolean, u"1", 0, u""},
    {u"WERSubmitOutOfProcessAsync", u"WERSubmitOutOfProcessAsync", otBoolean, u"0", 0, u""},
    {u"WERSubmitQueue", u"WERSubmitQueue", otBoolean, u"0", 0, u""},
    {u"WERSubmitShowDebug", u"WERSubmitShowDebug", otBoolean, u"0", 0, u""},
    {u"WERSubmitStartMinimized", u"WERSubmitStartMinimized", otBoolean, u"0", 0, u""},
    {u"EventLogName", u"EventLog_Name", otString, u"", 0, u""},
    {u"EventLogComputer", u"EventLog_Computer", otString, u"", 0, u""},
    {u"EventLogCategory", u"EventLog_Category", otWord, u"0", ofRangeTest, u""},
    {u"EventLogEventID", u"EventLog_EventID", otUnsigned, u"0", ofRangeTest, u""},
    {u"", u"CompatibilityMode", otBoolean, u"", ofKeyOnly, u""},
    {u"", u"DeferredCallStacks", otBoolean, u"1", ofKeyOnly, u""},
    {u"", u"SlowAndSafe", otBoolean, u"0", ofKeyOnly, u""},
    {u"", u"UseLowLevel", otBoolean, u"1", ofKeyOnly, u""},
    {u"", u"DeleteMapAfterCompile", otBoolean, u"1", ofKeyOnly, u""},
    {u"", u"cfoReduceFileSize", otBoolean, u"", ofKeyOnly, u""},
    {u"csoAllowedRenderMethods", u"csoAllowedRenderMethods", otMask, u"32", ofRangeTest, u""},
    {u"csoDisabledRenderMethods", u"csoDisabledRenderMethods", otMask, u"-2147483648", 0, u""},
    {u"csoCaptureOnlyModuleExceptions", u"csoCaptureOnlyModuleExceptions", otBoolean, u"1", 0, u""},
    {u"csoShowInvalid", u"csoShowInvalid", otBoolean, u"0", 0, u""},
    {u"csoShowPointers", u"csoShowPointers", otBoolean, u"0", 0, u""},
    {u"csoShowDLLs", u"csoShowDLLs", otBoolean, u"1", 0, u""},
    {u"csoShowBPLs", u"csoShowBPLs", otBoolean, u"1", 0, u""},
    {u"csoShowRTLThreads", u"csoShowRTLThreads", otBoolean, u"0", 0, u""},
    {u"csoShowWindowsThreads", u"csoShowWindowsThreads", otBoolean, u"0", 0, u""},
    {u"csoDebugInfo", u"", otSet, u"", ofComputed, u""},
    {u"", u"csoDoNotStoreProcNames", otBoolean, u"", ofKeyOnly, u""},
    {u"loCatchLeaks", u"loCatchLeaks", otBoolean, u"1", 0, u""},
    {u"loGroupsSonLeaks", u"loGroupsSonLeaks", otBoolean, u"1", 0, u""},
    {u"loHideRTLLeaks", u"loHideRTLLeaks", otBoolean, u"1", ofDerivedDefault, u"loHide"},
    {u"loFreeAllLeaks", u"loFreeAllLeaks", otBoolean, u"0", 0, u""},
    {u"loCatchLeaksExceptions", u"loCatchLeaksExceptions", otBoolean, u"1", 0, u""},
    {u"loEnableMMDebugMode", u"loEnableMMDebugMode", otBoolean, u"1", 0, u""},
    {u"loZeroFreedMemory", u"loEmptyFreedMemory", otBoolean, u"1", 0, u""},
    {u"loShareMM", u"loShareMM", otBoolean, u"0", 0, u""},
    {u"loAttemptToUseSharedMM", u"loAttemptToUseSharedMM", otBoolean, u"0", 0, u""},
    {u"loResCatchLeaks", u"loResCatchLeaks", otBoolean, u"0", 0, u""},
    {u"loResHideRTLLeaks", u"loResHideRTLLeaks", otBoolean, u"1", 0, u""},
    {u"loOnlyUnderIDE", u"loOnlyUnderIDE", otBoolean, u"1", 0, u""},
    {u"loResOnlyUnderIDE", u"loResOnlyUnderIDE", otBoolean, u"1", 0, u""},
    {u"loOnlyUnderDebugger", u"loOnlyUnderDebugger", otBoolean, u"1", 0, u""},
    {u"loResOnlyUnderDebugger", u"loResOnlyUnderDebugger", otBoolean, u"1", 0, u""},
    {u"loAllowManualActivation", u"loAllowManualActivation", otBoolean, u"0", 0, u""},
    {u"loResAllowManualOverride", u"loResAllowManualOverride", otBoolean, u"0", 0, u""},
    {u"loRAWTracing", u"loRAWTracing", otBoolean, u"0", 0, u""},
    {u"loResRAWStackTrace", u"loResRAWStackTrace", otBoolean, u"0", 0, u""},
    {u"loMaxLeaks", u"loMaxLeaks", otInteger, u"30", 0, u""},
    {u"MinLeakSize", u"MinLeakSizeName", otInteger, u"0", 0, u""},
    {u"SaveLogFile", u"Save Log File", otBoolean, u"1", 0, u""},
    {u"ErrorsNumberToSave", u"Errors Number", otInteger, u"1", ofClamped, u""},
    {u"OutputPath", u"Output Path", otString, u"%AppData%\\RudaveRiz u.r.i\\EmberLog\\Bug Reports\\%_ThisModuleName%", ofDerivedDefault, u""},
    {u"PresaveReport", u"Presave report", otBoolean, u"1", 0, u""},
    {u"loAddBugIDInLogFileName", u"loAddBugIDInLogFileName", otBoolean, u"0", 0, u""},
    {u"loAddComputerNameInLogFileName", u"loAddComputerNameInLogFileName", otBoolean, u"0", 0, u""},
    {u"loAddDateInLogFileName", u"loAddDateInLogFileName", otBoolean, u"0", 0, u""},
    {u"loDeleteLogAtVersionChange", u"loDeleteLogAtVersionChange", otBoolean, u"0", 0, u""},
    {u"loNoDuplicateErrors", u"loNoDuplicateErrors", otBoolean, u"0", 0, u""},
    {u"loAppendReproduceText", u"loAppendReproduceText", otBoolean, u"0", 0, u""},
    {u"loAppendReproduceTextOnlyWhenSending", u"loAppendReproduceTextOnlyWhenSending", otBoolean, u"1", 0, u""},
    {u"MiniDumpCreate", u"MiniDumpCreate", otBoolean, u"0", 0, u""},
    {u"MiniDumpOptions", u"MiniDumpOptions", otUnsigned, u"0", ofRangeTest, u""},
    {u"HTMLLayout", u"HTMLLayout", otString, kCurrentHtml, ofDerivedDefault, u""},
    {u"loSaveModulesSection", u"loModulesSecton", otBoolean, u"1", 0, u""},
    {u"loSaveProcessesSection", u"loProcessesSection", otBoolean, u"0", 0, u""},
    {u"loSaveModulesAndProcessesSections", u"", otBoolean, u"1", ofView, u"loSaveModulesSection;loSaveProcessesSection"},
    {u"loSaveAssemblerAndCPUSections", u"loSaveAssemblerAndCPUSections", otBoolean, u"1", 0, u""},
    {u"soAppStartDate", u"soAppStartDate", otBoolean, u"0", 0, u""},
    {u"soAppName", u"soAppName", otBoolean, u"0", 0, u""},
    {u"soAppVersionNumber", u"soAppVersionNumber", otBoolean, u"0", 0, u""},
    {u"soAppParameters", u"soAppParameters", otBoolean, u"0", 0, u""},
    {u"soAppCompilationDate", u"soAppCompilationDate", otBoolean, u"0", 0, u""},
    {u"soAppUpTime", u"soAppUpTime", otBoolean, u"0", 0, u""},
    {u"soExcDate", u"soExcDate", otBoolean, u"0", 0, u""},
    {u"soExcAddress", u"", otBoolean, u"1", ofConstant, u""},
    {u"soExcModuleName", u"soExcModuleName", otBoolean, u"0", 0, u""},
    {u"soExcModuleVersion", u"soExcModuleVersion", otBoolean, u"0", 0, u""},
    {u"soExcType", u"", otBoolean, u"1", ofConstant, u""},
    {u"soExcMessage", u"", otBoolean, u"1", ofConstant, u""},
    {u"soExcID", u"", otBoolean, u"1", ofConstant, u""},
    {u"soExcCount", u"soExcCount", otBoolean, u"0", 0, u""},
    {u"soExcStatus", u"soExcStatus", otBoolean, u"0", 0, u""},
    {u"soExcNote", u"soExcNote", otBoolean, u"0", 0, u""},
    {u"soExcSend", u"", otBoolean, u"1", ofConstant, u""},
    {u"soUserID", u"soUserID", otBoolean, u"0", 0, u""},
    {u"soUserName", u"soUserName", otBoolean, u"1", 0, u""},
    {u"soUserEmail", u"soUserEmail", otBoolean, u"1", 0, u""},
    {u"soUserPrivileges", u"soUserPrivileges", otBoolean, u"0", 0, u""},
    {u"soUserCompany", u"soUserCompany", otBoolean, u"0", 0, u""},
    {u"soActCtlsFormClass", u"soActCtlsFormClass", otBoolean, u"0", 0, u""},
    {u"soActCtlsFormText", u"soActCtlsFormText", otBoolean, u"0", 0, u""},
    {u"soActCtlsControlClass", u"soActCtlsControlClass", otBoolean, u"0", 0, u""},
    {u"soActCtlsControlText", u"soActCtlsControlText", otBoolean, u"0", 0, u""},
    {u"soCmpName", u"soCmpName", otBoolean, u"0", 0, u""},
    {u"soCmpTotalMemory", u"soCmpTotalMemory", otBoolean, u"0", 0, u""},
    {u"soCmpFreeMemory", u"soCmpFreeMemory", otBoolean, u"0", 0, u""},
    {u"soCmpTotalDisk", u"soCmpTotalDisk", otBoolean, u"0", 0, u""},
    {u"soCmpFreeDisk", u"soCmpFreeDisk", otBoolean, u"0", 0, u""},
    {u"soCmpSysUpTime", u"soCmpSysUpTime", otBoolean, u"0", 0, u""},
    {u"soCmpProcessor", u"soCmpProcessor", otBoolean, u"0", 0, u""},
    {u"soCmpDisplayMode", u"soCmpDisplayMode", otBoolean, u"0", 0, u""},
    {u"soCmpDisplayDPI", u"soCmpDisplayDPI", otBoolean, u"0", 0, u""},
    {u"soCmpVideoCard", u"soCmpVideoCard", otBoolean, u"0", 0, u""},
    {u"soCmpPrinter", u"soCmpPrinter", otBoolean, u"0", 0, u""},
    {u"soCmpVM", u"soCmpVM", otBoolean, u"0", 0, u""},
    {u"soOSType", u"soOSType", otBoolean, u"0", 0, u""},
    {u"soOSBuildN", u"soOSBuildN", otBoolean, u"0", 0, u""},
    {u"soOSUpdate", u"soOSUpdate", otBoolean, u"0", 0, u""},
    {u"soOSLanguage", u"soOSLanguage", otBoolean, u"0", 0, u""},
    {u"soOSCharset", u"soOSCharset", otBoolean, u"0", 0, u""},
    {u"soNetIP", u"soNetIP", otBoolean, u"0", 0, u""},
    {u"soNetSubmask", u"soNetSubmask", otBoolean, u"0", 0, u""},
    {u"soNetGateway", u"soNetGateway", otBoolean, u"0", 0, u""},
    {u"soNetDNS1", u"soNetDNS1", otBoolean, u"0", 0, u""},
    {u"soNetDNS2", u"soNetDNS2", otBoolean, u"0", 0, u""},
    {u"soNetDHCP", u"soNetDHCP", otBoolean, u"0", 0, u""},
    {u"soStepsToReproduce", u"soStepsToReproduce", otBoolean, u"1", 0, u""},
    {u"soCustomData", u"soCustomData", otBoolean, u"0", 0, u""},
    {u"OverrideCompanyName", u"_OverrideCompanyName", otString, u"", ofSystemDefault, u""},
    {u"OverrideComputerName", u"_OverrideComputerName", otString, u"", ofSystemDefault, u""},
    {u"OverrideUserEMail", u"_OverrideUserEMail", otString, u"", ofSystemDefault, u""},
    {u"OverrideUserFullName", u"_OverrideUserFullName", otString, u"", ofSystemDefault, u""},
    {u"OverrideUserName", u"_OverrideUserName", otString, u"", ofSystemDefault, u""},
    {u"ExceptionDialogType", u"Dialog Class", otString, u"TMSClassicDialog", 0, u""},
    {u"edoSendErrorReportChecked", u"edoSendErrorReportChecked", otBoolean, u"1", 0, u""},
    {u"edoAttachScreenshotChecked", u"edoAttachScreenshotChecked", otBoolean, u"1", 0, u""},
    {u"edoShowSendErrorReportOption", u"edoShowSendErrorReportOption", otBoolean, u"1", 0, u""},
    {u"edoShowAttachScreenshotOption", u"edoShowAttachScreenshotOption", otBoolean, u"1", 0, u""},
    {u"edoShowCopyToClipOption", u"edoShowCopyToClipOption", otBoolean, u"1", 0, u""},
    {u"edoShowDetailsButton", u"edoShowDetailsButton", otBoolean, u"1", 0, u""},
    {u"edoShowCustomButton", u"edoShowCustomButton", otBoolean, u"0", 0, u""},
    {u"edoShowEMailControl", u"ShowEMailControl", otBoolean, u"0", 0, u""},
    {u"edoMandatoryEMail", u"Mandatory e-mail", otBoolean, u"0", 0, u""},
    {u"edoShowInTopMostMode", u"edoShowInTopMostMode", otBoolean, u"0", 0, u""},
    {u"edoShowModal", u"edoShowModal", otBoolean, u"1", 0, u""},
    {u"edoOwnedWindow", u"edoOwnedWindow", otBoolean, u"1", 0, u""},
    {u"edoAutoSize", u"edoAutoSize", otBoolean, u"1", 0, u""},
    {u"edoUseEmberLogLookAndFeel", u"edoUseEmberLogLookAndFeel", otBoolean, u"0", 0, u""},
    {u"edoUseNativeMessageBox", u"edoUseNativeMessageBox", otBoolean, u"1", 0, u""},
    {u"edoUseRealIcon", u"edoUseRealIcon", otBoolean, u"0", 0, u""},
    {u"edoUseRealName", u"edoUseRealName", otBoolean, u"0", 0, u""},
    {u"edoRestartChecked", u"TerminateBtn Checked", otBoolean, u"1", ofAlias, u"TerminateBtnChecked"},
    {u"TerminateBtnChecked", u"TerminateBtn Checked", otBoolean, u"1", 0, u""},
    {u"TerminateBtnOperation", u"TerminateBtn Operation", otEnum, u"2", 0, u""},
    {u"ErrorsNumberToShowTerminateBtn", u"Errors Terminate", otInteger, u"0", ofClamped, u""},
    {u"AutoCloseDialogSecs", u"AutoCloseDialogSecs", otInteger, u"0", 0, u""},
    {u"ShowDialogsOnTaskbar", u"Dialogs on taskbar", otBoolean, u"0", 0, u""},
    {u"ForegroundTab", u"Foreground Tab", otEnum, u"1", 0, u""},
    {u"SupportURL", u"SupportULR", otString, u"", 0, u""},
    {u"CustomExceptionMessage", u"CustomExceptionMessage", otString, u"There was an error. If you were in the middle of something, the information you were working on might be lost.", 0, u""},
    {u"UseExceptionComments", u"UseExceptionComments", otBoolean, u"1", 0, u""},
    {u"SenderClasses", u"Sender Classes", otString, u"", 0, u""},
    {u"EMailSendMode", u"", otString, u"", ofView, u"SenderClasses"},
    {u"WebSendMode", u"", otString, u"", ofView, u"SenderClasses"},
};

using TIndex = std::unordered_map<std::u16string_view, const TOptionDescriptor*>;

TIndex MakeIndex(std::u16string_view TOptionDescriptor::*field) {
    TIndex index;
    for (const auto& d : kOptions)
        if (!(d.*field).empty()) index.emplace(d.*field, &d);
    return index;
}

const TOptionDescriptor* Lookup(const TIndex& index, std::u16string_view name) noexcept {
    const auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

}  // namespace

std::span<const TOptionDescriptor> OptionTable() noexcept { return kOptions; }

const TOptionDescriptor* FindOptionProperty(std::u16string_view property) noexcept {
    static const TIndex index = MakeIndex(&TOptionDescriptor::Property);
    return Lookup(index, property);
}

const TOptionDescriptor* FindOptionKey(std::u16string_view key) noexcept {
    // Aliases share their key with the property they stand for: the key
    // belongs to that property.
    static const TIndex index = MakeIndex(&TOptionDescriptor::Key);
    const TOptionDescriptor* d = Lookup(index, key);
    if (d && (d->Flags & ofAlias)) return FindOptionProperty(d->Alias);
    return d;
}

}  // namespace tolvane::errorreport
