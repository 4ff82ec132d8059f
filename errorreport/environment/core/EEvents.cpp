/*
 * Keeps one process-wide list of handlers per event kind and calls them when an event fires.
 * Registration changes a list under the write side of an installable lock and creates the lists if
 * needed. Firing copies the list under the read side, releases it and then calls the handlers from
 * the copy, passing values by reference so that a later handler sees what an earlier one set.
 * Handlers are stored as untyped pointers, so the list number alone ties a stored routine to the
 * signature it is called with.
 */
#include "EEvents.h"

#include <array>
#include <atomic>
#include <memory>

namespace tolvane::errorreport {

namespace {

// Copied in by SetEventListsLock without any locking. Install it before the lists are in use: the
// guards below look up begin and end separately, so a change while one is alive would unbalance
// the lock.
TEventListsLock gLock;
// The lists; read and written under the lock's sides.
std::array<std::atomic<TMethodList*>, kEventListCount> gLists{};

// Releases on scope exit, so early returns and exceptions also give the lock back.
class TReadSide {
public:
    TReadSide() {
        if (gLock.BeginRead != nullptr) gLock.BeginRead();
    }
    ~TReadSide() {
        if (gLock.EndRead != nullptr) gLock.EndRead();
    }
    TReadSide(const TReadSide&) = delete;
    TReadSide& operator=(const TReadSide&) = delete;
};
class TWriteSide {
public:
    TWriteSide() {
        if (gLock.BeginWrite != nullptr) gLock.BeginWrite();
    }
    ~TWriteSide() {
        if (gLock.EndWrite != nullptr) gLock.EndWrite();
    }
    TWriteSide(const TWriteSide&) = delete;
    TWriteSide& operator=(const TWriteSide&) = delete;
};

// List numbers start at 1 and array indexes at 0: ExceptionNotify (1) is gLists[0], ReportBuildEnd
// (16) is gLists[15].
std::atomic<TMethodList*>& Slot(TEventList list) { return gLists[static_cast<std::size_t>(list) - 1]; }

// Calls each handler of a copy of List with Call(routine, object, callNext)
// until one clears CallNextHandler.
template <class Proc, class Call>
void Dispatch(TEventList list, Call&& call) {
    TMethodList copy;
    // With no list, the caller's starting values stay as they are.
    if (!CopyEventList(list, copy)) return;
    bool callNext = true;
    for (int i = 0; i < copy.Count() && callNext; ++i) {
        call(reinterpret_cast<Proc>(copy.GetCode(i)), copy.GetData(i), callNext);
    }
}

}  // namespace

int TMethodList::Add(void* code, void* data) {
    methods_.push_back({code, data});
    return Count() - 1;
}

// Index runs from 0, the front, to Count(), the end.
void TMethodList::Insert(int index, void* code, void* data) {
    methods_.insert(methods_.begin() + index, TMethod{code, data});
}

void TMethodList::Delete(void* code, void* data) {
    for (auto it = methods_.begin(); it != methods_.end(); ++it) {
        if (it->Code == code && it->Data == data) {
            // Erasing invalidates the iterator, so the method returns at once. A pair registered
            // twice needs two calls to go.
            methods_.erase(it);
            return;
        }
    }
}

// Keeps what this list already holds. Source must not be this list itself, as a vector cannot
// insert a range of its own elements.
void TMethodList::Assign(const TMethodList* source) {
    if (source == nullptr) return;
    methods_.insert(methods_.end(), source->methods_.begin(), source->methods_.end());
}

void SetEventListsLock(const TEventListsLock& lock) { gLock = lock; }

// Cheap to call repeatedly: once the lists exist, the first test returns without taking the lock.
void NeedEventLists() {
    if (Slot(TEventList::ExceptionNotify).load(std::memory_order_acquire) != nullptr) return;
    TWriteSide write;
    // Tested again under the lock, because another thread may have made the lists since the first
    // test; without this they would be replaced and their handlers lost.
    if (Slot(TEventList::ExceptionNotify).load() != nullptr) return;
    // List 1 last: its presence says that all sixteen exist.
    for (int i = kEventListCount; i >= 1; --i) gLists[static_cast<std::size_t>(i) - 1].store(new TMethodList);
}

void FreeEventLists() {
    TWriteSide write;
    // The exchange leaves null behind, so a second call deletes nothing and NeedEventLists can
    // build the lists anew.
    for (int i = kEventListCount; i >= 1; --i) delete gLists[static_cast<std::size_t>(i) - 1].exchange(nullptr);
}

bool CopyEventList(TEventList list, TMethodList& copy) {
    // Held until the copy is complete, because FreeEventLists deletes the list under the write
    // side.
    TReadSide read;
    const TMethodList* source = Slot(list).load();
    if (source == nullptr) return false;
    // Assign appends, so the caller passes an empty copy.
    copy.Assign(source);
    return true;
}

void RegisterEventHandler(TEventList list, TMethod handler, bool first) {
    if (handler.Code == nullptr) return;
    // Taken before NeedEventLists, which may take the write side again, so the lock must admit its
    // holder twice. Holding it throughout keeps the list from being freed before the handler is
    // in.
    TWriteSide write;
    NeedEventLists();
    TMethodList* target = Slot(list).load();
    // Of two handlers registered with first, the later one runs earlier.
    if (first)
        target->Insert(0, handler.Code, handler.Data);
    else
        target->Add(handler.Code, handler.Data);
}

void UnregisterEventHandler(TEventList list, TMethod handler) {
    TWriteSide write;
    // A missing list means there is nothing to remove, so none is created here.
    if (TMethodList* target = Slot(list).load(); target != nullptr) target->Delete(handler.Code, handler.Data);
}

void RegisterHelpButtonHandler(TEventHandler<TELHelpButtonProc> handler, bool first) {
    RegisterEventHandler(TEventList::HelpButton, handler.AsMethod(), first);
}
void RegisterReportBuildStartHandler(TEventHandler<TELReportBuildProc> handler, bool first) {
    RegisterEventHandler(TEventList::ReportBuildStart, handler.AsMethod(), first);
}
void RegisterReportBuildEndHandler(TEventHandler<TELReportBuildProc> handler, bool first) {
    RegisterEventHandler(TEventList::ReportBuildEnd, handler.AsMethod(), first);
}

void DoExceptionNotify(TEmberExceptionInfo* info) {
    Dispatch<TELExceptionNotifyProc>(TEventList::ExceptionNotify,
                                     [&](auto proc, void* self, bool& next) { proc(self, info, next); });
}

bool DoHandleRequest(TEmberExceptionInfo* info) {
    // The handlers share this one variable and the last to write it decides: False from the first
    // and True from the second gives True.
    bool handle = true;
    Dispatch<TELHandleRequestProc>(TEventList::HandleRequest,
                                   [&](auto proc, void* self, bool& next) { proc(self, info, handle, next); });
    return handle;
}

bool DoExceptionAction(TEmberExceptionInfo* info, std::uint8_t action, const std::u16string& text,
                       bool executeDefault) {
    // The caller's default stands unless a handler changes it.
    bool execute = executeDefault;
    Dispatch<TELExceptionActionProc>(TEventList::ExceptionAction, [&](auto proc, void* self, bool& next) {
        proc(self, info, action, text, execute, next);
    });
    return execute;
}

bool DoExceptionActionError(TEmberExceptionInfo* info, std::uint8_t action, std::int32_t errorValue) {
    // Without a handler that asks for it, there is no retry.
    bool retry = false;
    Dispatch<TELActionErrorProc>(TEventList::ActionError, [&](auto proc, void* self, bool& next) {
        proc(self, info, action, errorValue, retry, next);
    });
    return retry;
}

void DoAttachedFilesRequest(TEmberExceptionInfo* info, const std::u16string& tempFolder, TEventStrings& files) {
    // The handlers work on the caller's list itself, so each sees the entries left by those before
    // it.
    Dispatch<TELAttachedFilesProc>(TEventList::AttachedFiles, [&](auto proc, void* self, bool& next) {
        proc(self, info, tempFolder, files, next);
    });
}

void DoZippedFilesRequest(TEmberExceptionInfo* info, const std::u16string& tempFolder, TEventStrings& files) {
    Dispatch<TELZippedFilesProc>(TEventList::ZippedFiles, [&](auto proc, void* self, bool& next) {
        proc(self, info, tempFolder, files, next);
    });
}

void DoReproduceTextRequest(TEmberExceptionInfo* info, std::u16string& text) {
    Dispatch<TELReproduceTextProc>(TEventList::ReproduceText,
                                   [&](auto proc, void* self, bool& next) { proc(self, info, text, next); });
}

void DoCustomFileName(TEmberExceptionInfo* info, std::uint8_t fileKind, std::u16string& fileName) {
    // The name is edited in place; with no handler the caller's name stands.
    Dispatch<TELCustomFileNameProc>(TEventList::CustomFileName, [&](auto proc, void* self, bool& next) {
        proc(self, info, fileKind, fileName, next);
    });
}

void DoCustomBugID(TEmberExceptionInfo* info, std::uint16_t& bugIDWord, void* extra) {
    Dispatch<TELCustomBugIDProc>(TEventList::CustomBugID, [&](auto proc, void* self, bool& next) {
        proc(self, info, bugIDWord, extra, next);
    });
}

void DoCustomFieldsRequest(TEmberExceptionInfo* info, TBaseLogBuilder* builder, TEventStrings& fields) {
    Dispatch<TELCustomFieldsProc>(TEventList::CustomFields, [&](auto proc, void* self, bool& next) {
        proc(self, info, builder, fields, next);
    });
}

bool DoCustomButtonClick(TEmberExceptionInfo* info, TBaseDialog* dialog) {
    // The dialog is reported as staying open unless a handler sets this.
    bool close = false;
    Dispatch<TELCustomButtonProc>(TEventList::CustomButton,
                                  [&](auto proc, void* self, bool& next) { proc(self, info, dialog, close, next); });
    return close;
}

void DoHelpButtonClick(TEmberExceptionInfo* info, TBaseDialog* dialog) {
    Dispatch<TELHelpButtonProc>(TEventList::HelpButton,
                                [&](auto proc, void* self, bool& next) { proc(self, info, dialog, next); });
}

void DoReportBuildStart(TBaseLogBuilder* builder) {
    Dispatch<TELReportBuildProc>(TEventList::ReportBuildStart,
                                 [&](auto proc, void* self, bool& next) { proc(self, builder, next); });
}

void DoReportBuildEnd(TBaseLogBuilder* builder) {
    Dispatch<TELReportBuildProc>(TEventList::ReportBuildEnd,
                                 [&](auto proc, void* self, bool& next) { proc(self, builder, next); });
}

// Registration also creates the lists on demand, so a handler may be registered before this runs.
void EEventsStart() { NeedEventLists(); }

// Drops the registrations too. Events fired afterwards reach no handler and return their starting
// values, until a new registration creates the lists again.
void EEventsStop() { FreeEventLists(); }

}  // namespace tolvane::errorreport
