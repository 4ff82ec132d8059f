/*
 * Keeps the registered application type names and the start and stop callbacks in one lasting
 * value that every function here reaches through Lists(). An Active flag beside them records
 * whether handling is on, which decides if a newly registered pair starts at once or waits for the
 * next activation run. The console message box answer is separate and depends on its flags alone.
 */
#include "EAppTypeLists.h"

#include <vector>

#include "ELastingValue.h"
#include "Exception.h"
#include "UnicodeString.h"

namespace tolvane::errorreport {

namespace {

struct TActivationPair {
    TActivationProc OnStart;
    TActivationProc OnStop;
};

struct TApplicationLists {
    std::vector<UnicodeString> Types;
    std::vector<TActivationPair> Handlers;
    bool Active = false;
};
// Released by the unit's stop step, after static destructors.
constinit TLastingValue<TApplicationLists> gLists;
TApplicationLists& Lists() { return gLists.Value; }

// The message box's button identifiers.
enum : int { IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7 };

}  // namespace

void AddApplicationType(std::u16string_view name) {
    // An empty name is refused because HasApplicationType answers true for it without looking at
    // the list.
    if (name.empty()) AssertionFailure(u"EAppType", __LINE__, u"Application type name is empty");
    Lists().Types.emplace_back(name);
}

bool HasApplicationType(std::u16string_view name) {
    if (name.empty()) return true;
    for (const UnicodeString& type : Lists().Types)
        if (type.view() == name) return true;
    return false;
}

bool IsCGIApplication() { return HasApplicationType(u"CGI"); }
bool IsCLXApplication() { return HasApplicationType(u"CLX"); }

void RegisterActivationHandlers(TActivationProc onStart, TActivationProc onStop) {
    TApplicationLists& lists = Lists();
    lists.Handlers.push_back({onStart, onStop});
    // During RunActivationHandlers Active is already true, so a pair registered by a running
    // OnStart is started here and not by that loop.
    if (lists.Active && onStart) onStart();
}

void RunActivationHandlers() {
    TApplicationLists& lists = Lists();
    lists.Active = true;
    // By index: a handler may register another pair, which then starts at once.
    const std::size_t count = lists.Handlers.size();
    // The count is taken before the loop, so late pairs are not started twice: with two pairs, a
    // third added by the first sits at index 2, which the loop never reaches. Indexing also
    // survives the vector moving its storage when it grows.
    for (std::size_t i = 0; i < count; ++i)
        if (const TActivationProc onStart = lists.Handlers[i].OnStart) onStart();
}

void RunDeactivationHandlers() {
    TApplicationLists& lists = Lists();
    // Cleared before the callbacks run, so a pair registered by an OnStop is not started; it is
    // dropped with the others by the clear below.
    lists.Active = false;
    for (std::size_t i = lists.Handlers.size(); i-- > 0;)
        if (const TActivationProc onStop = lists.Handlers[i].OnStop) onStop();
    lists.Handlers.clear();
}

bool ActivationHandlersActive() noexcept { return Lists().Active; }

void ReleaseApplicationLists() noexcept {
    TApplicationLists& lists = Lists();
    // Swapping with an empty temporary frees the storage, whereas clear would keep the capacity.
    std::vector<UnicodeString>().swap(lists.Types);
    std::vector<TActivationPair>().swap(lists.Handlers);
}

int ConsoleMessageBoxAnswer(std::uint32_t flags) noexcept {
    const bool second = flags & 0x100;
    const bool third = flags & 0x200;
    // Only the low four bits choose the button set, so icon bits do not matter: 0x134 gives type 4
    // with the second button as default, and the answer is IDNO.
    switch (flags & 0xF) {
        case 1:  // OK, Cancel
            return second ? IDCANCEL : IDOK;
        case 2:  // Abort, Retry, Ignore
            return third ? IDIGNORE : second ? IDRETRY : IDABORT;
        case 3:  // Yes, No, Cancel
            return third ? IDCANCEL : second ? IDNO : IDYES;
        case 4:  // Yes, No
            return second ? IDNO : IDYES;
        case 5:  // Retry, Cancel
            return second ? IDCANCEL : IDRETRY;
        default:  // OK and every other type
            return IDOK;
    }
}

}  // namespace tolvane::errorreport
