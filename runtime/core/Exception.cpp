/*
 * Keeps an exception's message in UTF-16 and UTF-8 side by side and manages the stack information
 * fetched through the hooks. Raising fills in the class, address and stack information; StackTrace
 * turns the last into text, and ReleaseStackInfo gives it back. One object at a time owns that
 * information: moves hand it over and copies go without.
 */
#include "Exception.h"

#include <utility>

#include "Format.h"
#include "UnicodeText.h"

namespace tolvane {

// FWhat is converted from FMessage, not from the parameter, which is already moved from. This
// relies on FMessage being declared before FWhat.
Exception::Exception(std::u16string message, std::int32_t helpContext)
    : FMessage(std::move(message)), FWhat(Utf16ToUtf8(FMessage)), FHelpContext(helpContext) {}

Exception::Exception(std::string_view message, std::int32_t helpContext)
    : FMessage(Utf8ToUtf16(message)), FWhat(message), FHelpContext(helpContext) {}

Exception::Exception(const Exception& other)
    : TObject(other),
      std::exception(other),
      FHeader(other.FHeader),
      FMessage(other.FMessage),
      FWhat(other.FWhat),
      FHelpContext(other.FHelpContext),
      FRaiseAddress(other.FRaiseAddress) {}

Exception::Exception(Exception&& other) noexcept
    : TObject(other),
      std::exception(other),
      FHeader(other.FHeader),
      FMessage(std::move(other.FMessage)),
      FWhat(std::move(other.FWhat)),
      FHelpContext(other.FHelpContext),
      FRaiseAddress(other.FRaiseAddress),
      FStackInfo(std::exchange(other.FStackInfo, nullptr)) {}

Exception& Exception::operator=(const Exception& other) {
    if (this != &other) {
        // The old information belonged to the raise being overwritten. The copy takes none from
        // other, so FStackInfo stays null.
        ReleaseStackInfo();
        FHeader = other.FHeader;
        FMessage = other.FMessage;
        FWhat = other.FWhat;
        FHelpContext = other.FHelpContext;
        FRaiseAddress = other.FRaiseAddress;
    }
    return *this;
}

Exception& Exception::operator=(Exception&& other) noexcept {
    // Without this check a self-move would release its own stack information.
    if (this != &other) {
        ReleaseStackInfo();
        FHeader = other.FHeader;
        FMessage = std::move(other.FMessage);
        FWhat = std::move(other.FWhat);
        FHelpContext = other.FHelpContext;
        FRaiseAddress = other.FRaiseAddress;
        FStackInfo = std::exchange(other.FStackInfo, nullptr);
    }
    return *this;
}

Exception::~Exception() { ReleaseStackInfo(); }

void Exception::ReleaseStackInfo() noexcept {
    if (!FStackInfo) return;
    if (const TCleanUpStackInfoProc cleanUp = CleanUpStackInfoHook.load(std::memory_order_acquire))
        cleanUp(FStackInfo);
    FStackInfo = nullptr;
}

void Exception::SetMessage(std::u16string message) {
    // Converted before the move empties message.
    FWhat = Utf16ToUtf8(message);
    FMessage = std::move(message);
}

Exception& Exception::RaiseAt(const void* address) noexcept {
    FRaiseAddress = address;
    return *this;
}

std::u16string Exception::StackTrace() const {
    const TStackInfoStringProc toText = StackInfoStringHook.load(std::memory_order_acquire);
    return FStackInfo && toText ? toText(FStackInfo) : std::u16string();
}

void Exception::Raising(const void* address, const void* exceptionRecord) noexcept {
    FHeader.Class = &ClassInfo();
    // An address given by RaiseAt, or kept from an earlier raise, wins over the throw site.
    if (!FRaiseAddress) FRaiseAddress = address;
    if (FStackInfo) return;  // raised again: keeps what the first raise got
    if (const TExceptionStackInfoProc capture = ExceptionStackInfoHook.load(std::memory_order_acquire))
        FStackInfo = capture(exceptionRecord);
}

ERangeError::ERangeError() : EIntError(std::u16string(u"Range check error")) {}

EOSError::EOSError(std::u16string message, std::uint32_t errorCode)
    : Exception(std::move(message)), FErrorCode(errorCode) {}

EIntfCastError::EIntfCastError() : Exception(std::u16string(u"Interface not supported")) {}

__attribute__((noinline)) void AssertionFailure(std::u16string_view unit, int line, std::u16string_view message) {
    EAssertionFailed e(Format(u"%s (%s, line %d)", message.empty() ? u"Assertion failure" : message, unit, line));
    e.RaiseAt(__builtin_return_address(0));
    throw e;
}

}  // namespace tolvane
