/*
 * Turns a caught exception into a message box, or hands it to a hook that replaces that step.
 * HandleException takes the current exception and, with no handler set, passes it to
 * ShowException, which falls back to the box when it has no hook either. The HRESULT frame at the
 * end stands apart: it shows nothing and only answers an error code.
 */
#include "ApplicationException.h"

#include <exception>
#include <string>

#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane {

namespace {

std::wstring ExceptionText(const TRaisedException& raised) {
    if (raised.Root != nullptr) return ToWide<wchar_t>(raised.Root->Message());
    if (raised.Object != nullptr)
        if (const std::exception_ptr current = std::current_exception()) try {
                // Throwing it again is how its type is reached: a std::exception gives its what(),
                // and anything else falls through to the code and address below.
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                return ToWide<wchar_t>(Utf8ToUtf16(e.what()));
            } catch (...) {
            }
    wchar_t text[64];
    const unsigned long code = raised.Record ? raised.Record->ExceptionCode : 0;
    wsprintfW(text, L"Exception %08lX at %p", code, raised.Address);
    return text;
}

std::wstring ProgramTitle() {
    wchar_t path[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring name(path);
    if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) name.erase(0, slash + 1);
    // Cut only after the folder is gone, so a dot in a folder name cannot match:
    // C:\My.Apps\Tool.exe gives Tool.
    if (const auto dot = name.rfind(L'.'); dot != std::wstring::npos) name.erase(dot);
    return name;
}

}  // namespace

void ShowException(const TRaisedException& raised) noexcept {
    if (const TShowExceptionProc hook = ShowExceptionHook.load(std::memory_order_acquire)) {
        hook(raised);
        return;
    }
    ShowExceptionBox(raised);
}

void ShowExceptionBox(const TRaisedException& raised) noexcept {
    try {
        // Building the texts allocates and may throw, and an exception leaving a noexcept function
        // would end the program; the fallback therefore uses a fixed text.
        MessageBoxW(GetActiveWindow(), ExceptionText(raised).c_str(), ProgramTitle().c_str(),
                    MB_OK | MB_ICONSTOP | MB_TASKMODAL);
    } catch (...) {
        MessageBoxW(nullptr, L"Exception", nullptr, MB_OK | MB_ICONSTOP | MB_TASKMODAL);
    }
}

void HandleException() noexcept {
    const TRaisedException raised = CaughtException();
    if (const THandleExceptionProc hook = HandleExceptionHook.load(std::memory_order_acquire)) {
        hook(raised);
        return;
    }
    ShowException(raised);
}

}  // namespace tolvane

extern "C" HRESULT _HandleAutoException(HRESULT (*body)(void* context), void* context) noexcept {
    try {
        return body(context);
    } catch (...) {
        return E_UNEXPECTED;
    }
}
