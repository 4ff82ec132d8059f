#include "EHostInterfaceWin.h"

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <string_view>

#include "EClassesBase.h"
#include "EException.h"
#include "EExceptionManagerWin.h"
#include "ELowLevel.h"
#include "ELowLevelProbes.h"
#include "EMemLeaksFilter.h"
#include "EReleaseProfile.h"
#include "EThreadsManager.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Runs the body of a call; whatever it raises stays inside and answers E_UNEXPECTED.
template <class F>
THostResult Guarded(F&& body) noexcept {
    try {
        body();
        return kHostOk;
    } catch (...) {
        return kHostUnexpected;
    }
}

// A new system string of Text; nil for an empty text.
THostString NewHostString(std::u16string_view text) {
    if (text.empty()) return nullptr;
    BSTR s = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
    if (!s) throw std::bad_alloc();
    return reinterpret_cast<THostString>(s);
}

// A handle a module passed back: only an information object that the
// manager's list holds and whose identifier reads right counts; a freed
// object, a copy or any other pointer is nil. The caller holds the global
// lock, so the object stays alive while it is used.
TEmberExceptionInfo* ListedInfo(const TExceptionManager& manager, const void* handle) noexcept {
    if (!handle) return nullptr;
    const TProcessMemoryReader memory;
    if (!TEmberExceptionInfo::IsLiveObject(reinterpret_cast<std::uintptr_t>(handle), memory)) return nullptr;
    try {
        for (std::int32_t i = 0, n = manager.Count(); i < n; ++i)
            if (manager.Items(i) == handle) return manager.Items(i);
    } catch (...) {
    }
    return nullptr;
}

class TStackInfoProvider final : public IStackInfoProvider {
public:
    THostResult TOLVANE_HOST_CALL QueryInterface(const THostInterfaceID& iid, void** object) override;
    std::int32_t TOLVANE_HOST_CALL _AddRef() override { return -1; }
    std::int32_t TOLVANE_HOST_CALL _Release() override { return -1; }

    THostResult TOLVANE_HOST_CALL GetExceptionStackInfo(const void* exceptionRecord, void** info) override {
        return Guarded([&] {
            *info = nullptr;
            TExceptionManager* manager = GetExceptionManager();
            if (!manager) return;
            // The record comes from another module: read only when it is there.
            if (!IsReadableMemory(exceptionRecord, sizeof(EXCEPTION_RECORD)))
                throw EInvalidPointer(u"Invalid pointer operation");
            const auto& record = *static_cast<const EXCEPTION_RECORD*>(exceptionRecord);
            TEmberExceptionInfo* made = manager->Info(record, nullptr, false, true);
            *info = made;
            if (made && made->ExceptionObject())
                SetBlockInfo(const_cast<void*>(made->ExceptionObject()),
                             Utf16ToUtf8(std::u16string_view(made->ExceptionMessage()).substr(0, 255)));
        });
    }

    THostResult TOLVANE_HOST_CALL GetStackInfoString(void* info, THostString* text) override {
        return Guarded([&] {
            *text = nullptr;
            TExceptionManager* manager = GetExceptionManager();
            if (!manager) return;
            // A stack built now walks the other threads too: their lock first,
            // as the manager takes them.
            TThreadListLock threads;
            TGlobalLock lock;
            if (TEmberExceptionInfo* listed = ListedInfo(*manager, info))
                *text = NewHostString(listed->CallStack().ToString());
        });
    }

    THostResult TOLVANE_HOST_CALL CleanUpStackInfo(void* info) override {
        return Guarded([&] {
            TExceptionManager* manager = GetExceptionManager();
            if (!manager) return;
            TEmberExceptionInfo* listed = nullptr;
            const void* object = nullptr;
            {
                TGlobalLock lock;
                listed = ListedInfo(*manager, info);
                if (listed) object = listed->ExceptionObject();
            }
            if (listed) manager->ExceptionObjectDestroyed(object, listed);
        });
    }
};

class TExceptionHandling final : public IExceptionHandling {
public:
    THostResult TOLVANE_HOST_CALL QueryInterface(const THostInterfaceID& iid, void** object) override {
        return HostStackInfoProvider().QueryInterface(iid, object);
    }
    std::int32_t TOLVANE_HOST_CALL _AddRef() override { return -1; }
    std::int32_t TOLVANE_HOST_CALL _Release() override { return -1; }

    THostResult TOLVANE_HOST_CALL HandleModuleException(const void* exceptionObject, const void* address,
                                                        THostBool handled, THostBool respectActivation,
                                                        TManagerResponse* response) override {
        return Guarded([&] {
            // The caller released its texts already: they are dropped, not freed.
            *response = TManagerResponse{};
            TResponse result;
            if (TExceptionManager* manager = GetExceptionManager())
                result = manager->Handle(exceptionObject, address, HostBool(handled), HostBool(respectActivation));
            else
                result.SendResult = TResponse::kNotHandled;
            *response = TManagerResponse{};
            response->SendResult = result.SendResult;
            response->IssueID = result.IssueID;
            response->ErrorCode = result.ErrorCode;
            response->ErrorMessage = NewHostString(result.ErrorMessage);
            response->SuccessMessage = NewHostString(result.SuccessMessage);
        });
    }
};

constinit TStackInfoProvider gStackInfoProvider;
constinit TExceptionHandling gExceptionHandling;

THostResult TStackInfoProvider::QueryInterface(const THostInterfaceID& iid, void** object) {
    if (iid == IID_IStackInfoProvider || iid == IID_IHostUnknown) {
        *object = static_cast<IStackInfoProvider*>(&gStackInfoProvider);
        return kHostOk;
    }
    // The test host's release sends no module's reports: its plug-ins send their own.
    if (iid == IID_IExceptionHandling && ReleaseProfile().OffersExceptionHandling) {
        *object = static_cast<IExceptionHandling*>(&gExceptionHandling);
        return kHostOk;
    }
    *object = nullptr;
    return kHostNoInterface;
}

}  // namespace

IStackInfoProvider& HostStackInfoProvider() noexcept { return gStackInfoProvider; }
IExceptionHandling& HostExceptionHandling() noexcept { return gExceptionHandling; }

}  // namespace tolvane::errorreport

extern "C" tolvane::errorreport::THostResult TOLVANE_HOST_CALL
GetEmberLog(tolvane::errorreport::IHostUnknown** result) {
    using namespace tolvane::errorreport;
    if (GetExceptionManager()) *result = &HostStackInfoProvider();
    return kHostOk;
}
