// The send-progress base object and its owner bookkeeping in "_ParentWnd".
#include "EDialogSend.h"

#include "EClassesOptions.h"

namespace tolvane::errorreport {

TBaseSendDialog::TBaseSendDialog(std::uintptr_t aParentWnd, TEmberModuleOptions* aOptions,
                                 TOwnerWindowCheck ownerCheck)
    : FOptions(aOptions), FOwnerCheck(ownerCheck) {
    if (FOptions != nullptr) FPrevParent = FOptions->GetParentWnd();
    FParentWnd = aParentWnd != 0 ? aParentWnd : FPrevParent;
    FParentWnd = TBaseSendDialog::GetParentWindow();
    if (FParentWnd != 0 && FOptions != nullptr) FOptions->SetParentWnd(FParentWnd);
}

TBaseSendDialog::~TBaseSendDialog() {
    if (FOptions == nullptr) return;
    try {
        FOptions->SetParentWnd(FPrevParent);
    } catch (...) {
        // A destructor raises nothing; the store keeps its last value.
    }
}

std::uintptr_t TBaseSendDialog::GetParentWindow() {
    if (FParentWnd == 0 || IsOwnerWindow(FParentWnd)) return FParentWnd;
    return 0;
}

}  // namespace tolvane::errorreport
