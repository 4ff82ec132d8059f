// The report senders (unit ESend): the sender base class, the registry of
// sender classes by name and the send loop that the report run calls with a
// copy of the module's options, its files and three callbacks (progress,
// message pump, variable lookup). Effects leave through the senders
// themselves and through ISenderSystem (current folder, debugger output,
// registry, process start, shell), which tests replace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "EClassesOptions.h"
#include "ELowLevelClasses.h"
#include "ETypes.h"
#include "TObject.h"

namespace tolvane::errorreport {

// Progress states of a send.
enum TSendState : std::uint8_t {
    ssInit,
    ssResolvingDNS,
    ssConnecting,
    ssLogin,
    ssSelecting,
    ssSearching,
    ssReading,
    ssSending,
    ssModifying,
    ssDisconnecting,
    ssDone
};

// The result codes of senders and dialogs (SendResult of TResponse).
inline constexpr std::int32_t kSendOK = 0;
inline constexpr std::int32_t kSendOKBugClosed = 1;
inline constexpr std::int32_t kSendNotHandled = static_cast<std::int32_t>(0x8007006E);
inline constexpr std::int32_t kSendCancelled = static_cast<std::int32_t>(0x800704C7);
inline constexpr std::int32_t kSendFailed = static_cast<std::int32_t>(0x8000FFFF);
inline constexpr std::int32_t kSendNotRegistered = static_cast<std::int32_t>(0x80004002);
inline bool SendSucceeded(std::int32_t result) noexcept { return result >= 0; }

// The three callbacks a sender receives; the send-progress windows answer
// the first two, the report run the third. Empty ones are skipped.
using TELProgressIndicator = std::function<void(TSendState state, int percent)>;
using TELProcessMessages = std::function<void()>;
using TELGetEnvVariableProc = std::function<std::u16string(std::u16string_view name)>;
struct TSendCallbacks {
    TELProgressIndicator Progress;
    TELProcessMessages ProcessMessages;
    TELGetEnvVariableProc GetEnvVariable;
};
// A sender's own log (tests); without one, lines go to an attached debugger.
using TSendLogEvent = std::function<void(std::u16string_view message)>;

// What the senders ask of the system. The Windows build answers with the
// Win32 calls (win/ESendSystem.cpp); the native build has a quiet stand-in.
class ISenderSystem {
public:
    enum class TRoot : std::uint8_t { CurrentUser, ClassesRoot };
    // The outcome of starting a program: Error 0 on success, else the
    // system's error code and text.
    struct TStartResult {
        std::uint32_t Error = 0;
        std::u16string Message;
    };

    virtual ~ISenderSystem() = default;
    virtual std::u16string CurrentDirectory() = 0;
    virtual void SetCurrentDirectory(std::u16string_view folder) = 0;
    virtual bool DebuggerAttached() = 0;
    virtual void DebugOutput(std::u16string_view line) = 0;
    // The text of a registry value (empty name: the key's default value);
    // empty when the key or value is missing.
    virtual std::u16string ReadRegistryText(TRoot root, std::u16string_view path, std::u16string_view name) = 0;
    // A text in the system's ANSI code page.
    virtual std::string TextToAnsi(std::u16string_view text) = 0;
    // CreateProcessW with the command line alone (no inheritance, no flags,
    // default environment, folder and start-up information); both handles
    // closed.
    virtual TStartResult StartProcess(std::u16string_view commandLine) = 0;
    // Opens an address with the shell (SW_SHOWDEFAULT); raises what the
    // shell's failure raises (EOSError with the system's code).
    virtual void ShellOpen(std::u16string_view address) = 0;
    // The calling thread's last system error code.
    virtual std::uint32_t LastError() = 0;
    // The owner window of a sender: the given "_ParentWnd" when it is a
    // visible window, else the visible main window on the main thread, else 0.
    virtual std::uintptr_t OwnerWindow(std::uintptr_t parentWnd) = 0;
    // The memory-leak filter's marks: a description for a block, and a
    // block that is left allocated on purpose.
    virtual void SetBlockInfo(void* block, std::string_view info) = 0;
    virtual void RegisterExpectedLeak(void* block) = 0;
};
ISenderSystem& SenderSystem() noexcept;
// Replaces the system door (nil: the build's own); tests use it.
void SetSenderSystem(ISenderSystem* system) noexcept;
// The build's own door.
ISenderSystem& DefaultSenderSystem() noexcept;

class TELUniversalSender;

// One sender class: its name (found ignoring ASCII case) and its maker.
struct TELSenderClass {
    std::u16string_view Name;
    std::unique_ptr<TELUniversalSender> (*Create)();
};

// The base of every sender. Lives for one send: made, configured,
// SendMessage, freed. Every value it reads comes from its own options copy.
class TELUniversalSender : public TObject {
    TOLVANE_CLASS(TELUniversalSender, TObject)

public:
    TELUniversalSender();
    ~TELUniversalSender() override;
    TELUniversalSender(const TELUniversalSender&) = delete;
    TELUniversalSender& operator=(const TELUniversalSender&) = delete;

