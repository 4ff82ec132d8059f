// The identifiers of the 180 texts that exception reporting shows or writes
// (unit ETypes): dialog captions and buttons, report titles, send progress,
// leak titles. Their names are the keys of customised texts in the module
// options; the message table (EStrConsts) holds their default texts and the
// catalogue that option editors show.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "UnicodeString.h"

namespace tolvane::errorreport {

// The values in declaration order (ordinal 0 first).
#define TOLVANE_MESSAGE_TYPES(X)                                                                                    \
    X(mtInformationMsgCaption) X(mtQuestionMsgCaption) X(mtErrorMsgCaption) X(mtDialog_Caption)                     \
    X(mtDialog_ErrorMsgCaption) X(mtDialog_GeneralCaption) X(mtDialog_GeneralHeader) X(mtDialog_CallStackCaption)   \
    X(mtDialog_CallStackHeader) X(mtDialog_ModulesCaption) X(mtDialog_ModulesHeader) X(mtDialog_ProcessesCaption)   \
    X(mtDialog_ProcessesHeader) X(mtDialog_AsmCaption) X(mtDialog_AsmHeader) X(mtDialog_CPUCaption)                 \
    X(mtDialog_CPUHeader) X(mtDialog_OKButtonCaption) X(mtDialog_TerminateButtonCaption)                            \
    X(mtDialog_RestartButtonCaption) X(mtDialog_DetailsButtonCaption) X(mtDialog_CustomButtonCaption)               \
    X(mtDialog_SendMessage) X(mtDialog_ScreenshotMessage) X(mtDialog_CopyMessage) X(mtDialog_SupportMessage)        \
    X(mtMSDialog_ErrorMsgCaption) X(mtMSDialog_RestartCaption) X(mtMSDialog_TerminateCaption)                       \
    X(mtMSDialog_PleaseCaption) X(mtMSDialog_DescriptionCaption) X(mtMSDialog_SeeDetailsCaption)                    \
    X(mtMSDialog_SeeClickCaption) X(mtMSDialog_HowToReproduceCaption) X(mtMSDialog_EmailCaption)                    \
    X(mtMSDialog_SendButtonCaption) X(mtMSDialog_NoSendButtonCaption) X(mtLog_AppHeader) X(mtLog_AppStartDate)      \
    X(mtLog_AppName) X(mtLog_AppVersionNumber) X(mtLog_AppParameters) X(mtLog_AppCompilationDate)                   \
    X(mtLog_AppUpTime) X(mtLog_ExcHeader) X(mtLog_ExcDate) X(mtLog_ExcAddress) X(mtLog_ExcModuleName)               \
    X(mtLog_ExcModuleVersion) X(mtLog_ExcType) X(mtLog_ExcMessage) X(mtLog_ExcID) X(mtLog_ExcCount)                 \
    X(mtLog_ExcStatus) X(mtLog_ExcNote) X(mtLog_UserHeader) X(mtLog_UserID) X(mtLog_UserName) X(mtLog_UserEmail)    \
    X(mtLog_UserCompany) X(mtLog_UserPrivileges) X(mtLog_ActCtrlsHeader) X(mtLog_ActCtrlsFormClass)                 \
    X(mtLog_ActCtrlsFormText) X(mtLog_ActCtrlsControlClass) X(mtLog_ActCtrlsControlText) X(mtLog_CmpHeader)         \
    X(mtLog_CmpName) X(mtLog_CmpTotalMemory) X(mtLog_CmpFreeMemory) X(mtLog_CmpTotalDisk) X(mtLog_CmpFreeDisk)      \
    X(mtLog_CmpSystemUpTime) X(mtLog_CmpProcessor) X(mtLog_CmpDisplayMode) X(mtLog_CmpDisplayDPI)                   \
    X(mtLog_CmpVideoCard) X(mtLog_CmpPrinter) X(mtLog_OSHeader) X(mtLog_OSType) X(mtLog_OSBuildN) X(mtLog_OSUpdate) \
    X(mtLog_OSLanguage) X(mtLog_OSCharset) X(mtLog_NetHeader) X(mtLog_NetIP) X(mtLog_NetSubmask) X(mtLog_NetGateway) \
    X(mtLog_NetDNS1) X(mtLog_NetDNS2) X(mtLog_NetDHCP) X(mtLog_CustInfoHeader) X(mtCallStack_Address)               \
    X(mtCallStack_Name) X(mtCallStack_Unit) X(mtCallStack_Class) X(mtCallStack_Procedure) X(mtCallStack_Line)       \
    X(mtCallStack_MainThread) X(mtCallStack_ExceptionThread) X(mtCallStack_RunningThread)                           \
    X(mtCallStack_CallingThread) X(mtCallStack_ThreadID) X(mtCallStack_ThreadPriority) X(mtCallStack_ThreadClass)   \
    X(mtCallStack_LeakTitle) X(mtCallStack_LeakData) X(mtCallStack_LeakType) X(mtCallStack_LeakSize)                \
    X(mtCallStack_LeakCount) X(mtSendDialog_Caption) X(mtSendDialog_Message) X(mtSendDialog_Resolving)              \
    X(mtSendDialog_Login) X(mtSendDialog_Connecting) X(mtSendDialog_Connected) X(mtSendDialog_Sending)              \
    X(mtSendDialog_Sent) X(mtSendDialog_SelectProject) X(mtSendDialog_Searching) X(mtSendDialog_Modifying)          \
    X(mtSendDialog_Disconnecting) X(mtSendDialog_Disconnected) X(mtReproduceDialog_Caption)                         \
    X(mtReproduceDialog_Request) X(mtReproduceDialog_OKButtonCaption) X(mtModules_Handle) X(mtModules_Name)         \
    X(mtModules_Description) X(mtModules_Version) X(mtModules_Size) X(mtModules_LastModified) X(mtModules_Path)     \
    X(mtProcesses_ID) X(mtProcesses_Name) X(mtProcesses_Description) X(mtProcesses_Version) X(mtProcesses_Memory)   \
    X(mtProcesses_Priority) X(mtProcesses_Threads) X(mtProcesses_Path) X(mtCPU_Registers) X(mtCPU_Stack)            \
    X(mtCPU_MemoryDump) X(mtSend_SuccessMsg) X(mtSend_FailureMsg) X(mtSend_BugClosedMsg) X(mtSend_UnknownErrorMsg)  \
    X(mtSend_InvalidLoginMsg) X(mtSend_InvalidSearchMsg) X(mtSend_InvalidSelectionMsg) X(mtSend_InvalidInsertMsg)   \
    X(mtSend_InvalidModifyMsg) X(mtException_LeakMultiFree) X(mtException_LeakMemoryOverrun)                        \
    X(mtException_AntiFreeze) X(mtInvalidEmailMsg) X(mtCallStack_Methods) X(mtCallStack_DebugDetails)              \
    X(mtCallStack_StackAddress) X(mtSend_AskSend) X(mtCallStack_Offset) X(mtApplication1) X(mtApplication2)         \
    X(mtMemLeak) X(mtResLeak) X(mtLog_ExcSend) X(mtCallStack_ParentID) X(mtCallStack_ThreadName)                    \
    X(mtCallStack_DeadLock) X(mtCallStack_WaitChain) X(mtCallStack_CustomComment) X(mtConsole_SeeReport)            \
    X(mtConsole_AskConsent) X(mtDialog_LeaksCaption) X(mtDialog_LeaksHeader) X(mtDialog_HelpButtonCaption)          \
    X(mtLog_ReproduceHeader) X(mtLog_ReproduceText) X(mtLog_CmpVM)

// The list macro applies the one-argument macro it is given to each name in turn, so the
// enumeration, the count and the name table come from one list and cannot drift apart. This helper
// turns a name into an enumerator and a comma; the last comma is allowed in an enumeration. Each
// helper is undefined right after use and does not leak into including files.
#define TOLVANE_MESSAGE_TYPE_VALUE(Name) Name,
// Ordinals run from 0 to 179 and index the name table and the text arrays, so inserting or moving
// a name shifts the ones behind it; appending leaves existing ordinals alone. The byte-sized base
// matches AddMessage's index, where 255 marks a group header and so cannot be a message type. The
// enumeration is unscoped: its names share the namespace with TModuleType's mt values, and a new
// name must not repeat one of those.
enum TMessageType : std::uint8_t { TOLVANE_MESSAGE_TYPES(TOLVANE_MESSAGE_TYPE_VALUE) };
#undef TOLVANE_MESSAGE_TYPE_VALUE

// Turns a name into "+1", so the count below expands to 0 +1 +1 and so on.
#define TOLVANE_MESSAGE_TYPE_COUNT(Name) +1
// Counting the list itself, rather than taking the last enumerator plus one, keeps the count right
// whichever name comes last.
inline constexpr std::size_t kMessageTypeCount = 0 TOLVANE_MESSAGE_TYPES(TOLVANE_MESSAGE_TYPE_COUNT);
#undef TOLVANE_MESSAGE_TYPE_COUNT
// Adding or removing a name stops the build here until the number is changed as well. The default
// texts and catalogue entries are filled separately by the message table, so they need the same
// change by hand.
static_assert(kMessageTypeCount == 180);

// The value names in declaration order: the option keys of customised texts.
#define TOLVANE_MESSAGE_TYPE_NAME(Name) u## #Name,
// The helper makes a string literal of the name and joins the u prefix to it: mtMemLeak becomes
// u"mtMemLeak". The views point at literals, which live as long as the program. Renaming an
// enumerator therefore also renames its option key, and texts customised under the old key no
// longer match it.
inline constexpr std::array<std::u16string_view, kMessageTypeCount> kMessageTypeNames{
    TOLVANE_MESSAGE_TYPES(TOLVANE_MESSAGE_TYPE_NAME)};
#undef TOLVANE_MESSAGE_TYPE_NAME

// The type must be a declared enumerator, because the index is not checked; a number read from
// elsewhere has to be compared with kMessageTypeCount before it is cast.
constexpr std::u16string_view MessageTypeName(TMessageType type) { return kMessageTypeNames[type]; }

// One text for each message type.
using TCustomizedTexts = std::array<UnicodeString, kMessageTypeCount>;

// An entry of the catalogue: the label of a text (No its ordinal) or the
// caption of a group of texts (No = -1).
struct EMsgsRec {
    // Holds the label after translation, so it depends on the hook that was set when the table was
    // built; identify an entry by No, not by this text.
    UnicodeString Msg;
    // Signed and wider than TMessageType so that it can hold -1. Test for -1 before using it as an
    // index or casting it: as a TMessageType it would turn into 255, past the end of the text
    // arrays. A default-made entry counts as a group header.
    std::int32_t No = -1;
};

// A report item that can be shown or hidden: "group caption|item caption"
// and the name of the report option that switches it.
struct EShowOptionRec {
    // Kept as it was passed in, unlike the labels in EMsgsRec, so a translation hook does not
    // change it.
    UnicodeString Option;
    // The link between the entry and its report option; the caption may be reworded freely, but
    // this has to follow the option's name.
    UnicodeString PropName;
};

}  // namespace tolvane::errorreport
