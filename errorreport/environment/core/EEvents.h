// Event lists (unit EEvents): for each of sixteen event kinds a process-wide
// list of handler methods (routine and object pairs) that the exception
// manager, the report builder and the dialogs call in order at fixed points
// of their work. A handler may stop the handlers after it and, for most
// kinds, change a value the caller then uses. Lists are made and changed
// under the facility's reader/writer lock (write side, which admits its
// holder again), copied under its read side, and their handlers run in the
// firing thread outside any lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvane::errorreport {

class TEmberExceptionInfo;
class TBaseLogBuilder;
class TBaseDialog;
// The file lists handed to the attached-files, zipped-files and custom-fields handlers.
using TEventStrings = std::vector<std::u16string>;

// A handler: the routine and the object it runs on (its first argument).
struct TMethod {
    void* Code = nullptr;
    void* Data = nullptr;
    bool operator==(const TMethod&) const = default;
};

// Handler routines; every kind ends with the var CallNextHandler.
using TELExceptionNotifyProc = void (*)(void* self, TEmberExceptionInfo* info, bool& callNextHandler);
using TELHandleRequestProc = void (*)(void* self, TEmberExceptionInfo* info, bool& handle, bool& callNextHandler);
using TELExceptionActionProc = void (*)(void* self, TEmberExceptionInfo* info, std::uint8_t action,
                                        const std::u16string& text, bool& execute, bool& callNextHandler);
using TELActionErrorProc = void (*)(void* self, TEmberExceptionInfo* info, std::uint8_t action,
                                    std::int32_t errorValue, bool& retry, bool& callNextHandler);
using TELAttachedFilesProc = void (*)(void* self, TEmberExceptionInfo* info, const std::u16string& tempFolder,
                                      TEventStrings& files, bool& callNextHandler);
using TELZippedFilesProc = TELAttachedFilesProc;
using TELReproduceTextProc = void (*)(void* self, TEmberExceptionInfo* info, std::u16string& text,
                                      bool& callNextHandler);
using TELCustomFileNameProc = void (*)(void* self, TEmberExceptionInfo* info, std::uint8_t fileKind,
                                       std::u16string& fileName, bool& callNextHandler);
using TELCustomBugIDProc = void (*)(void* self, TEmberExceptionInfo* info, std::uint16_t& bugIDWord, void* extra,
                                    bool& callNextHandler);
using TELCustomFieldsProc = void (*)(void* self, TEmberExceptionInfo* info, TBaseLogBuilder* builder,
                                     TEventStrings& fields, bool& callNextHandler);
using TELCustomButtonProc = void (*)(void* self, TEmberExceptionInfo* info, TBaseDialog* dialog, bool& close,
                                     bool& callNextHandler);
using TELHelpButtonProc = void (*)(void* self, TEmberExceptionInfo* info, TBaseDialog* dialog,
                                   bool& callNextHandler);
using TELReportBuildProc = void (*)(void* self, TBaseLogBuilder* builder, bool& callNextHandler);

// A handler of one kind: its routine and object.
template <class Proc>
struct TEventHandler {
    Proc Code = nullptr;
    void* Data = nullptr;
    TMethod AsMethod() const { return {reinterpret_cast<void*>(Code), Data}; }
};

// An ordered list of handlers (pairs may repeat).
class TMethodList {
public:
    int Count() const { return static_cast<int>(methods_.size()); }
    int Add(void* code, void* data);
    void Insert(int index, void* code, void* data);
    // Removes the first pair equal to both; nothing when absent.
    void Delete(void* code, void* data);
    // Appends every pair of Source in order (nothing for nil).
    void Assign(const TMethodList* source);
    void* GetCode(int index) const { return methods_.at(static_cast<std::size_t>(index)).Code; }
    void* GetData(int index) const { return methods_.at(static_cast<std::size_t>(index)).Data; }

private:
    std::vector<TMethod> methods_;
};
// 0 for a nil list.
inline int MethodListCount(const TMethodList* list) { return list != nullptr ? list->Count() : 0; }

