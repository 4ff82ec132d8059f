/*
 * Keeps the built-in wording of the error dialogs, the bug report and the send steps as
 * compile-time rows, and turns it into the run-time table that the accessors hand out.
 * BuildMessageTable empties that table, then feeds the rows through AddMessage, AddShowOption and
 * AddVariableDescription; only the first of these sends its strings through the translation hook.
 * The public functions other than TranslatedText share the one gTable and take no lock, so
 * building, adding and freeing must not overlap with reading. Views and spans handed out point
 * into the table and do not outlive its contents.
 */
#include "EStrConsts.h"

#include <vector>

#include "ELastingValue.h"

namespace tolvane::errorreport {

namespace {

// One catalogue row: a group header (Index kMessageGroupHeader, no text) or
// a text with its label and default.
struct TMessageRow {
    // The message type of the text and, at the same time, its slot in the table's Texts. Brace
    // initialisation from a constant refuses a value that does not fit the byte, so a type above
    // 255 stops the compile instead of wrapping round to another slot.
    std::uint8_t Index;
    // Not a key: "Caption" stands in three groups, for the common dialogs, the reproduce dialog
    // and the send dialog. Only the group around a row and its Index tell such rows apart.
    std::u16string_view Label;
    // The empty default lets a header row leave the text out; AddMessage does not store a text for
    // a header.
    std::u16string_view Text = {};
};
// The mark must differ from every message type. EveryTypeOnce skips the rows that carry it, so a
// type of the same value would be counted zero times and the assert on that function would fail.
constexpr std::uint8_t H = kMessageGroupHeader;

// Row order becomes the order of MessageLabels, so a header must stand before its texts and a new
// row belongs inside its group. The order of the types does not matter, since a text is stored by
// its Index. Nor does a type's prefix decide the group: mtMSDialog_SendButtonCaption stands among
// the common dialogs. A %s goes into the table unfilled, so code that shows such a text has to
// format it first.
constexpr TMessageRow kMessageRows[] = {
    {H, u"Dialogs (common)"},
    {mtInformationMsgCaption, u"Information", u"Information."},
    {mtQuestionMsgCaption, u"Question", u"Question."},
    {mtErrorMsgCaption, u"Error", u"Error."},
    {mtDialog_Caption, u"Caption", u"Error occurred"},
    {mtDialog_OKButtonCaption, u"OK Button", u"&OK"},
    {mtMSDialog_SendButtonCaption, u"Send Button", u"&Send Error Report"},
    {mtMSDialog_NoSendButtonCaption, u"Don't Send Button", u"&Don't Send"},
    {mtDialog_CustomButtonCaption, u"Custom Button", u"&Help"},
    {mtDialog_HelpButtonCaption, u"Help Button", u"&Help"},
    {mtSend_AskSend, u"Send Consent", u"%s\r\n\r\nDo you want to send report to developers about this problem?"},
    {mtApplication1, u"Default name 1", u"The application"},
    {mtApplication2, u"Default name 2", u"application"},
    {mtInvalidEmailMsg, u"Invalid email", u"Invalid email."},

    {H, u"EmberLog Dialog"},
    {mtDialog_ErrorMsgCaption, u"Error message",
     u"An error has occurred during %s execution.\r\nPlease read the following information for further details."},
    {mtDialog_GeneralCaption, u"General Caption", u"General"},
    {mtDialog_GeneralHeader, u"General Header", u"General Information"},
    {mtDialog_CallStackCaption, u"Call Stack Caption", u"Call Stack"},
    {mtDialog_CallStackHeader, u"Call Stack Header", u"Call Stack Information"},
    {mtDialog_LeaksCaption, u"Leaks Caption", u"Leaks"},
    {mtDialog_LeaksHeader, u"Leaks Header", u"Leaks Information"},
    {mtDialog_ModulesCaption, u"Modules List Caption", u"Modules"},
    {mtDialog_ModulesHeader, u"Modules List Header", u"Modules Information"},
    {mtDialog_ProcessesCaption, u"Processes List Caption", u"Processes"},
    {mtDialog_ProcessesHeader, u"Processes List Header", u"Processes Information"},
    {mtDialog_AsmCaption, u"Asembler Caption", u"Assembler"},
    {mtDialog_AsmHeader, u"Assembler Header", u"Assembler Information"},
    {mtDialog_CPUCaption, u"CPU Caption", u"CPU"},
    {mtDialog_CPUHeader, u"CPU Header", u"CPU Information"},
    {mtDialog_TerminateButtonCaption, u"Terminate Button", u"&Terminate"},
    {mtDialog_RestartButtonCaption, u"Restart Button", u"&Restart"},
    {mtDialog_DetailsButtonCaption, u"Details Button", u"&Details"},
    {mtDialog_SendMessage, u"Internet message", u"&Send this error via Internet"},
    {mtDialog_ScreenshotMessage, u"Screenshot message", u"&Attach a Screenshot image"},
    {mtDialog_CopyMessage, u"Copy message", u"&Copy to Clipboard"},
    {mtDialog_SupportMessage, u"Support message", u"Go to the Support Page"},

    {H, u"MS Classic Dialog"},
    {mtMSDialog_ErrorMsgCaption, u"Error message",
     u"%s has encountered a problem. We are sorry for the inconvenience."},
    {mtMSDialog_RestartCaption, u"Restart message", u"Restart %s"},
    {mtMSDialog_TerminateCaption, u"Terminate message", u"Terminate %s"},
    {mtMSDialog_PleaseCaption, u"\"Please...\" message", u"Please tell us about this problem."},
    {mtMSDialog_DescriptionCaption, u"Details message",
     u"We have created an error report that you can send to help us improve %s. We will treat this report as "
     u"confidential and anonymous."},
    {mtMSDialog_SeeDetailsCaption, u"\"To see...\" message", u"To see what data this error report contains,"},
    {mtMSDialog_SeeClickCaption, u"\"click here\" message", u"click here."},
    {mtMSDialog_HowToReproduceCaption, u"\"How to reproduce\" message",
     u"What were you doing when the problem happened (optional)?"},
    {mtMSDialog_EmailCaption, u"\"Email address\" text", u"E-mail address (optional):"},

    {H, u"Console Dialog"},
    {mtConsole_SeeReport, u"Bug Report Reference", u"See bug report: %s"},
    {mtConsole_AskConsent, u"Send Consent", u"Would you like to send this report to developers? (Y - Yes, N - No): "},

    {H, u"Reproduce dialog"},
    {mtReproduceDialog_Caption, u"Caption", u"Request for additional info"},
    {mtReproduceDialog_Request, u"Request message", u"Please describe the steps to reproduce the error:"},
    {mtReproduceDialog_OKButtonCaption, u"OK Button", u"&OK"},

    {H, u"Send Dialog"},
    {mtSendDialog_Caption, u"Caption", u"Sending bug report..."},
    {mtSendDialog_Message, u"Message", u"Message"},
    {mtSendDialog_Resolving, u"Resolving message", u"Resolving DNS..."},
    {mtSendDialog_Login, u"Login message", u"Logging in..."},
    {mtSendDialog_Connecting, u"Connecting message", u"Connecting to server..."},
    {mtSendDialog_Connected, u"Connected message", u"Connected to server."},
    {mtSendDialog_Sending, u"Sending message", u"Sending message..."},
    {mtSendDialog_Sent, u"Sent message", u"Message sent."},
    {mtSendDialog_SelectProject, u"Select project message", u"Selecting project..."},
    {mtSendDialog_Searching, u"Searching message", u"Searching..."},
    {mtSendDialog_Modifying, u"Modifying message", u"Modifying..."},
    {mtSendDialog_Disconnecting, u"Disconnecting message", u"Disconnecting..."},
    {mtSendDialog_Disconnected, u"Disconnected message", u"Disconnected."},

    {H, u"Send Messages"},
    {mtSend_SuccessMsg, u"Success", u"The bug report was sent successfully.\r\nThank you for your feedback!"},
    {mtSend_FailureMsg, u"Failure", u"Sorry, there was a problem during bug report's sending.\r\nBug report wasn't sent."},
    {mtSend_BugClosedMsg, u"Bug closed",
     u"There is a solution for this problem.\r\nContact the application's support to obtain the software update."},
    {mtSend_UnknownErrorMsg, u"Unknown error", u"Unknown error."},
    {mtSend_InvalidLoginMsg, u"Invalid login", u"Invalid login request."},
    {mtSend_InvalidSearchMsg, u"Invalid search", u"Invalid search request."},
    {mtSend_InvalidSelectionMsg, u"Invalid selection", u"Invalid selection request."},
    {mtSend_InvalidInsertMsg, u"Invalid insert", u"Invalid insert request."},
    {mtSend_InvalidModifyMsg, u"Invalid modify", u"Invalid modify request."},

    // A field's label is its text after four blanks; a section's label is
    // its name followed by " Header".
    {H, u"General Data"},
    {mtLog_AppHeader, u"Application Header", u"Application"},
    {mtLog_AppStartDate, u"    Start Date", u"Start Date"},
    {mtLog_AppName, u"    Name/Description", u"Name/Description"},
    {mtLog_AppVersionNumber, u"    Version Number", u"Version Number"},
    {mtLog_AppParameters, u"    Parameters", u"Parameters"},
    {mtLog_AppCompilationDate, u"    Compilation Date", u"Compilation Date"},
    {mtLog_AppUpTime, u"    Up Time", u"Up Time"},
    {mtLog_ExcHeader, u"Exception Header", u"Exception"},
    {mtLog_ExcDate, u"    Date", u"Date"},
    {mtLog_ExcAddress, u"    Address", u"Address"},
    {mtLog_ExcModuleName, u"    Module Name", u"Module Name"},
    {mtLog_ExcModuleVersion, u"    Module Version", u"Module Version"},
    {mtLog_ExcType, u"    Type", u"Type"},
    {mtLog_ExcMessage, u"    Message", u"Message"},
    {mtLog_ExcID, u"    ID", u"ID"},
    {mtLog_ExcCount, u"    Count", u"Count"},
    {mtLog_ExcStatus, u"    Status", u"Status"},
    {mtLog_ExcNote, u"    Note", u"Note"},
    {mtLog_ExcSend, u"    Sent", u"Sent"},
    {mtLog_UserHeader, u"User Header", u"User"},
    {mtLog_UserID, u"    ID", u"ID"},
    {mtLog_UserName, u"    Name", u"Name"},
    {mtLog_UserEmail, u"    Email", u"Email"},
    {mtLog_UserCompany, u"    Company", u"Company"},
    {mtLog_UserPrivileges, u"    Privileges", u"Privileges"},
    {mtLog_ActCtrlsHeader, u"Active Controls Header", u"Active Controls"},
    {mtLog_ActCtrlsFormClass, u"    Form Class", u"Form Class"},
    {mtLog_ActCtrlsFormText, u"    Form Text", u"Form Text"},
    {mtLog_ActCtrlsControlClass, u"    Control Class", u"Control Class"},
    {mtLog_ActCtrlsControlText, u"    Control Text", u"Control Text"},
    {mtLog_CmpHeader, u"Computer Header", u"Computer"},
    {mtLog_CmpName, u"    Name", u"Name"},
    {mtLog_CmpTotalMemory, u"    Total Memory", u"Total Memory"},
    {mtLog_CmpFreeMemory, u"    Free Memory", u"Free Memory"},
    {mtLog_CmpTotalDisk, u"    Total Disk", u"Total Disk"},
    {mtLog_CmpFreeDisk, u"    Free Disk", u"Free Disk"},
    {mtLog_CmpSystemUpTime, u"    System Up Time", u"System Up Time"},
    {mtLog_CmpProcessor, u"    Processor", u"Processor"},
    {mtLog_CmpDisplayMode, u"    Display Mode", u"Display Mode"},
    {mtLog_CmpDisplayDPI, u"    Display DPI", u"Display DPI"},
    {mtLog_CmpVideoCard, u"    Video Card", u"Video Card"},
    {mtLog_CmpPrinter, u"    Printer", u"Printer"},
    {mtLog_CmpVM, u"    Virtual Machine", u"Virtual Machine"},
    {mtLog_OSHeader, u"Operating System Header", u"Operating System"},
    {mtLog_OSType, u"    Type", u"Type"},
    {mtLog_OSBuildN, u"    Build #", u"Build #"},
    {mtLog_OSUpdate, u"    Update", u"Update"},
    {mtLog_OSLanguage, u"    Language", u"Language"},
    {mtLog_OSCharset, u"    Charset", u"Charset"},
    {mtLog_NetHeader, u"Network Header", u"Network"},
    {mtLog_NetIP, u"    IP Address", u"IP Address"},
    {mtLog_NetSubmask, u"    Submask", u"Submask"},
    {mtLog_NetGateway, u"    Gateway", u"Gateway"},
    {mtLog_NetDNS1, u"    DNS 1", u"DNS 1"},
    {mtLog_NetDNS2, u"    DNS 2", u"DNS 2"},
    {mtLog_NetDHCP, u"    DHCP", u"DHCP"},
    {mtLog_ReproduceHeader, u"Steps To Reproduce Header", u"Steps to reproduce"},
    {mtLog_ReproduceText, u"    Steps To Reproduce Text", u"Text"},
    {mtLog_CustInfoHeader, u"Custom Information Header", u"Custom Information"},

    {H, u"Call Stack"},
    {mtCallStack_Methods, u"Methods", u"Methods"},
    {mtCallStack_DebugDetails, u"Debug info level", u"Details"},
    {mtCallStack_StackAddress, u"Stack location", u"Stack"},
    {mtCallStack_Address, u"Address", u"Address"},
    {mtCallStack_Name, u"Module", u"Module"},
    {mtCallStack_Offset, u"Module's offset", u"Offset"},
    {mtCallStack_Unit, u"Unit", u"Unit"},
    {mtCallStack_Class, u"Class", u"Class"},
    {mtCallStack_Procedure, u"Procedure/Method", u"Procedure/Method"},
    {mtCallStack_Line, u"Line", u"Line"},

    {H, u"Threads"},
    {mtCallStack_MainThread, u"Main Thread Name", u"Main"},
    {mtCallStack_ExceptionThread, u"Exception Thread", u"Exception Thread"},
    {mtCallStack_RunningThread, u"Running Thread", u"Running Thread"},
    {mtCallStack_CallingThread, u"Calling Thread", u"Calling Thread"},
    {mtCallStack_ThreadID, u"Thread ID", u"ID"},
    {mtCallStack_ParentID, u"Parent Thread ID", u"Parent"},
    {mtCallStack_ThreadPriority, u"Thread Priority", u"Priority"},
    {mtCallStack_ThreadClass, u"Thread Class", u"Class"},
    {mtCallStack_ThreadName, u"Thread name", u"Name"},
    {mtCallStack_DeadLock, u"DeadLock Status", u"DeadLock"},
    {mtCallStack_WaitChain, u"Wait Chain", u"Wait Chain"},
    {mtCallStack_CustomComment, u"Thread Comment", u"Comment"},

    {H, u"Leaks"},
    {mtMemLeak, u"Leak exception", u"Application has leaked memory"},
    {mtResLeak, u"Resource exception", u"Application has leaked resources"},
    {mtException_LeakMultiFree, u"Double Free Exception", u"Memory double free"},
    {mtException_LeakMemoryOverrun, u"Buffer Overflow Exception", u"Buffer overflow"},
    {mtCallStack_LeakTitle, u"Leak Caption", u"Leak"},
    {mtCallStack_LeakType, u"Leak Type", u"Type"},
    {mtCallStack_LeakData, u"Leak 'Data'", u"Data"},
    {mtCallStack_LeakSize, u"Leak Size", u"Total size"},
    {mtCallStack_LeakCount, u"Leak Count", u"Count"},

    {H, u"Modules List"},
    {mtModules_Handle, u"Handle", u"Handle"},
    {mtModules_Name, u"Name", u"Name"},
    {mtModules_Description, u"Description", u"Description"},
    {mtModules_Version, u"Version", u"Version"},
    {mtModules_Size, u"Size", u"Size"},
    {mtModules_LastModified, u"Last Modified", u"Modified"},
    {mtModules_Path, u"Path", u"Path"},

    {H, u"Processes List"},
    {mtProcesses_ID, u"ID", u"ID"},
    {mtProcesses_Name, u"Name", u"Name"},
    {mtProcesses_Description, u"Description", u"Description"},
    {mtProcesses_Version, u"Version", u"Version"},
    {mtProcesses_Memory, u"Memory", u"Memory"},
    {mtProcesses_Priority, u"Priority", u"Priority"},
    {mtProcesses_Threads, u"Threads", u"Threads"},
    {mtProcesses_Path, u"Path", u"Path"},

    {H, u"CPU"},
    {mtCPU_Registers, u"Registers", u"Registers"},
    {mtCPU_Stack, u"Stack", u"Stack"},
    {mtCPU_MemoryDump, u"Memory Dump", u"Memory Dump"},

    {H, u"Other messages"},
    {mtException_AntiFreeze, u"Anti Freeze exception", u"The application seems to be frozen."},
};

// Unlike a message row it carries no index: AddShowOption appends the rows as they come, so a
// row's position is the only number it has.
struct TShowOptionRow {
    // Group and item in one string, parted by '|' and each with its own number: "2. Exception|10.
    // Note" is item 10 of group 2. The string is stored whole, not split here. The numbers are
    // typed by hand, so a row put into the middle of a group means renumbering the rows after it.
    std::u16string_view Caption;
    // Stored as written, without the translation hook, so the name stays the same in every
    // language.
    std::u16string_view PropName;
};

// Nine groups in the order of their numbers, with 6, 11, 5, 4, 12, 5, 6, 1 and 1 items, which add
// up to the 51 asserted below the tables.
constexpr TShowOptionRow kShowOptionRows[] = {
    {u"1. Application|1. Start Date", u"soAppStartDate"},
    {u"1. Application|2. Name", u"soAppName"},
    {u"1. Application|3. Version Number", u"soAppVersionNumber"},
    {u"1. Application|4. Parameters", u"soAppParameters"},
    {u"1. Application|5. Compilation Date", u"soAppCompilationDate"},
    {u"1. Application|6. Up Time", u"soAppUpTime"},
    {u"2. Exception|1. Date", u"soExcDate"},
    {u"2. Exception|2. Address", u"soExcAddress"},
    {u"2. Exception|3. Module Name", u"soExcModuleName"},
    {u"2. Exception|4. Module Version", u"soExcModuleVersion"},
    {u"2. Exception|5. Type", u"soExcType"},
    {u"2. Exception|6. Message", u"soExcMessage"},
    {u"2. Exception|7. ID", u"soExcID"},
    {u"2. Exception|8. Count", u"soExcCount"},
    {u"2. Exception|9. Status", u"soExcStatus"},
    {u"2. Exception|10. Note", u"soExcNote"},
    {u"2. Exception|11. Send", u"soExcSend"},
    {u"3. User|1. ID", u"soUserID"},
    {u"3. User|2. Name", u"soUserName"},
    {u"3. User|3. Email", u"soUserEmail"},
    {u"3. User|4. Privileges", u"soUserPrivileges"},
    {u"3. User|5. Company", u"soUserCompany"},
    {u"4. Active Controls|1. Window Class", u"soActCtlsFormClass"},
    {u"4. Active Controls|2. Window Text", u"soActCtlsFormText"},
    {u"4. Active Controls|3. Control Class", u"soActCtlsControlClass"},
    {u"4. Active Controls|4. Control Text", u"soActCtlsControlText"},
    {u"5. Computer|1. Name", u"soCmpName"},
    {u"5. Computer|2. Total Memory", u"soCmpTotalMemory"},
    {u"5. Computer|3. Free Memory", u"soCmpFreeMemory"},
    {u"5. Computer|4. Total Disk", u"soCmpTotalDisk"},
    {u"5. Computer|5. Free Disk", u"soCmpFreeDisk"},
    {u"5. Computer|6. System Up Time", u"soCmpSysUpTime"},
    {u"5. Computer|7. Processor", u"soCmpProcessor"},
    {u"5. Computer|8. Display Mode", u"soCmpDisplayMode"},
    {u"5. Computer|9. Display DPI", u"soCmpDisplayDPI"},
    {u"5. Computer|10. Video Card", u"soCmpVideoCard"},
    {u"5. Computer|11. Printer", u"soCmpPrinter"},
    {u"5. Computer|12. VM", u"soCmpVM"},
    {u"6. Operating System|1. Type", u"soOSType"},
    {u"6. Operating System|2. Build #", u"soOSBuildN"},
    {u"6. Operating System|3. Update", u"soOSUpdate"},
    {u"6. Operating System|4. Language", u"soOSLanguage"},
    {u"6. Operating System|5. Charset", u"soOSCharset"},
    {u"7. Network|1. IP Address", u"soNetIP"},
    {u"7. Network|2. Submask", u"soNetSubmask"},
    {u"7. Network|3. Gateway", u"soNetGateway"},
    {u"7. Network|4. DNS 1", u"soNetDNS1"},
    {u"7. Network|5. DNS 2", u"soNetDNS2"},
    {u"7. Network|6. DHCP", u"soNetDHCP"},
    {u"8. Steps to reproduce|1. Text", u"soStepsToReproduce"},
    {u"9. Custom Data|1. All", u"soCustomData"},
};

// One string per variable: the name, " | ", then the description. The string goes into the table
// whole, and a part such as {username} stays there as literal text, since nothing on this path
// replaces it. The first 19 names begin with an underscore and the other 19 do not, which gives
// the 38 asserted below.
constexpr std::u16string_view kVariableRows[] = {
    u"_ExceptType | Exception class name",
    u"_ExceptMsg | Exception message",
    u"_CallStack | Exception call stack",
    u"_BugID | Exception BugID",
    u"_Reproduce | Steps to reproduce",
    u"_MainModulePath | Main executable's directory (without trailing path delimiter)",
    u"_MainModuleName | Main executable's file name only",
    u"_MainModuleDesc | Main executable's description (version info)",
    u"_MainModuleVer | Main executable's version (version info)",
    u"_ExceptModulePath | Exception modules's directory (without trailing path delimiter)",
    u"_ExceptModuleName | Exception modules's file name only",
    u"_ExceptModuleDesc | Exception modules's description (version info)",
    u"_ExceptModuleVer | Exception modules's version (version info)",
    u"_ThisModulePath | Current module's directory (without trailing path delimiter)",
    u"_ThisModuleName | Current module's file name only",
    u"_ThisModuleDesc | Current module's description (version info)",
    u"_ThisModuleVer | Current module's version (version info)",
    u"_BugReport | Full EmberLog bug report",
    u"_LineBreak | Line break",
    u"AllUsersProfile | \\Documents and Settings\\All Users",
    u"AppData | \\Documents and Settings\\{username}\\Application Data",
    u"CD | Current directory (without trailing path delimiter)",
    u"ComputerName | {computername}",
    u"Date | Current date in the format determined by OS",
    u"DateFmt | Current date in the 'yyyyddmm' format",
    u"HomeDrive | The drive containing the Home directory",
    u"HomePath | \\Documents and Settings\\{username}",
    u"ProgramFiles | Directory containing program files",
    u"SystemDrive | The drive containing the Windows root directory",
    u"SystemRoot | The Windows root directory",
    u"Temp | Temporary directory",
    u"Time | Current time in the format determined by OS",
    u"TimeFmt | Current time in the 'hhmmss' format",
    u"Tmp | Temporary directory",
    u"UserDomain | Current user domain name",
    u"UserName | {username}",
    u"UserProfile | \\Documents and Settings\\{username}",
    u"WinDir | Windows directory",
};

// Pins the number of rows, so that a row lost or added by accident stops the compile. It says
// nothing of order or spelling; a deliberate change of the table has to change this number too.
static_assert(std::size(kShowOptionRows) == 51);
// The same guard for the variables; these rows have no index that a check like EveryTypeOnce could
// count.
static_assert(std::size(kVariableRows) == 38);

// Every message type has exactly one row.
constexpr bool EveryTypeOnce() {
    // One counter per message type. The counts must start at zero, as the final loop compares them
    // with exactly 1.
    int seen[kMessageTypeCount] = {};
    // Header rows are left out because their mark is shared by all groups and names no text.
    for (const TMessageRow& row : kMessageRows)
        if (row.Index != H) {
            // Must come before the counter is touched: an access outside the array is not allowed
            // in a constant expression, and this way a wrong index simply yields False.
            if (row.Index >= kMessageTypeCount) return false;
            // Counting, rather than setting a flag, is what lets one pass find both mistakes: a
            // type without a row ends at 0, a type with two rows at 2.
            ++seen[row.Index];
        }
    // Checked only after all rows are counted, since the rows do not follow the order of the types
    // and a type may turn up as late as the last group.
    for (int n : seen)
        if (n != 1) return false;
    // With each type counted once, a full build gives every slot of Texts its default, and no row
    // overwrites the text of another.
    return true;
}
// Runs the check in the compiler, at no cost at run time. A new message type therefore needs its
// row in kMessageRows before the program builds again.
static_assert(EveryTypeOnce());

// Everything a build produces, kept together so that one FreeMessageTable can empty it.
struct TMessageTable {
    // Indexed by message type, unlike the lists below, which keep the order in which their entries
    // were added.
    TCustomizedTexts Texts;
    // Holds group headers as well as texts, so a position here is not a message type: the header
    // "Dialogs (common)" is entry 0 after a build. The type is in the entry itself, -1 for a
    // header.
    std::vector<EMsgsRec> Labels;
    // Caption and property name of each report option, in the order of kShowOptionRows after a
    // build.
    std::vector<EShowOptionRec> ShowOptions;
    // The unsplit "name | description" strings, in the order of kVariableRows after a build.
    std::vector<UnicodeString> Variables;
};

// Emptied by the stop step and the leak check, after static destructors.
constinit TLastingValue<TMessageTable> gTable;
// The single way to the shared table for the functions below. It does not build on demand: before
// a build the caller gets the table as it stands, with empty lists.
TMessageTable& Table() { return gTable.Value; }

// Gives back a list's memory as well as its entries. The swap hands the old buffer to a temporary,
// which frees it at the end of the statement; clear() would keep the capacity, and the memory
// would still count as held when leaks are checked.
template <class T>
void Release(std::vector<T>& list) noexcept {
    std::vector<T>().swap(list);
}

}  // namespace

// Returns the hook's answer, or the text unchanged when no hook is set. AddMessage calls it while
// the table is filled, so a hook set later changes nothing already stored until the table is built
// again.
std::u16string TranslatedText(std::u16string_view text) {
    // The pointer is loaded once and both tested and called from the local copy, so a hook removed
    // by another thread in between cannot turn the call into one through null. The acquire order
    // lets the hook see what was written before a release store published it.
    if (const TTextTranslationProc hook = TextTranslationHook.load(std::memory_order_acquire)) return hook(text);
    return std::u16string(text);
}

// A reference to the live table, not a snapshot: a later build, AddMessage or FreeMessageTable
// shows through it.
const TCustomizedTexts& DefaultMessageTexts() noexcept { return Table().Texts; }

// The view points into the stored text, so it must not be kept across a rebuild, a free or an
// AddMessage for the same type.
std::u16string_view DefaultMessageText(TMessageType type) noexcept {
    // A type outside the table gives an empty view instead of a read past the end of Texts.
    return type < kMessageTypeCount ? Table().Texts[type].view() : std::u16string_view();
}

// These three spans cover the lists as they are at the moment of the call. Adding an entry may
// move the list's buffer, and a build or a free releases it, so take a new span after any of
// these.
std::span<const EMsgsRec> MessageLabels() noexcept { return Table().Labels; }
std::span<const EShowOptionRec> ShowOptionLabels() noexcept { return Table().ShowOptions; }
std::span<const UnicodeString> VariableDescriptions() noexcept { return Table().Variables; }

// Appends one label and, for a text, sets its default. Adding a type a second time appends another
// label but replaces the text, so the last call decides the wording while both labels stay in the
// list.
void AddMessage(std::u16string_view label, std::u16string_view defaultText, std::uint8_t index) {
    // The header mark is tested first because it is not a valid type, and the range check alone
    // would turn headers away. Any other index out of range is dropped before the table is
    // changed, so no label appears without a slot for its text.
    if (index != kMessageGroupHeader && index >= kMessageTypeCount) return;
    TMessageTable& table = Table();
    // The -1 makes the whole choice an int, so a header is marked by a negative number that no
    // byte-sized message type can equal.
    table.Labels.push_back({UnicodeString(TranslatedText(label)), index == kMessageGroupHeader ? -1 : index});
    // Headers must not get here: their mark is no index into Texts.
    if (index != kMessageGroupHeader) table.Texts[index] = UnicodeString(TranslatedText(defaultText));
}

// Takes both strings as they are, with no translation and no check for duplicates; a repeated call
// gives a second entry.
void AddShowOption(std::u16string_view caption, std::u16string_view propName) {
    Table().ShowOptions.push_back({UnicodeString(caption), UnicodeString(propName)});
}

void AddVariableDescription(std::u16string_view text) { Table().Variables.emplace_back(text); }

// Can be called again, for instance after the translation hook has changed, because it starts from
// an empty table. Texts changed and entries added through the Add functions since the last build
// are lost.
void BuildMessageTable() {
    // Without this a second build would append to the lists and double them, 51 show options
    // becoming 102; the texts alone would simply be overwritten.
    FreeMessageTable();
    TMessageTable& table = Table();
    // The row count includes the headers, as each of them takes an entry in Labels too. With the
    // three sizes reserved, the loops below fill the lists without moving them.
    table.Labels.reserve(std::size(kMessageRows));
    table.ShowOptions.reserve(std::size(kShowOptionRows));
    table.Variables.reserve(std::size(kVariableRows));
    for (const TMessageRow& row : kMessageRows) AddMessage(row.Label, row.Text, row.Index);
    for (const TShowOptionRow& row : kShowOptionRows) AddShowOption(row.Caption, row.PropName);
    for (std::u16string_view text : kVariableRows) AddVariableDescription(text);
}

// Leaves an empty table that can be built again, and does no harm when called twice. Whatever was
// handed out as a view or a span must no longer be in use.
void FreeMessageTable() noexcept {
    TMessageTable& table = Table();
    // Texts keeps its slots, since it is indexed by type, so its strings are emptied one by one
    // instead of being released like the lists.
    for (UnicodeString& text : table.Texts) text = UnicodeString();
    Release(table.Labels);
    Release(table.ShowOptions);
    Release(table.Variables);
}

}  // namespace tolvane::errorreport