    // Read-only values of the options copy ("_" keys are the report run's).
    virtual bool GetSSL() { return false; }
    virtual bool GetTLS() { return false; }
    virtual std::uint32_t GetTimeout();
    virtual std::u16string GetMessage();
    virtual std::u16string GetBugID() { return RunTimeValue(u"_BugID"); }
    virtual std::u16string GetBugIDSource() { return RunTimeValue(u"_BugIDSource"); }
    virtual std::u16string GetBugAppVersion() { return RunTimeValue(u"_BugAppVersion"); }
    virtual std::u16string GetBugText() { return RunTimeValue(u"_BugText"); }
    virtual std::u16string GetBugType() { return RunTimeValue(u"_BugType"); }
    virtual std::u16string GetMachineID() { return RunTimeValue(u"_EL_MachineID"); }
    virtual std::u16string GetUserEMail() { return RunTimeValue(u"_EL_EMail"); }
    virtual std::u16string GetOSType() { return RunTimeValue(u"_EL_OSType"); }
    virtual std::u16string GetOSBuild() { return RunTimeValue(u"_EL_OSBuild"); }
    virtual std::u16string GetPlatforms() { return RunTimeValue(u"_EL_Platform"); }
    virtual std::u16string GetAppVersion() { return RunTimeValue(u"_EL_Build"); }
    virtual std::u16string GetStepsToReproduce() { return RunTimeValue(u"_EL_StepsToReproduce"); }
    std::u16string BugReportText() { return GetMessage(); }
    std::u16string ReproduceText() { return GetStepsToReproduce(); }

    virtual void DoProcessMessages();
    // Told after a setting changed; nothing in the base.
    virtual void Changed() {}
    virtual void SetOptions(TEmberModuleOptions& options);
    // Nil clears the list.
    virtual void SetAttachedFiles(const TStringsLowLevel* files);
    virtual std::u16string GetEnvVariable(std::u16string_view name);
    virtual std::u16string ExpandEnvVars(std::u16string_view text);
    virtual void Log(std::u16string_view message);
    // Delivers the report.
    virtual TResponse SendMessage() = 0;

    void SetProgressIndicator(TELProgressIndicator progress);
    void SetMessageProc(TELProcessMessages messages);
    void SetGetEnvVariableProc(TELGetEnvVariableProc variables);
    void SetLogProc(TSendLogEvent log) { FLog = std::move(log); }

    // Configures the sender and sends; the current folder is back afterwards
    // in every case.
    void ConfigureAndSend(TEmberModuleOptions& options, const TStringsLowLevel* files, TResponse& response,
                          const TSendCallbacks& callbacks);
    void DoProgress(TSendState state, int percent);

    TEmberModuleOptions& Options() noexcept { return *FOptions; }
    TStringListLowLevel& AttachedFiles() noexcept { return *FAttachedFiles; }

protected:
    std::u16string RunTimeValue(std::u16string_view name) { return FOptions->GetNamedString(name); }

private:
    TOwned<TEmberModuleOptions> FOptions;
    std::unique_ptr<TStringListLowLevel> FAttachedFiles;
    TELProgressIndicator FProgressIndicator;
    TELProcessMessages FProcessMessages;
    TELGetEnvVariableProc FGetEnvVariable;
    TSendLogEvent FLog;
};

// A text longer than 256 characters as its first 253 and "...".
std::u16string ShortenForLog(std::u16string_view text);

// The registry of sender classes, in registration order (duplicates kept).
// Registration is ignored once the library shuts down.
void RegisterSenderClass(const TELSenderClass& senderClass);
const TELSenderClass* FindSenderClass(std::u16string_view name);
// The leak check's begin and end: a non-empty list is an expected leak
// (list and item array), an empty one is freed; at the end the list goes.
void SenderRegistryBeginCheck();
void SenderRegistryEndCheck();

// Each named sender in order until one succeeds (or every one, without
// StopAtFirstSuccess): the first success, else the first failure.
void SendBySenderList(const TStringsLowLevel& names, bool stopAtFirstSuccess, TEmberModuleOptions& options,
                      TResponse& response, const TSendCallbacks& callbacks, const TStringsLowLevel* files);
void SendWithSenderClass(const TELSenderClass& senderClass, TEmberModuleOptions& options,
                         const TStringsLowLevel* files, TResponse& response, const TSendCallbacks& callbacks);
// The report run's entry: the senders of option SenderClasses (";"-separated).
void SendBugReportWithSenders(TEmberModuleOptions& options, const TStringsLowLevel* files, TResponse& response,
                              const TSendCallbacks& callbacks);

// A sender's log (set on every sender the loop makes; tests read it).
void SetSendersLogProc(TSendLogEvent log);

}  // namespace tolvane::errorreport
