/*
 * Describes the options of an error reporter as one constant table, and answers lookups in it by
 * property name or by storage key. Each row pairs the two names with a type, a text value, flags
 * and, for some rows, the name of a related option. Two pointer arrays, sorted at compile time,
 * give a binary search over the same rows, so a lookup goes from name to index to row and copies
 * nothing. Key lookups take one more step: a row flagged as an alias is swapped for the property
 * it stands for. All data here is constant, so the functions can be called in any order, and from
 * several threads without a lock.
 */
#include "EClassesOptionTable.h"

#include <algorithm>
#include <array>
#include <iterator>

namespace tolvane::errorreport {

namespace {
// Page template used twice: as the value text of the HTMLLayout row and, through
// kCurrentHtmlLayout, as a view for other units. It has three markers, <%content_type%>, <%TITLE%>
// and <%EXCEPTION_MESSAGE%>; nothing here fills them in, so they reach the reader of the option as
// plain text. The adjacent literals join into one string with CRLF between lines and none after
// the closing html tag. It has to be constexpr, because the constexpr table below is built from
// it.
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
// Template with a different shape from the one above: a single marker, <%HTML_TAG%>, inside a
// fixed-width font cell, and no title or message markers. A filler written for the other
// template's markers would find nothing to replace here. No row of the option table refers to it;
// it leaves this unit only through kOlderHtmlLayout. The line breaks follow the same pattern, CRLF
// between lines and nothing after the last one.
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

// The view copies only a pointer and a length, so it shows the very characters that the HTMLLayout
// row holds, and an edit to the template changes both together. Its initialiser is a constant
// expression, so the view is ready before any dynamic initialiser runs, and it has no destructor
// work at exit. The table uses kCurrentHtml instead of this name because a plain const view can't
// be used to initialise a constexpr object.
const std::u16string_view kCurrentHtmlLayout = kCurrentHtml;
// Initialised the same way, at compile time, over characters that live as long as the program. The
// text is a separate literal, so changing one template leaves the other as it was. Code that wants
// to tell the two layouts apart has to compare their contents or these views, as no flag or row in
// the table marks this one.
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
    // Sending: the sender list, the send flow and the general options of the older format.
    {u"SendTimeout", u"sndTimeout", otUnsigned, u"60000", ofRangeTest, u""},
    {u"sndShowSendDialog", u"sndShowSendDialog", otBoolean, u"1", 0, u""},
    {u"sndShowSuccessMsg", u"sndShowSuccessMsg", otBoolean, u"1", 0, u""},
    {u"sndShowFailureMsg", u"sndShowFailureMsg", otBoolean, u"0", 0, u""},
    {u"sndShowSuccessBugClosedOnlyMsg", u"sndShowSuccessBugClosedOnly", otBoolean, u"1", 0, u""},
    {u"sndShowSuccessFailureMsg", u"", otBoolean, u"1", ofView, u"sndShowSuccessMsg;sndShowFailureMsg"},
    {u"sndSendEntireLog", u"sndSendEntireLog", otBoolean, u"0", 0, u""},
    {u"sndSendXMLLogCopy", u"sndSendXMLLogCopy", otBoolean, u"0", 0, u""},
    {u"sndSendLastHTMLPage", u"sndSendLastHTMLPage", otBoolean, u"1", 0, u""},
    {u"sndSendInSeparatedThread", u"sndSendInSeparatedThread", otBoolean, u"0", 0, u""},
    {u"sndScreenshot", u"sndScreenshot", otEnum, u"2", 0, u""},
    {u"sndSendScreenshot", u"", otBoolean, u"1", ofView, u"sndScreenshot"},
    {u"sndUseOnlyActiveWindow", u"", otBoolean, u"1", ofView, u"sndScreenshot"},
    {u"sndPack", u"sndPack", otBoolean, u"1", 0, u""},
    {u"sndPackReport", u"Pack report", otBoolean, u"1", 0, u""},
    {u"sndPackHTML", u"Pack HTML", otBoolean, u"1", 0, u""},
    {u"sndPackMiniDump", u"Pack dump", otBoolean, u"1", 0, u""},
    {u"sndPackScreenshot", u"Pack screenshot", otBoolean, u"1", 0, u""},
    {u"sndPackXML", u"Pack XML", otBoolean, u"1", 0, u""},
    {u"ZipPassword", u"ZipPassword", otString, u"", ofSecret, u""},
    {u"sndAddBugIDInFileName", u"sndAddBugIDInFileName", otBoolean, u"1", 0, u""},
    {u"sndAddComputerNameInFileName", u"sndAddComputerNameInFileName", otBoolean, u"0", 0, u""},
    {u"sndAddDateInFileName", u"sndAddDateInFileName", otBoolean, u"1", 0, u""},
    {u"sndDeleteFileAfterSend", u"sndDeleteFileAfterSend", otBoolean, u"1", 0, u""},
    {u"AttachedFiles", u"AttachedFiles", otString, u"", 0, u""},
    {u"AppendLogs", u"Append to Log", otBoolean, u"0", 0, u""},
    {u"EMailAddresses", u"Email Address", otString, u"support@example.org", 0, u""},
    {u"EMailSubject", u"Email Object", otString, u"%_ThisModuleName%: %_ExceptType% (Bug %_BugID%; v%_ThisModuleVer%)", 0, u""},
    {u"EMailMessage", u"EMail Message", otString, u"%_ExceptMsg%%_LineBreak%%_CallStack%%_LineBreak%%_LineBreak%%_Reproduce%%_LineBreak%%_LineBreak%", 0, u""},
    {u"SMTPFrom", u"SMTP From", otString, u"support@example.org", 0, u""},
    {u"SMTPHost", u"SMTP Host", otString, u"smtp.example.org", 0, u""},
    {u"SMTPPort", u"SMTP Port", otInteger, u"25", 0, u""},
    {u"SMTPServerPort", u"SMTP Server Port", otInteger, u"25", ofDerivedDefault, u"SMTPPort"},
    {u"SMTPUserID", u"SMTP UserID", otString, u"your-account", 0, u""},
    {u"SMTPPassword", u"SMTP Password", otString, u"", ofSecret, u""},
    {u"CustomHelo", u"Custom HELO command", otString, u"", 0, u""},
    {u"ProxyURL", u"ProxyURL", otString, u"", 0, u""},
    {u"ProxyPort", u"ProxyPort", otInteger, u"8080", 0, u""},
    {u"ProxyUserID", u"ProxyUser", otString, u"", 0, u""},
    {u"ProxyPassword", u"ProxyPassword", otString, u"", ofSecret, u""},
    {u"WebURL", u"WebURL", otString, u"www.example.org/folder/", 0, u""},
    {u"WebPort", u"WebPort", otInteger, u"80", ofDerivedDefault, u"WebSSL"},
    {u"WebSSL", u"SSL", otBoolean, u"0", 0, u""},
    {u"WebUserID", u"WebUserID", otString, u"", 0, u""},
    {u"WebPassword", u"WebPassword", otString, u"", ofSecret, u""},
    {u"TrakerUserID", u"TrakerUser", otString, u"your-account", 0, u""},
    {u"TrakerPassword", u"TrakerPassword", otString, u"", ofSecret, u""},
    {u"TrakerProject", u"TrakerProject", otString, u"", 0, u""},
    {u"TrakerCategory", u"TrakerCategory", otString, u"", 0, u""},
    {u"TrakerAssignTo", u"TrakerAssignTo", otString, u"", 0, u""},
    {u"TrakerTrialID", u"TrakerTrialID", otString, u"", 0, u""},
    {u"CustomTrackerName", u"CustomTrackerName", otString, u"", 0, u""},
    // Per-sender options; a mirror reads and writes the general option in compatibility mode.
    {u"SendBugZillaURL", u"sndBugZillaURL", otString, u"www.example.org/folder/", ofMirror, u"WebURL"},
    {u"SendBugZillaPort", u"sndBugZillaPort", otInteger, u"80", ofMirror, u"WebPort"},
    {u"SendBugZillaSSL", u"sndBugZillaSSL", otBoolean, u"0", ofMirror, u"WebSSL"},
    {u"SendBugZillaLogin", u"sndBugZillaLogin", otString, u"your-account", ofMirror, u"TrakerUserID"},
    {u"SendBugZillaPassword", u"sndBugZillaPassword", otString, u"", ofMirror | ofSecret, u"TrakerPassword"},
    {u"SendBugZillaProject", u"sndBugZillaProject", otString, u"", ofMirror, u"TrakerProject"},
    {u"SendBugZillaComponent", u"sndBugZillaComponent", otString, u"", ofMirror, u"TrakerCategory"},
    {u"SendBugZillaOwner", u"sndBugZillaOwner", otString, u"", ofMirror, u"TrakerAssignTo"},
    {u"SendBugZillaAppendText", u"sndBugZillaAppendText", otBoolean, u"0", ofMirror, u"AppendLogs"},
    {u"SendBugZillaBasicAuthLogin", u"sndBugZillaBasicAuthLogin", otString, u"", ofMirror, u"WebUserID"},
    {u"SendBugZillaBasicAuthPassword", u"sndBugZillaBasicAuthPassword", otString, u"", ofMirror | ofSecret, u"WebPassword"},
    {u"SendBugZillaProxyHost", u"sndBugZillaProxyHost", otString, u"", ofMirror, u"ProxyURL"},
    {u"SendBugZillaProxyPort", u"sndBugZillaProxyPort", otInteger, u"8080", ofMirror, u"ProxyPort"},
    {u"SendBugZillaProxyLogin", u"sndBugZillaProxyLogin", otString, u"", ofMirror, u"ProxyUserID"},
    {u"SendBugZillaProxyPassword", u"sndBugZillaProxyPassword", otString, u"", ofMirror | ofSecret, u"ProxyPassword"},
    {u"SendBugZillaUploadFilesForDups", u"sndBugZillaUploadFilesForDups", otBoolean, u"0", 0, u""},
    {u"SendBugZillaCountFieldName", u"sndBugZillaCountFieldName", otString, u"", 0, u""},
    {u"SendBugZillaUseEMail", u"sndBugZillaUseEMail", otBoolean, u"0", 0, u""},
    {u"SendBugZillaUseHardware", u"sndBugZillaUseHardware", otBoolean, u"1", 0, u""},
    {u"SendBugZillaUseOS", u"sndBugZillaUseOS", otBoolean, u"1", 0, u""},
    {u"SendBugZillaUseVersion", u"sndBugZillaUseVersion", otBoolean, u"0", 0, u""},
    {u"SendFogBugzURL", u"sndFogBugzHost", otString, u"www.example.org/folder/", ofMirror, u"WebURL"},
    {u"SendFogBugzPort", u"sndFogBugzPort", otInteger, u"80", ofMirror, u"WebPort"},
    {u"SendFogBugzSSL", u"sndFogBugzSSL", otBoolean, u"0", ofMirror, u"WebSSL"},
    {u"SendFogBugzLogin", u"sndFogBugzLogin", otString, u"your-account", ofMirror, u"TrakerUserID"},
    {u"SendFogBugzPassword", u"sndFogBugzPassword", otString, u"", ofMirror | ofSecret, u"TrakerPassword"},
    {u"SendFogBugzProject", u"sndFogBugzProject", otString, u"", ofMirror, u"TrakerProject"},
    {u"SendFogBugzCategory", u"sndFogBugzCategory", otString, u"", ofMirror, u"TrakerCategory"},
    {u"SendFogBugzOwner", u"sndFogBugzOwner", otString, u"", ofMirror, u"TrakerAssignTo"},
    {u"SendFogBugzAppendText", u"sndFogBugzAppendText", otBoolean, u"0", ofMirror, u"AppendLogs"},
    {u"SendFogBugzBasicAuthLogin", u"sndFogBugzBasicAuthLogin", otString, u"", ofMirror, u"WebUserID"},
    {u"SendFogBugzBasicAuthPassword", u"sndFogBugzBasicAuthPassword", otString, u"", ofMirror | ofSecret, u"WebPassword"},
    {u"SendFogBugzProxyHost", u"sndFogBugzProxyURL", otString, u"", ofMirror, u"ProxyURL"},
    {u"SendFogBugzProxyPort", u"sndFogBugzProxyPort", otInteger, u"8080", ofMirror, u"ProxyPort"},
    {u"SendFogBugzProxyLogin", u"sndFogBugzProxyLogin", otString, u"", ofMirror, u"ProxyUserID"},
    {u"SendFogBugzProxyPassword", u"sndFogBugzProxyPass", otString, u"", ofMirror | ofSecret, u"ProxyPassword"},
    {u"SendFogBugzUploadFilesForDups", u"sndFogBugzUploadFilesForDups", otBoolean, u"0", 0, u""},
    {u"SendFogBugzArea", u"sndFogBugzArea", otString, u"", 0, u""},
    {u"SendFogBugzID", u"sndFogBugzID", otString, u"", ofMirror, u"TrakerTrialID"},
    {u"SendFogBugzUseComputer", u"sndFogBugzUseComputer", otBoolean, u"1", 0, u""},
    {u"SendFogBugzUseEMail", u"sndFogBugzUseEMail", otBoolean, u"1", 0, u""},
    {u"SendFogBugzUseVersion", u"sndFogBugzUseVersion", otBoolean, u"1", 0, u""},
    {u"SendJIRAURL", u"sndJIRAHost", otString, u"www.example.org/folder/", ofMirror, u"WebURL"},
    {u"SendJIRAPort", u"sndJIRAPort", otInteger, u"80", ofMirror, u"WebPort"},
    {u"SendJIRASSL", u"sndJIRASSL", otBoolean, u"0", ofMirror, u"WebSSL"},
    {u"SendJIRALogin", u"sndJIRALogin", otString, u"your-account", ofMirror, u"TrakerUserID"},
    {u"SendJIRAPassword", u"sndJIRAPassword", otString, u"", ofMirror | ofSecret, u"TrakerPassword"},
    {u"SendJIRAProject", u"sndJIRAProject", otString, u"", ofMirror, u"TrakerProject"},
    {u"SendJIRAComponent", u"sndJIRAComponent", otString, u"", ofMirror, u"TrakerCategory"},
    {u"SendJIRAOwner", u"sndJIRAOwner", otString, u"", ofMirror, u"TrakerAssignTo"},
    {u"SendJIRAAppendText", u"sndJIRAAppendText", otBoolean, u"0", ofMirror, u"AppendLogs"},
    {u"SendJIRAProxyHost", u"sndJIRAProxyURL", otString, u"", ofMirror, u"ProxyURL"},
    {u"SendJIRAProxyPort", u"sndJIRAProxyPort", otInteger, u"8080", ofMirror, u"ProxyPort"},
    {u"SendJIRAProxyLogin", u"sndJIRAProxyLogin", otString, u"", ofMirror, u"ProxyUserID"},
    {u"SendJIRAProxyPassword", u"sndJIRAProxyPass", otString, u"", ofMirror | ofSecret, u"ProxyPassword"},
    {u"SendJIRAUploadFilesForDups", u"sndJIRAUploadFilesForDups", otBoolean, u"0", 0, u""},
    {u"SendJIRACountFieldName", u"sndJIRACountFieldName", otString, u"", 0, u""},
    {u"SendJIRAIssueType", u"sndJIRAIssueType", otString, u"Bug", 0, u""},
    {u"SendJIRAVersion", u"sndJIRAUseVersion", otString, u"", 0, u""},
    {u"SendMantisURL", u"sndMantisURL", otString, u"www.example.org/folder/", ofMirror, u"WebURL"},
    {u"SendMantisPort", u"sndMantisPort", otInteger, u"80", ofMirror, u"WebPort"},
    {u"SendMantisSSL", u"sndMantisSSL", otBoolean, u"0", ofMirror, u"WebSSL"},
    {u"SendMantisLogin", u"sndMantisLogin", otString, u"your-account", ofMirror, u"TrakerUserID"},
    {u"SendMantisPassword", u"sndMantisPassword", otString, u"", ofMirror | ofSecret, u"TrakerPassword"},
    {u"SendMantisProject", u"sndMantisProject", otString, u"", ofMirror, u"TrakerProject"},
    {u"SendMantisCategory", u"sndMantisCategory", otString, u"", ofMirror, u"TrakerCategory"},
    {u"SendMantisOwner", u"sndMantisOwner", otString, u"", ofMirror, u"TrakerAssignTo"},
    {u"SendMantisAppendText", u"sndMantisAppendText", otBoolean, u"0", ofMirror, u"AppendLogs"},
    {u"SendMantisBasicAuthLogin", u"sndMantisBasicAuthLogin", otString, u"", ofMirror, u"WebUserID"},
    {u"SendMantisBasicAuthPassword", u"sndMantisBasicAuthPass", otString, u"", ofMirror | ofSecret, u"WebPassword"},
    {u"SendMantisProxyHost", u"sndMantisProxy", otString, u"", ofMirror, u"ProxyURL"},
    {u"SendMantisProxyPort", u"sndMantisProxyPort", otInteger, u"8080", ofMirror, u"ProxyPort"},
    {u"SendMantisProxyLogin", u"sndMantisProxyLogin", otString, u"", ofMirror, u"ProxyUserID"},
    {u"SendMantisProxyPassword", u"sndMantisProxyPassw", otString, u"", ofMirror | ofSecret, u"ProxyPassword"},
    {u"SendMantisUploadFilesForDups", u"sndMantisUploadFilesForDups", otBoolean, u"0", 0, u""},
    {u"SendMantisCountFieldName", u"sndMantisCountFieldName", otString, u"", 0, u""},
    {u"SendMantisUseWSDL", u"sndMantisUseWSDL", otBoolean, u"1", 0, u""},
    {u"SendMantisVersion", u"sndMantisVersion", otString, u"", 0, u""},
    {u"SendFTPURL", u"sndFTPURL", otString, u"www.example.org/folder/", ofMirror, u"WebURL"},
    {u"SendFTPPort", u"sndFTPPort", otInteger, u"21", ofMirror, u"WebPort"},
    {u"SendFTPLogin", u"sndFTPLogin", otString, u"your-account", ofMirror, u"WebUserID"},
    {u"SendFTPPassword", u"sndFTPPassword", otString, u"", ofMirror | ofSecret, u"WebPassword"},
    {u"SendFTPProxyHost", u"sndFTPProcy", otString, u"", ofMirror, u"ProxyURL"},
    {u"SendFTPProxyPort", u"sndFTPProxyPort", otInteger, u"8080", ofMirror, u"ProxyPort"},
    {u"SendFTPProxyLogin", u"sndFTPProxyLogin", otString, u"", ofMirror, u"ProxyUserID"},
    {u"SendFTPProxyPassword", u"sndFTPProxyPass", otString, u"", ofMirror | ofSecret, u"ProxyPassword"},
    {u"SendFTPPassiveMode", u"sndFTPPassive", otBoolean, u"1", 0, u""},
    {u"SendHTTPURL", u"sndHTTPURL", otString, u"www.example.org/folder/", ofMirror, u"WebURL"},
    {u"SendHTTPPort", u"sndHTTPPort", otInteger, u"80", ofMirror, u"WebPort"},
    {u"SendHTTPAuthLogin", u"sndHTTPAuthLogin", otString, u"", ofMirror, u"WebUserID"},
    {u"SendHTTPAuthPassword", u"sndHTTPAuthPass", otString, u"", ofMirror | ofSecret, u"WebPassword"},
    {u"SendHTTPProxyHost", u"sndHTTPProxy", otString, u"", ofMirror, u"ProxyURL"},
    {u"SendHTTPProxyPort", u"sndHTTPProxyPort", otInteger, u"8080", ofMirror, u"ProxyPort"},
    {u"SendHTTPProxyLogin", u"sndHTTPProxyLogin", otString, u"", ofMirror, u"ProxyUserID"},
    {u"SendHTTPProxyPassword", u"sndHTTPProxyPass", otString, u"", ofMirror | ofSecret, u"ProxyPassword"},
    {u"SendHTTPSSL", u"sndHTTPSSL", otBoolean, u"0", ofMirror, u"WebSSL"},
    {u"SendHTTPTLS", u"sndHTTPSSL", otBoolean, u"0", ofAlias, u"SendHTTPSSL"},
    {u"SendMAPITarget", u"sndMAPITarget", otString, u"support@example.org", ofMirror, u"EMailAddresses"},
    {u"SendMAPISubject", u"sndMAPISubject", otString, u"%_ThisModuleName%: %_ExceptType% (Bug %_BugID%; v%_ThisModuleVer%)", ofMirror, u"EMailSubject"},
    {u"SendMAPIMessage", u"sndMAPIMessage", otString, u"%_ExceptMsg%%_LineBreak%%_CallStack%%_LineBreak%%_LineBreak%%_Reproduce%%_LineBreak%%_LineBreak%", ofMirror, u"EMailMessage"},
    {u"SendMAPIAppendLogs", u"sndMAPIAppendLogs", otBoolean, u"0", ofMirror, u"AppendLogs"},
    {u"SendSMAPITarget", u"sndSMAPITarget", otString, u"support@example.org", ofMirror, u"EMailAddresses"},
    {u"SendSMAPISubject", u"sndSMAPISubject", otString, u"%_ThisModuleName%: %_ExceptType% (Bug %_BugID%; v%_ThisModuleVer%)", ofMirror, u"EMailSubject"},
    {u"SendSMAPIMessage", u"sndSMAPIMessage", otString, u"%_ExceptMsg%%_LineBreak%%_CallStack%%_LineBreak%%_LineBreak%%_Reproduce%%_LineBreak%%_LineBreak%", ofMirror, u"EMailMessage"},
    {u"SendSMAPIAppendLogs", u"sndSMAPIAppendLogs", otBoolean, u"0", ofMirror, u"AppendLogs"},
    {u"SendShellTarget", u"sndShellRecepient", otString, u"support@example.org", ofMirror, u"EMailAddresses"},
    {u"SendShellSubject", u"sndShellSubject", otString, u"%_ThisModuleName%: %_ExceptType% (Bug %_BugID%; v%_ThisModuleVer%)", ofMirror, u"EMailSubject"},
    {u"SendShellMessage", u"sndShellMessage", otString, u"%_ExceptMsg%%_LineBreak%%_CallStack%%_LineBreak%%_LineBreak%%_Reproduce%%_LineBreak%%_LineBreak%", ofMirror, u"EMailMessage"},
    {u"SendShellEncode", u"sndShellEncode", otBoolean, u"0", 0, u""},
    {u"SendShellUseShellExecute", u"sndShellUseShellExecute", otBoolean, u"0", 0, u""},
    {u"SendShellUTF8", u"sndShellUTF8", otBoolean, u"0", 0, u""},
    {u"SendSMTPClientTarget", u"sndSMTPClientTarget", otString, u"support@example.org", ofMirror, u"EMailAddresses"},
    {u"SendSMTPClientSubject", u"sndSMTPClientSubject", otString, u"%_ThisModuleName%: %_ExceptType% (Bug %_BugID%; v%_ThisModuleVer%)", ofMirror, u"EMailSubject"},
    {u"SendSMTPClientMessage", u"sndSMTPClientMessage", otString, u"%_ExceptMsg%%_LineBreak%%_CallStack%%_LineBreak%%_LineBreak%%_Reproduce%%_LineBreak%%_LineBreak%", ofMirror, u"EMailMessage"},
    {u"SendSMTPClientAppendLogs", u"sndSMTPClientAppendLogs", otBoolean, u"0", ofMirror, u"AppendLogs"},
    {u"SendSMTPClientFrom", u"sndSMTPClientFrom", otString, u"support@example.org", ofMirror, u"SMTPFrom"},
    {u"SendSMTPClientHost", u"sndSMTPClientHost", otString, u"smtp.example.org", ofMirror, u"SMTPHost"},
    {u"SendSMTPClientPort", u"sndSMTPClientPort", otInteger, u"25", ofMirror, u"SMTPPort"},
    {u"SendSMTPClientLogin", u"sndSMTPClientLogin", otString, u"your-account", ofMirror, u"SMTPUserID"},
    {u"SendSMTPClientPassword", u"sndSMTPClientPassword", otString, u"", ofMirror | ofSecret, u"SMTPPassword"},
    {u"SendSMTPClientSSL", u"sndSMTPClientSSL", otBoolean, u"0", 0, u""},
    {u"SendSMTPClientTLS", u"sndSMTPClientTLS", otBoolean, u"0", 0, u""},
    {u"SendSMTPClientUseRealEMail", u"sndSMTPClientUseRealEMail", otBoolean, u"0", 0, u""},
    {u"SendSMTPServerTarget", u"sndSMTPServerTarget", otString, u"support@example.org", ofMirror, u"EMailAddresses"},
    {u"SendSMTPServerSubject", u"sndSMTPServerSubject", otString, u"%_ThisModuleName%: %_ExceptType% (Bug %_BugID%; v%_ThisModuleVer%)", ofMirror, u"EMailSubject"},
    {u"SendSMTPServerMessage", u"sndSMTPServerMessage", otString, u"%_ExceptMsg%%_LineBreak%%_CallStack%%_LineBreak%%_LineBreak%%_Reproduce%%_LineBreak%%_LineBreak%", ofMirror, u"EMailMessage"},
    {u"SendSMTPServerAppendLogs", u"sndSMTPServerAppendLogs", otBoolean, u"0", ofMirror, u"AppendLogs"},
    {u"SendSMTPServerFrom", u"sndSMTPServerFrom", otString, u"smtp.example.org", ofMirror, u"SMTPFrom"},
    {u"SendSMTPServerPort", u"sndSMTPServerPort", otInteger, u"25", ofMirror, u"SMTPServerPort"},
    {u"SendSMTPServerSSL", u"sndSMTPServerSSL", otBoolean, u"0", 0, u""},
    {u"SendSMTPServerTLS", u"sndSMTPServerTLS", otBoolean, u"0", 0, u""},
    {u"SendSMTPServerUseRealEMail", u"sndSMTPServerUseRealEMail", otBoolean, u"0", 0, u""},
};

using TIndex = std::array<const TOptionDescriptor*, std::size(kOptions)>;

// The table's entries ordered by one of their names (in table order among
// equal names), made by the compiler: the lookups answer up to the last
// unit's stop step, with nothing to build at the first one or to destroy
// before that step.
constexpr TIndex MakeIndex(std::u16string_view TOptionDescriptor::*field) {
    // Starts with null pointers, one slot per table row. The size comes from std::size(kOptions)
    // through TIndex, so adding or removing a row resizes both indexes with no constant to update
    // by hand.
    TIndex index{};
    // Fills the slots in table order and leaves no null behind, which is why Lookup can
    // dereference an element without testing it. The slots hold addresses of rows, not copies: a
    // search result is therefore the same object that OptionTable exposes, and it stays valid for
    // the whole run. Taking these addresses in a constant expression works because kOptions has
    // static storage duration.
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = &kOptions[i];
    // Only the pointers move; kOptions keeps its own order, so a walk over OptionTable is not
    // affected by either index. The member pointer is captured so that one function can sort by
    // Property or by Key. Sorting inside a constant expression needs the constexpr std::sort of
    // C++20, so an older language mode won't compile this.
    std::sort(index.begin(), index.end(), [field](const TOptionDescriptor* a, const TOptionDescriptor* b) {
        // Different names compare by UTF-16 code unit, so case counts, a space sorts before
        // letters and a shorter prefix comes first: "Activate" precedes "Activate Handle". Equal
        // names fall back to the row address, which is table order because all rows sit in one
        // array. std::sort is not stable, so without that second test the order among equals would
        // be unspecified. With it, the key "TerminateBtn Checked" always lists edoRestartChecked
        // before TerminateBtnChecked, as the table does.
        return a->*field != b->*field ? a->*field < b->*field : a < b;
    });
    // Returned by value and stored in a constexpr array, so the finished order becomes constant
    // data. Rows whose chosen name is empty are still in it, grouped at the front, since an empty
    // string sorts before any other.
    return index;
}

// Index for searches by Property. Declaring it constexpr makes the build fail if the sort can no
// longer be evaluated by the compiler, instead of quietly turning it into start-up work. The rows
// flagged ofKeyOnly, such as the one with key "CompatibilityMode", have no property name and sit
// at the front, where Lookup's test for an empty name keeps them out of reach. Use it only
// together with the Property member, as the order means nothing for the other one.
constexpr TIndex kByProperty = MakeIndex(&TOptionDescriptor::Property);
// Index for searches by Key over the same rows. Rows with no key, among them those flagged
// ofField, ofConstant or ofView, gather at the front. Two keys appear twice, once for an alias and
// once for its target: "TerminateBtn Checked", where the alias comes first, and "sndHTTPSSL",
// where SendHTTPSSL comes before its alias SendHTTPTLS. FindOptionKey has to cope with both
// orders.
constexpr TIndex kByKey = MakeIndex(&TOptionDescriptor::Key);

// Binary search shared by both finders. The index must have been sorted by the same member that is
// passed as field; pairing kByKey with Property would break the ordering that the search relies on
// and give wrong answers without an error. The result points into the static table, so the caller
// must not free it and may keep it, and null means that no row has this name. The match is exact,
// with no trimming and no folding of case: "active" does not find the row "Active".
const TOptionDescriptor* Lookup(const TIndex& index, std::u16string_view TOptionDescriptor::*field,
                                std::u16string_view name) noexcept {
    // Empty is a real value in both columns and means that the row has no such name, so it must
    // not count as a match. Without this test an empty property would return the first key-only
    // row, "CompatibilityMode", and an empty key would return the row of "Active", the first one
    // in the table with no key.
    if (name.empty()) return nullptr;
    // Finds the first row whose name is not less than the one asked for. With a few hundred rows
    // this takes about nine comparisons. The lambda takes the row first and the name second, the
    // argument order lower_bound uses, and its plain less-than agrees with the order made in
    // MakeIndex; the two have to change together, for example if names were ever to match
    // regardless of case. Among equal names the search lands on the one that stands first in the
    // table.
    const auto it = std::lower_bound(index.begin(), index.end(), name,
                                     [field](const TOptionDescriptor* d, std::u16string_view n) { return d->*field < n; });
    // The search gives a position even when the name is absent, so two checks follow. A name that
    // sorts after all others, such as "zz", ends at index.end(), which must not be dereferenced,
    // so that test comes first. A name that falls between rows stops at its next neighbour: asking
    // the property index for "SMTP" stops at "SMTPFrom", the comparison fails and the result is
    // null. A prefix therefore never passes for a full name.
    return it != index.end() && (*it)->*field == name ? *it : nullptr;
}

}  // namespace