// The sixteen lists by number (1-16, creation order; 5 and 12 are never
// filled or fired).
enum class TEventList : std::uint8_t {
    ExceptionNotify = 1,
    HandleRequest,
    ExceptionAction,
    ActionError,
    Unused5,
    AttachedFiles,
    ZippedFiles,
    ReproduceText,
    CustomFileName,
    CustomBugID,
    CustomFields,
    Unused12,
    CustomButton,
    HelpButton,
    ReportBuildStart,
    ReportBuildEnd,
};
inline constexpr int kEventListCount = 16;

// The lock the lists are made, changed and copied under: the facility's
// reader/writer lock (installed by the unit's Windows binding). Without one
// the lists are used unlocked.
struct TEventListsLock {
    void (*BeginRead)() = nullptr;
    void (*EndRead)() = nullptr;
    void (*BeginWrite)() = nullptr;
    void (*EndWrite)() = nullptr;
};
void SetEventListsLock(const TEventListsLock& lock);

// Creates the sixteen lists under the write side when list 1 does not exist.
void NeedEventLists();
// Frees the sixteen lists (16 down to 1) under the write side.
void FreeEventLists();
// A copy of one list's handlers taken under the read side (nil: no list).
bool CopyEventList(TEventList list, TMethodList& copy);

// Registration: nothing for a handler without a routine; at the front with
// First, else at the end.
void RegisterHelpButtonHandler(TEventHandler<TELHelpButtonProc> handler, bool first);
void RegisterReportBuildStartHandler(TEventHandler<TELReportBuildProc> handler, bool first);
void RegisterReportBuildEndHandler(TEventHandler<TELReportBuildProc> handler, bool first);

// The dispatchers: the handlers in order until one clears CallNextHandler;
// the result is the shared value after the last call (its starting value
// when the list is empty or missing). A handler's exception ends the
// dispatch and passes to the caller.
void DoExceptionNotify(TEmberExceptionInfo* info);
bool DoHandleRequest(TEmberExceptionInfo* info);  // starts True
bool DoExceptionAction(TEmberExceptionInfo* info, std::uint8_t action, const std::u16string& text,
                       bool executeDefault);
bool DoExceptionActionError(TEmberExceptionInfo* info, std::uint8_t action, std::int32_t errorValue);  // starts False
void DoAttachedFilesRequest(TEmberExceptionInfo* info, const std::u16string& tempFolder, TEventStrings& files);
void DoZippedFilesRequest(TEmberExceptionInfo* info, const std::u16string& tempFolder, TEventStrings& files);
void DoReproduceTextRequest(TEmberExceptionInfo* info, std::u16string& text);
void DoCustomFileName(TEmberExceptionInfo* info, std::uint8_t fileKind, std::u16string& fileName);
void DoCustomBugID(TEmberExceptionInfo* info, std::uint16_t& bugIDWord, void* extra);
void DoCustomFieldsRequest(TEmberExceptionInfo* info, TBaseLogBuilder* builder, TEventStrings& fields);
bool DoCustomButtonClick(TEmberExceptionInfo* info, TBaseDialog* dialog);  // starts False
void DoHelpButtonClick(TEmberExceptionInfo* info, TBaseDialog* dialog);
void DoReportBuildStart(TBaseLogBuilder* builder);
void DoReportBuildEnd(TBaseLogBuilder* builder);

// The unit's steps: the lists at start, freed at the end.
void EEventsStart();
void EEventsStop();

// The same form for any list (for hosts that react to the other kinds):
// added at the front or the end, and one registration removed again.
void RegisterEventHandler(TEventList list, TMethod handler, bool first);
void UnregisterEventHandler(TEventList list, TMethod handler);

}  // namespace tolvane::errorreport
