/*
 * Answers the facility's questions about the program's windows from the application object and
 * routes the exceptions the application would show to the exception manager. EAppVCLStart swaps
 * its functions into the global hooks, keeps what they displaced and registers the On/Off pair;
 * EAppVCLStop swaps them back. Between On and Off an exception passes through the hook to the
 * handler and the manager, and falls back to the application's own way when the manager declines
 * it. The atomics gTrampoline and gHandler carry that state between threads.
 */
#include "EAppVCL.h"

#include <atomic>

#include "Application.h"
#include "ApplicationException.h"
#include "EAppType.h"
#include "EAppTypeLists.h"
#include "EBase.h"
#include "EInternalDebug.h"
#include "EReleaseProfile.h"
#include "ETypes.h"

namespace tolvane::errorreport {

namespace {

// The way to the application's own ShowException while the replacement is
// in; nil while it is out.
constinit std::atomic<TShowExceptionProc> gTrampoline{nullptr};
// What the replacement calls while handling is active.
constinit std::atomic<TShowExceptionProc> gHandler{nullptr};

// The hooks in force before the unit's start.
constinit std::atomic<TWindowHookProc> gPreviousMainWindow{nullptr};
constinit std::atomic<TWindowHookProc> gPreviousApplicationWindow{nullptr};
constinit std::atomic<TWindowHookProc> gPreviousApplicationHandle{nullptr};
constinit std::atomic<TProcessMessagesProc> gPreviousProcessMessages{nullptr};

// The application's own way: the previous ShowExceptionHook, or its error box.
void ShowThroughApplication(TShowExceptionProc trampoline, const TRaisedException& raised) noexcept {
    // The unit's own hook as trampoline would call itself without end, so it gets the error box,
    // as null does.
    if (trampoline != nullptr && trampoline != &ApplicationShowExceptionHook)
        trampoline(raised);
    else
        ShowExceptionBox(raised);
}

template <class T>
void PutBack(std::atomic<T>& hook, T own, std::atomic<T>& previous) {
    // The hook changes only while it still holds this unit's function; one that others installed
    // later stays. The saved value is cleared either way.
    hook.compare_exchange_strong(own, previous.exchange(nullptr));
}

}  // namespace

HWND ApplicationMainWindow() {
    if (IsCLXApplication()) return FindProcessMainWindow(GetCurrentProcessId());
    const TApplication* application = Application.load(std::memory_order_acquire);
    return application ? application->MainForm.load() : nullptr;
}

HWND ApplicationTaskBarWindow() {
    const TApplication* application = Application.load(std::memory_order_acquire);
    if (!application) return nullptr;
    // With the task-bar option set but no main form yet, the answer falls through to the
    // application's own window.
    if (application->MainFormOnTaskBar.load())
        if (const HWND mainForm = application->MainForm.load()) return mainForm;
    return application->Handle.load();
}

HWND ApplicationHandle() {
    const TApplication* application = Application.load(std::memory_order_acquire);
    return application ? application->Handle.load() : nullptr;
}

void ApplicationProcessMessages() {
    if (TApplication* application = Application.load(std::memory_order_acquire)) application->HandleMessage();
}

void ApplicationShowExceptionHook(const TRaisedException& raised) noexcept {
    TraceDebug(u"ApplicationShowExceptionHook");
    // The trampoline is read before the handler, the reverse of the order in which On stores them:
    // a call that sees the trampoline also sees the handler belonging to it.
    const TShowExceptionProc trampoline = gTrampoline.load();
    const TShowExceptionProc handler = gHandler.load();
    // Without a trampoline the thread's state is not asked: a late call after Off goes straight to
    // gHandler, which then holds the former way.
    bool handling = trampoline == nullptr;
    if (!handling && handler != nullptr) try {
            // If the question itself throws, handling stays false and the application shows the
            // exception.
            handling = IsHandlingActiveInCurrentThread();
        } catch (...) {
        }
    if (handling)
        (handler ? handler : &ApplicationShowExceptionHandler)(raised);
    else
        ShowThroughApplication(trampoline, raised);
    TraceDebug(u"ApplicationShowExceptionHook exits");
}

void ApplicationShowExceptionHandler(const TRaisedException& raised) noexcept {
    TraceDebug(u"ApplicationShowExceptionHandler");
    // Only objects of the root class are the manager's; the rest, and a
    // manager that fails, leave the exception to the application.
    TResponse response;
    response.SendResult = TResponse::kNotHandled;
    if (raised.Root != nullptr) try {
            PassExceptionToManager(raised.Root, raised.Address, response);
        } catch (...) {
            // The manager may have changed the response before it threw; resetting it makes sure
            // the exception is still shown.
            response.SendResult = TResponse::kNotHandled;
        }
    if (response.SendResult == TResponse::kNotHandled) ShowThroughApplication(gTrampoline.load(), raised);
    TraceDebug(u"ApplicationShowExceptionHandler exits");
}

void ApplicationShowExceptionOn() {
    const TShowExceptionProc trampoline = ShowExceptionHook.exchange(&ApplicationShowExceptionHook);
    // A second On finds its own hook and stops here, so the saved trampoline is not overwritten by
    // the hook itself.
    if (trampoline == &ApplicationShowExceptionHook) return;
    AddApplicationType(u"VCL");
    gHandler.store(&ApplicationShowExceptionHandler);
    // An empty hook is recorded as the error box, because null is reserved for "the replacement is
    // out".
    gTrampoline.store(trampoline ? trampoline : &ShowExceptionBox);
}

void ApplicationShowExceptionOff() {
    const TShowExceptionProc trampoline = gTrampoline.exchange(nullptr);
    if (trampoline == nullptr) return;
    // A thread already inside the hook finds no trampoline any more and calls this handler, so it
    // must lead to the former way and not to the manager.
    gHandler.store(trampoline);
    TShowExceptionProc own = &ApplicationShowExceptionHook;
    // The box stood for an empty hook, so null goes back in that case. A hook that someone else
    // set meanwhile is left alone.
    ShowExceptionHook.compare_exchange_strong(own, trampoline == &ShowExceptionBox ? nullptr : trampoline);
}

void EAppVCLStart() {
    gPreviousMainWindow.store(MainWindowHook.exchange(&ApplicationMainWindow));
    gPreviousApplicationWindow.store(ApplicationWindowHook.exchange(&ApplicationTaskBarWindow));
    gPreviousApplicationHandle.store(ApplicationHandleHook.exchange(&ApplicationHandle));
    // The test host's release leaves the message processing to the dialogs' own.
    if (ReleaseProfile().ProcessMessagesHook)
        gPreviousProcessMessages.store(ProcessMessagesHook.exchange(&ApplicationProcessMessages));
    RegisterActivationHandlers(&ApplicationShowExceptionOn, &ApplicationShowExceptionOff);
}

void EAppVCLStop() {
    PutBack(MainWindowHook, TWindowHookProc{&ApplicationMainWindow}, gPreviousMainWindow);
    PutBack(ApplicationWindowHook, TWindowHookProc{&ApplicationTaskBarWindow}, gPreviousApplicationWindow);
    PutBack(ApplicationHandleHook, TWindowHookProc{&ApplicationHandle}, gPreviousApplicationHandle);
    PutBack(ProcessMessagesHook, TProcessMessagesProc{&ApplicationProcessMessages}, gPreviousProcessMessages);
}

}  // namespace tolvane::errorreport