// Gives the rows in table order, with the length taken from the array itself. Nothing is filtered:
// aliases, views, key-only rows and rows without a key are all included. Code that walks the span
// must expect an empty Property or Key and must look at Flags before it uses either name. It will
// also meet the key of an alias twice, so a loop that writes one value per row by Key would write
// that key two times unless it skips the aliases.
std::span<const TOptionDescriptor> OptionTable() noexcept { return kOptions; }

// Returns the row with exactly this property name, or null for an unknown or empty one. Related
// rows are not followed: "edoRestartChecked" gives the alias row itself, with ofAlias set and
// "TerminateBtnChecked" in Alias, and "SendJIRAPort" gives its own row, which names "WebPort" as
// its mirror. A caller that wants the related option has to read Flags and Alias and search again.
// Some Alias texts hold two names joined by a semicolon, as in
// "sndShowSuccessMsg;sndShowFailureMsg", and must be split first, because the joined text matches
// no row.
const TOptionDescriptor* FindOptionProperty(std::u16string_view property) noexcept {
    // The index and the member pointer have to name the same column; the compiler accepts any mix
    // of the two, since both indexes have one type.
    return Lookup(kByProperty, &TOptionDescriptor::Property, property);
}

// Finds the row that owns a storage key, in two steps: a search in the key index, then a jump to
// the target if the row is an alias. The key often differs from the property name, so the two
// finders are not interchangeable: the key "Activate" leads to the property ActivateEmberLog,
// while FindOptionProperty finds nothing under "Activate". Rows without a key can't be reached
// from here. For a key-only row the result is not null but its Property is empty, so callers
// should not assume that a property name is present.
const TOptionDescriptor* FindOptionKey(std::u16string_view key) noexcept {
    // Aliases share their key with the property they stand for: the key
    // belongs to that property.
    const TOptionDescriptor* d = Lookup(kByKey, &TOptionDescriptor::Key, key);
    // The null test must come first, as an unknown key has no flags to read. For "TerminateBtn
    // Checked" the search lands on edoRestartChecked, and this line moves on to
    // TerminateBtnChecked; for "sndHTTPSSL" it lands on SendHTTPSSL directly and the line is
    // skipped. Only one jump is made, so an alias must name a row that is not itself an alias, and
    // its Alias text must be one exact property name, or the key would look unknown. Flags combine
    // as bits, for example ofMirror | ofSecret, so the test uses a mask and not equality.
    if (d && (d->Flags & ofAlias)) return FindOptionProperty(d->Alias);
    // Reached for an ordinary row and for a key that was not found, which stays null. Mirrors are
    // returned as they are: "sndJIRAPort" gives SendJIRAPort and not WebPort, because a mirror has
    // a key of its own and only the alias flag hands a key over to another property. Following
    // Alias for each row that has one would lose the per-sender rows here.
    return d;
}

}  // namespace tolvane::errorreport
