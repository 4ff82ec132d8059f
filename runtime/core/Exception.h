// The root exception class of the runtime mapping and the runtime's own
// exception classes. Every exception of the system descends from Exception
// and is thrown by value and caught by reference:
//   throw EConvertError(u"Cannot assign a TFoo to a TBar");
//   catch (const tolvane::Exception& e) { Log(e.ClassName(), e.Message()); }
// It is also a std::exception (what() gives the message as UTF-8), so code
// that catches std::exception keeps working.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "TObject.h"

namespace tolvane {

// The runtime's three stack-information hooks. When the first is set, an
// exception object asks it for its stack information when it is raised (with
// the language exception record that the raise forms); the second turns that
// information into text (Exception::StackTrace); the third releases it when
// the object is destroyed. The exception manager, or in the plug-in the link
// to the host's manager, installs them; all nil by default.
using TExceptionStackInfoProc = void* (*)(const void* exceptionRecord);
using TStackInfoStringProc = std::u16string (*)(void* info);
using TCleanUpStackInfoProc = void (*)(void* info);
inline constinit std::atomic<TExceptionStackInfoProc> ExceptionStackInfoHook{nullptr};
inline constinit std::atomic<TStackInfoStringProc> StackInfoStringHook{nullptr};
inline constinit std::atomic<TCleanUpStackInfoProc> CleanUpStackInfoHook{nullptr};

class Exception : public TObject, public std::exception {
    TOLVANE_CLASS(Exception, TObject)

public:
    // Readers of raw memory recognise a raised root exception by this
    // header (Signature, then the descriptor of the object's class).
    static constexpr std::uint32_t kSignature = 0x58455654;  // "TVEX"
    struct THeader {
        std::uint32_t Signature = kSignature;
        const TClassInfo* Class = &Exception::StaticClassInfo;  // exact once raised
    };

    explicit Exception(std::u16string message, std::int32_t helpContext = 0);
    // An 8-bit message is UTF-8.
    explicit Exception(std::string_view message, std::int32_t helpContext = 0);
    // A copy carries no stack information (only one object releases it).
    Exception(const Exception& other);
    Exception(Exception&& other) noexcept;
    Exception& operator=(const Exception& other);
    Exception& operator=(Exception&& other) noexcept;
    ~Exception() override;

    const std::u16string& Message() const noexcept { return FMessage; }
    void SetMessage(std::u16string message);
    std::int32_t HelpContext() const noexcept { return FHelpContext; }
    void SetHelpContext(std::int32_t helpContext) noexcept { FHelpContext = helpContext; }

    // Where the object was raised: the throw site, or the address given by
    // RaiseAt before the throw. Nil until raised (and in native builds).
    const void* RaiseAddress() const noexcept { return FRaiseAddress; }
    // Makes the next throw report Address (for routines that raise on behalf
    // of their caller: RaiseAt(__builtin_return_address(0))).
    Exception& RaiseAt(const void* address) noexcept;

    void* StackInfo() const noexcept { return FStackInfo; }
    // The stack information as text through the hook; empty without either.
    std::u16string StackTrace() const;

    const THeader& Header() const noexcept { return FHeader; }

    // The message as UTF-8.
    const char* what() const noexcept override { return FWhat.c_str(); }

    // Called by the runtime when the object is thrown: completes the header,
    // keeps the raise address (unless RaiseAt gave one) and asks the
    // stack-information hook. ExceptionRecord is the language record of the
    // raise (an EXCEPTION_RECORD on Windows).
    void Raising(const void* address, const void* exceptionRecord) noexcept;

private:
    void ReleaseStackInfo() noexcept;

    THeader FHeader;
    std::u16string FMessage;
    std::string FWhat;
    std::int32_t FHelpContext = 0;
    const void* FRaiseAddress = nullptr;
    void* FStackInfo = nullptr;
};

// Declares an exception class that adds nothing but its name:
//   TOLVANE_EXCEPTION(EZLibError, Exception);
#define TOLVANE_EXCEPTION(Name, Parent)    \
    class Name : public Parent {           \
        TOLVANE_CLASS(Name, Parent)        \
                                           \
    public:                                \
        using Parent::Parent;              \
    }

TOLVANE_EXCEPTION(EAbort, Exception);
TOLVANE_EXCEPTION(EConvertError, Exception);  // conversions, Format, unsupported assignments
TOLVANE_EXCEPTION(EListError, Exception);
TOLVANE_EXCEPTION(EIntError, Exception);

// A value or index out of its range: "Range check error".
class ERangeError : public EIntError {
    TOLVANE_CLASS(ERangeError, EIntError)

public:
    using EIntError::EIntError;
    ERangeError();
};

// A failed assertion: "<message> (<unit>, line <n>)"; see AssertionFailure.
TOLVANE_EXCEPTION(EAssertionFailed, Exception);

// A failed system call with its error code.
class EOSError : public Exception {
    TOLVANE_CLASS(EOSError, Exception)

public:
    EOSError(std::u16string message, std::uint32_t errorCode);
    std::uint32_t ErrorCode() const noexcept { return FErrorCode; }

private:
    std::uint32_t FErrorCode;
};

// Streams and files.
TOLVANE_EXCEPTION(EStreamError, Exception);
TOLVANE_EXCEPTION(EFilerError, EStreamError);
TOLVANE_EXCEPTION(EReadError, EFilerError);    // "Stream read error"
TOLVANE_EXCEPTION(EWriteError, EFilerError);   // "Stream write error"
TOLVANE_EXCEPTION(EFileStreamError, EStreamError);
TOLVANE_EXCEPTION(EFCreateError, EFileStreamError);
TOLVANE_EXCEPTION(EFOpenError, EFileStreamError);

// A checked interface cast that the object does not answer.
class EIntfCastError : public Exception {
    TOLVANE_CLASS(EIntfCastError, Exception)

public:
    using Exception::Exception;
    EIntfCastError();  // "Interface not supported"
};

// Raises EAssertionFailed "<message> (<unit>, line <line>)" at the caller's
// address; an empty message is "Assertion failure".
[[noreturn]] void AssertionFailure(std::u16string_view unit, int line, std::u16string_view message = {});

}  // namespace tolvane
