/*
 * Creates the system's MultiLanguage COM object, in or out of process on this machine or on a
 * named one, and throws EOleSysError with the HRESULT when that fails. The caller owns the
 * returned reference, and COM must already be initialised on the calling thread.
 */
#include "EMLangWin.h"

#include <string>

#include "ECompatibilityWin.h"
#include "EEncoding.h"

namespace tolvane::errorreport {

namespace {

[[noreturn]] void RaiseOleError(HRESULT hr) {
    throw EOleSysError(SysErrorMessage(static_cast<std::uint32_t>(hr)), hr);
}

}  // namespace

Microsoft::WRL::ComPtr<IMultiLanguage> CoCMultiLanguage::Create() {
    Microsoft::WRL::ComPtr<IMultiLanguage> object;
    const HRESULT hr = CoCreateInstance(CLASS_CMultiLanguage, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                        IID_IMultiLanguageInterface, reinterpret_cast<void**>(object.GetAddressOf()));
    if (FAILED(hr)) RaiseOleError(hr);
    return object;
}

Microsoft::WRL::ComPtr<IMultiLanguage> CoCMultiLanguage::CreateRemote(std::u16string_view machineName) {
    // COSERVERINFO takes a writable, null-terminated name, which a view cannot promise; the copy
    // must outlive the call.
    std::wstring machine(machineName.begin(), machineName.end());
    COSERVERINFO server{};
    server.pwszName = machine.data();
    MULTI_QI query{&IID_IMultiLanguageInterface, nullptr, S_OK};
    const HRESULT hr = CoCreateInstanceEx(CLASS_CMultiLanguage, nullptr, CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER,
                                          &server, 1, &query);
    if (FAILED(hr)) RaiseOleError(hr);
    // The interface query reports its own result, apart from the call's.
    if (FAILED(query.hr)) RaiseOleError(query.hr);
    Microsoft::WRL::ComPtr<IMultiLanguage> object;
    // Attach takes over the reference already counted; assigning the pointer would add a second
    // and leak the object.
    object.Attach(static_cast<IMultiLanguage*>(query.pItf));
    return object;
}

std::string TrimAnsiString(std::u16string_view s) { return TrimAnsiString(std::string_view(TextToAnsi(s))); }

}  // namespace tolvane::errorreport
