#include "EAppDLL.h"

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <string>
#include <string_view>
#include <type_traits>

#include "EAppType.h"
#include "EHostInterface.h"
#include "ECompatibilityWin.h"
#include "ELowLevelModules.h"
#include "EMLangWin.h"
#include "Exception.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

#if defined(__i386__)
// The 32-bit plug-in calls the host's interfaces with the callee removing
// the arguments (stdcall), not with the compiler's default convention.
static_assert(!std::is_same_v<decltype(&IStackInfoProvider::GetExceptionStackInfo),
                              THostResult (IStackInfoProvider::*)(const void*, void**)>);
static_assert(!std::is_same_v<decltype(&IExceptionHandling::HandleModuleException),
                              THostResult (IExceptionHandling::*)(const void*, const void*, THostBool, THostBool,
                                                                  TManagerResponse*)>);
static_assert(std::is_same_v<TGetEmberLogProc, THostResult(__attribute__((stdcall)) *)(IHostUnknown**)>);
static_assert(sizeof(TManagerResponse) == 24);
#endif

// Written only by the unit's start and stop, read by the forwarders on any thread.
constinit std::atomic<IStackInfoProvider*> gStackInfo{nullptr};
constinit std::atomic<IExceptionHandling*> gHandling{nullptr};

bool Failed(THostResult result) noexcept { return result < 0; }

// A host call that failed where raising would do harm (inside the throw
// wrapper, or in a destructor): the caller goes on without the host's
// answer and the debugger output says why.
void NoteFailedCall(std::u16string_view call, THostResult result) noexcept {
    try {
        DebugDumpString(Format(u"EAppDLL: %s failed with error $%.8x", call, static_cast<std::uint32_t>(result)));
    } catch (...) {
    }
}

// A failed host call raised at the call, as the runtime raises a failed COM call.
[[noreturn]] void RaiseFailedCall(THostResult result) {
    throw EOleSysError(SysErrorMessage(static_cast<std::uint32_t>(result)), result);
}

// The text of a system wide string the host handed over; the string is freed.
std::u16string TakeHostString(THostString text) {
    if (!text) return {};
    const BSTR owned = reinterpret_cast<BSTR>(text);
    std::u16string copy;
    try {
        copy.assign(text, SysStringLen(owned));
    } catch (...) {
        SysFreeString(owned);
        throw;
    }
    SysFreeString(owned);
    return copy;
}

// ---- the runtime's stack-information hooks ----

void* HostExceptionStackInfo(const void* exceptionRecord) {
    IStackInfoProvider* host = gStackInfo.load(std::memory_order_acquire);
    if (!host) return nullptr;
    void* info = nullptr;
    const THostResult result = host->GetExceptionStackInfo(exceptionRecord, &info);
    if (Failed(result)) {
        NoteFailedCall(u"GetExceptionStackInfo", result);
        return nullptr;
    }
    return info;
}

std::u16string HostStackInfoString(void* info) {
    IStackInfoProvider* host = gStackInfo.load(std::memory_order_acquire);
    if (!host) return {};
    THostString text = nullptr;
    const THostResult result = host->GetStackInfoString(info, &text);
    std::u16string copy = TakeHostString(text);
    if (Failed(result)) {
        NoteFailedCall(u"GetStackInfoString", result);
        return {};
    }
    return copy;
}

void HostCleanUpStackInfo(void* info) {
    IStackInfoProvider* host = gStackInfo.load(std::memory_order_acquire);
    if (!host) return;
    const THostResult result = host->CleanUpStackInfo(info);
    if (Failed(result)) NoteFailedCall(u"CleanUpStackInfo", result);
}

// ---- the manager entry hooks ----

TEmberExceptionInfo* NoInfoForObject(const TObject*, const void*) { return nullptr; }
TEmberExceptionInfo* NoInfoForPointer(const void*, const void*) { return nullptr; }
TEmberExceptionInfo* NoLastThreadException() { return nullptr; }

