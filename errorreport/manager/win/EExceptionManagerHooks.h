// The exception manager as the hooks' target (unit EExceptionManagerHooks):
// the workers of EExceptionHookWin hand their exceptions here and the
// manager's Info and Handle take them on. Its start also gives the
// application's HandleException its default of reporting through the
// manager; its stop takes both back. It starts after EExceptionManager and
// EExceptionHook in a unit table and stops before them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "EExceptionHookWin.h"
#include "UnitTable.h"

namespace tolvane::errorreport {

class TExceptionManager;

class TExceptionManagerHookTarget final : public IExceptionHookTarget {
public:
    explicit TExceptionManagerHookTarget(TExceptionManager& manager) noexcept : manager_(manager) {}

    void* Info(const TRaisedException& raised, bool handled, bool respectActivation) override;
    bool Processed(void* info) override;
    void Handle(void* info, bool handled, bool respectActivation) override;
    std::uint32_t ExceptionCode(void* info) override;
    void CutFrames(void* info, std::uintptr_t caller, std::u16string_view procName) override;
    void MarkExceptObjRef(void* info) override;
    std::u16string StackText(void* info) override;
    void CleanUp(void* info) override;
    void OtherModulesThrow(const void* object, const CONTEXT& site) override;
    void RestartWithoutReport() override;

private:
    TExceptionManager& manager_;
};

// The application's HandleException while the unit runs: the caught
// exception goes to the manager's Handle (not respecting activation, so a
// handled exception is always shown) when the manager exists and handling
// is active in the calling thread; otherwise the runtime's error box.
void ManagerHandleException(const TRaisedException& raised) noexcept;

void EExceptionManagerHooksStart();
void EExceptionManagerHooksStop();
inline constexpr TUnitEntry kEExceptionManagerHooksUnit{"EExceptionManagerHooks", &EExceptionManagerHooksStart,
                                                        &EExceptionManagerHooksStop, u"EExceptionManagerHooks.Init",
                                                        u"EExceptionManagerHooks.Done"};

}  // namespace tolvane::errorreport
