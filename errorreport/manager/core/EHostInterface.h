// The door between a program's exception manager and the modules it loads:
// the export GetEmberLog of the program and the manager's two interfaces,
// IStackInfoProvider and IExceptionHandling, with TManagerResponse, the one
// record that crosses. The program implements them (EHostInterfaceWin.cpp);
// a plug-in includes this header alone to call them. Every call is stdcall
// in the 32-bit build, the interface pointer first.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__i386__)
#define TOLVANE_HOST_CALL __attribute__((stdcall))
#else
#define TOLVANE_HOST_CALL
#endif

namespace tolvane::errorreport {

using THostResult = std::int32_t;   // an HRESULT
using THostString = char16_t*;      // a system wide string (BSTR): SysAllocString, SysFreeString
using THostBool = std::uint32_t;    // a Boolean passed as 32 bits: only its low byte counts

inline constexpr THostResult kHostOk = 0;
inline constexpr THostResult kHostUnexpected = static_cast<THostResult>(0x8000FFFF);
inline constexpr THostResult kHostNoInterface = static_cast<THostResult>(0x80004002);
inline constexpr std::int32_t kHostNotHandled = static_cast<std::int32_t>(0x8007006E);

constexpr bool HostBool(THostBool value) noexcept { return (value & 0xFF) != 0; }

// A COM interface identifier, laid out as the system's GUID.
struct THostInterfaceID {
    std::uint32_t D1;
    std::uint16_t D2, D3;
    std::uint8_t D4[8];
    friend constexpr bool operator==(const THostInterfaceID&, const THostInterfaceID&) = default;
};
static_assert(sizeof(THostInterfaceID) == 16);

inline constexpr THostInterfaceID IID_IHostUnknown{0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr THostInterfaceID IID_IStackInfoProvider{
    0xE419B4B6, 0x5825, 0x4553, {0xB7, 0xC5, 0x32, 0x21, 0xF7, 0x49, 0x8E, 0x15}};
inline constexpr THostInterfaceID IID_IExceptionHandling{
    0x56D78DAF, 0xFE64, 0x4159, {0x99, 0xF5, 0xDD, 0xC6, 0x09, 0x87, 0xE8, 0x63}};

// The result of a report step as it crosses modules. The two texts belong
// to the receiver, which frees them with SysFreeString.
#if defined(__i386__)
#pragma pack(push, 1)
#endif
struct TManagerResponse {
    std::int32_t SendResult;
    std::int64_t IssueID;
    std::int32_t ErrorCode;
    THostString ErrorMessage;    // nil for empty
    THostString SuccessMessage;  // nil for empty
};
#if defined(__i386__)
#pragma pack(pop)
static_assert(sizeof(TManagerResponse) == 24);
static_assert(offsetof(TManagerResponse, IssueID) == 4);
static_assert(offsetof(TManagerResponse, ErrorCode) == 12);
static_assert(offsetof(TManagerResponse, ErrorMessage) == 16);
static_assert(offsetof(TManagerResponse, SuccessMessage) == 20);
#else
static_assert(sizeof(TManagerResponse) == 40);
static_assert(offsetof(TManagerResponse, IssueID) == 8);
static_assert(offsetof(TManagerResponse, ErrorCode) == 16);
static_assert(offsetof(TManagerResponse, ErrorMessage) == 24);
static_assert(offsetof(TManagerResponse, SuccessMessage) == 32);
#endif
static_assert(offsetof(TManagerResponse, SendResult) == 0);

// The three slots every interface starts with. The manager's pointers count
// no references: _AddRef and _Release answer -1 and free nothing.
class IHostUnknown {
public:
    virtual THostResult TOLVANE_HOST_CALL QueryInterface(const THostInterfaceID& iid, void** object) = 0;
    virtual std::int32_t TOLVANE_HOST_CALL _AddRef() = 0;
    virtual std::int32_t TOLVANE_HOST_CALL _Release() = 0;

protected:
    ~IHostUnknown() = default;
};

// Stack information for the exception objects of a module: a handle made
// for an exception record (owned by the program), its call-stack text, and
// the end of the object that held it.
class IStackInfoProvider : public IHostUnknown {
public:
    virtual THostResult TOLVANE_HOST_CALL GetExceptionStackInfo(const void* exceptionRecord, void** info) = 0;
    virtual THostResult TOLVANE_HOST_CALL GetStackInfoString(void* info, THostString* text) = 0;
    virtual THostResult TOLVANE_HOST_CALL CleanUpStackInfo(void* info) = 0;

protected:
    ~IStackInfoProvider() = default;
};

// A module's exception reported by the program's manager as one of its own.
// Response must come with its texts already released: they are overwritten.
class IExceptionHandling : public IHostUnknown {
public:
    virtual THostResult TOLVANE_HOST_CALL HandleModuleException(const void* exceptionObject, const void* address,
                                                                THostBool handled, THostBool respectActivation,
                                                                TManagerResponse* response) = 0;

protected:
    ~IExceptionHandling() = default;
};

// The program's export (by the name, ordinal 1): stores the manager's
// IStackInfoProvider into Result while a manager exists, else leaves Result
// as the caller set it (callers pass nil). Always S_OK.
using TGetEmberLogProc = THostResult(TOLVANE_HOST_CALL*)(IHostUnknown** result);
inline constexpr const char* kGetEmberLogName = "GetEmberLog";

}  // namespace tolvane::errorreport