// The host reports the exception as one of its own (not handled by the
// caller, and only while its handling is active) and tells the result.
void HostSendRequest(const void* exceptionObject, const void* address, TResponse& response) {
    response = TResponse{};
    IExceptionHandling* host = gHandling.load(std::memory_order_acquire);
    if (!host) {
        response.SendResult = TResponse::kNotHandled;
        return;
    }
    TManagerResponse answer{};
    const THostResult result = host->HandleModuleException(exceptionObject, address, 0, 1, &answer);
    std::u16string errorMessage = TakeHostString(answer.ErrorMessage);
    std::u16string successMessage = TakeHostString(answer.SuccessMessage);
    if (Failed(result)) RaiseFailedCall(result);
    response.SendResult = answer.SendResult;
    response.IssueID = answer.IssueID;
    response.ErrorCode = answer.ErrorCode;
    response.ErrorMessage = errorMessage;
    response.SuccessMessage = successMessage;
}

void HostSendObject(const TObject* object, const void* address, TResponse& response) {
    HostSendRequest(object, address, response);
}
void HostSendPointer(const void* info, const void* address, TResponse& response) {
    HostSendRequest(info, address, response);
}

void NoSendResult(const TObject*, TResponse& response) {
    response = TResponse{};
    response.SendResult = TResponse::kNotHandled;
}

template <class I>
I* QueryHost(IHostUnknown& found, const THostInterfaceID& iid) noexcept {
    void* object = nullptr;
    if (Failed(found.QueryInterface(iid, &object))) return nullptr;
    return static_cast<I*>(object);
}

}  // namespace

void AttachToHostReporter() {
    // The program's own module, found by its path among the loaded modules.
    wchar_t program[MAX_PATH + 1];
    const DWORD length = LoaderModuleFileName(nullptr, program, MAX_PATH + 1);
    const HMODULE module = length > 0 && length <= MAX_PATH ? LoaderModuleHandle(program) : nullptr;
    const auto getEmberLog = reinterpret_cast<TGetEmberLogProc>(
        reinterpret_cast<void*>(module ? LoaderProcAddress(module, kGetEmberLogName) : nullptr));
    IHostUnknown* found = nullptr;
    if (getEmberLog) {
        const THostResult result = getEmberLog(&found);
        if (Failed(result)) {
            // Raising here would fail the library's load for the program's
            // fault: the library goes on without the host's reporting.
            NoteFailedCall(u"GetEmberLog", result);
            found = nullptr;
        }
    }
    if (found) {
        if (auto* provider = QueryHost<IStackInfoProvider>(*found, IID_IStackInfoProvider)) {
            gStackInfo.store(provider, std::memory_order_release);
            ExceptionStackInfoHook.store(&HostExceptionStackInfo, std::memory_order_release);
            StackInfoStringHook.store(&HostStackInfoString, std::memory_order_release);
            CleanUpStackInfoHook.store(&HostCleanUpStackInfo, std::memory_order_release);
        }
        if (auto* handling = QueryHost<IExceptionHandling>(*found, IID_IExceptionHandling)) {
            gHandling.store(handling, std::memory_order_release);
            InfoForObjectHook.store(&NoInfoForObject);
            InfoForPointerHook.store(&NoInfoForPointer);
            LastThreadExceptionHook.store(&NoLastThreadException);
            HandleObjectHook.store(&HostSendObject);
            HandlePointerHook.store(&HostSendPointer);
            HandleInfoHook.store(&NoSendResult);
        }
        found->_Release();
    }
    RunActivationHandlers();
}

void DetachFromHostReporter() {
    RunDeactivationHandlers();
    ExceptionStackInfoHook.store(nullptr);
    StackInfoStringHook.store(nullptr);
    CleanUpStackInfoHook.store(nullptr);
    InfoForObjectHook.store(nullptr);
    InfoForPointerHook.store(nullptr);
    LastThreadExceptionHook.store(nullptr);
    HandleObjectHook.store(nullptr);
    HandlePointerHook.store(nullptr);
    HandleInfoHook.store(nullptr);
    if (IStackInfoProvider* provider = gStackInfo.exchange(nullptr)) provider->_Release();
    if (IExceptionHandling* handling = gHandling.exchange(nullptr)) handling->_Release();
}

}  // namespace tolvane::errorreport
