/*
 * Runs a report through a list of named senders and merges their answers into one response. The
 * option's names are split, each is looked up in a process-wide registry, and a fresh sender is
 * made, given its own options and files, and asked to send. Classes must therefore be registered
 * before the loop runs. The system door, the registry and the senders' log are shared by the whole
 * process; the door pointer alone is atomic, and the registry takes no lock.
 */
#include "ESend.h"

#include <atomic>

#include "EClassesEnvironment.h"
#include "EInfoFormat.h"
#include "EStrConsts.h"
#include "ESysInfoTexts.h"
#include "ESysInfoVariables.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

// Constant-initialized, so code run by other static initializers already finds null here, which
// SenderSystem answers with the build's own door.
constinit std::atomic<ISenderSystem*> gSenderSystem{nullptr};

// The registry list: made on the first registration, freed by the leak
// check's end (or left to it as an expected leak).
TListLowLevel* gSenderClasses = nullptr;

// A function-local static is made at first use, so the log can be set or read whatever the order
// of static initialization.
TSendLogEvent& SendersLog() {
    static TSendLogEvent log;
    return log;
}

constexpr std::u16string_view kUnsupportedSender = u"Sender \"%s\" is unsupported: it wasn't registered";

// Changes A to Z only and depends on no locale; enough for the fixed ASCII names it is compared
// with.
std::u16string LowerAscii(std::u16string_view s) {
    std::u16string r(s);
    for (char16_t& c : r)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return r;
}

std::u16string ClassNameText(const TObject& object) {
    const std::string_view name = object.ClassName();
    return {name.begin(), name.end()};
}

}  // namespace

ISenderSystem& SenderSystem() noexcept {
    ISenderSystem* system = gSenderSystem.load();
    return system ? *system : DefaultSenderSystem();
}

void SetSenderSystem(ISenderSystem* system) noexcept { gSenderSystem = system; }

void SetSendersLogProc(TSendLogEvent log) { SendersLog() = std::move(log); }

// ---- the sender base ----

TELUniversalSender::TELUniversalSender()
    : FOptions(CreateObject<TEmberModuleOptions>()), FAttachedFiles(std::make_unique<TStringListLowLevel>()) {}

TELUniversalSender::~TELUniversalSender() = default;

std::uint32_t TELUniversalSender::GetTimeout() { return FOptions->GetUnsigned(u"SendTimeout"); }

std::u16string TELUniversalSender::GetMessage() { return RunTimeValue(u"_Message"); }

void TELUniversalSender::DoProcessMessages() {
    if (FProcessMessages) FProcessMessages();
}

void TELUniversalSender::SetOptions(TEmberModuleOptions& options) {
    FOptions->Assign(&options);
    Changed();
}

void TELUniversalSender::SetAttachedFiles(const TStringsLowLevel* files) {
    // Cleared first, so a second call replaces the list instead of adding to it.
    FAttachedFiles->Clear();
    if (files) FAttachedFiles->AddStrings(*files);
    Changed();
}

void TELUniversalSender::SetProgressIndicator(TELProgressIndicator progress) {
    FProgressIndicator = std::move(progress);
    Changed();
}

void TELUniversalSender::SetMessageProc(TELProcessMessages messages) {
    FProcessMessages = std::move(messages);
    Changed();
}

void TELUniversalSender::SetGetEnvVariableProc(TELGetEnvVariableProc variables) {
    FGetEnvVariable = std::move(variables);
    Changed();
}

void TELUniversalSender::DoProgress(TSendState state, int percent) {
    if (FProgressIndicator) FProgressIndicator(state, percent);
}

// "_reproduce" comes from the sender's own options even when a callback is set. For other names a
// callback's answer is final, even an empty one; the environment and then the bug fields are asked
// only without a callback. The lower-case copy serves the comparisons, while lookups get the name
// as written.
std::u16string TELUniversalSender::GetEnvVariable(std::u16string_view name) {
    std::u16string value;
    const std::u16string lower = LowerAscii(name);
    if (lower == u"_reproduce") {
        value = GetStepsToReproduce();
    } else if (FGetEnvVariable) {
        value = FGetEnvVariable(name);
    } else {
        value = OptionsEnvironment().GetVariable(name);
        if (value.empty()) {
            if (lower == u"bugid" || lower == u"_bugid")
                value = GetBugID();
            else if (lower == u"_excepttype")
                value = GetBugType();
            else if (lower == u"_exceptmsg")
                value = GetBugText();
        }
    }
    Log(Format(u"GetEnvVariable('%s') = '%s'", name, value));
    return value;
}

std::u16string TELUniversalSender::ExpandEnvVars(std::u16string_view text) {
    std::u16string result =
        ExpandEnvVarsByMethod(text, [this](std::u16string_view name) { return GetEnvVariable(name); });
    Log(Format(u"ExpandEnvVars('%s') = '%s'", ShortenForLog(text), ShortenForLog(result)));
    return result;
}

void TELUniversalSender::Log(std::u16string_view message) {
    if (FLog) {
        FLog(message);
        return;
    }
    // Reached without a log of the sender's own; the line is built only when a debugger is there
    // to show it.
    ISenderSystem& system = SenderSystem();
    if (system.DebuggerAttached()) system.DebugOutput(ClassNameText(*this) + u": " + std::u16string(message));
}

void TELUniversalSender::ConfigureAndSend(TEmberModuleOptions& options, const TStringsLowLevel* files,
                                          TResponse& response, const TSendCallbacks& callbacks) {
    ISenderSystem& system = SenderSystem();
    // Taken before any setting is applied. The guard below refers to this string, which is
    // declared earlier and so outlives it; its destructor also puts the folder back when
    // SendMessage throws.
    const std::u16string folder = system.CurrentDirectory();
    struct TRestoreFolder {
        ISenderSystem& System;
        const std::u16string& Folder;
        ~TRestoreFolder() { System.SetCurrentDirectory(Folder); }
    } restore{system, folder};
    // Each base setter calls Changed, so an override of Changed runs on a partly configured
    // sender: at the first call the options are in, but not yet the files or callbacks.
    SetOptions(options);
    SetAttachedFiles(files);
    SetProgressIndicator(callbacks.Progress);
    SetMessageProc(callbacks.ProcessMessages);
    SetGetEnvVariableProc(callbacks.GetEnvVariable);
    response = SendMessage();
}

std::u16string ShortenForLog(std::u16string_view text) {
    // 256 characters stay whole; 257 become 253 plus three dots, again 256.
    if (text.size() <= 256) return std::u16string(text);
    return std::u16string(text.substr(0, 253)) + u"...";
}

// ---- the registry ----

void RegisterSenderClass(const TELSenderClass& senderClass) {
    if (LibraryShuttingDown) return;
    if (!gSenderClasses) {
        gSenderClasses = new TListLowLevel;
        SenderSystem().SetBlockInfo(gSenderClasses, "Sender classes");
    }
    // The list keeps the address, not a copy, so the class record must outlive the registry. The
    // cast only fits the untyped list; FindSenderClass reads the entry back as const.
    gSenderClasses->Add(const_cast<TELSenderClass*>(&senderClass));
}

const TELSenderClass* FindSenderClass(std::u16string_view name) {
    if (!gSenderClasses) return nullptr;
    for (std::int32_t i = 0; i < gSenderClasses->Count(); ++i) {
        const auto* senderClass = static_cast<const TELSenderClass*>(gSenderClasses->List()[i]);
        // The first match wins, so of two classes with the same name the one registered earlier is
        // used.
        if (SameTextIgnoringCase(senderClass->Name, name)) return senderClass;
    }
    return nullptr;
}

void SenderRegistryBeginCheck() {
    if (!gSenderClasses) return;
    if (gSenderClasses->Count() > 0) {
        // The list object and its item array are separate blocks, so both are marked.
        SenderSystem().RegisterExpectedLeak(gSenderClasses);
        SenderSystem().RegisterExpectedLeak(gSenderClasses->List());
    } else {
        delete gSenderClasses;
        // Reset to null so that the end check's delete does nothing and a later registration makes
        // a new list.
        gSenderClasses = nullptr;
    }
}

void SenderRegistryEndCheck() {
    delete gSenderClasses;
    gSenderClasses = nullptr;
}

// ---- the send loop ----

void SendWithSenderClass(const TELSenderClass& senderClass, TEmberModuleOptions& options,
                         const TStringsLowLevel* files, TResponse& response, const TSendCallbacks& callbacks) {
    std::unique_ptr<TELUniversalSender> sender = senderClass.Create();
    // Set before configuring, so that lines logged while the settings go in reach it too.
    if (SendersLog()) sender->SetLogProc(SendersLog());
    sender->ConfigureAndSend(options, files, response, callbacks);
}

void SendBySenderList(const TStringsLowLevel& names, bool stopAtFirstSuccess, TEmberModuleOptions& options,
                      TResponse& response, const TSendCallbacks& callbacks, const TStringsLowLevel* files) {
    response = TResponse{};
    // With no names the loop still runs once, with an empty name; unless a class has that name,
    // the caller gets kSendNotRegistered rather than the default response.
    const std::int32_t count = names.GetCount();
    std::int32_t i = 0;
    std::u16string name = count > 0 ? std::u16string(names.Get(0)) : std::u16string();
    while (true) {
        TResponse local;
        if (const TELSenderClass* senderClass = FindSenderClass(name)) {
            SendWithSenderClass(*senderClass, options, files, local, callbacks);
        } else {
            local.SendResult = kSendNotRegistered;
            local.ErrorCode = 0;
            local.ErrorMessage = UnicodeString(Format(TranslatedText(kUnsupportedSender), name));
            local.SuccessMessage = UnicodeString();
        }
        // The first answer is taken as it is; a later one replaces it only when it turns a failure
        // into a success. Failed, not registered, OK gives OK; failed, not registered gives
        // failed; OK, failed (without stopping) stays OK.
        if (i == 0 || (!SendSucceeded(response.SendResult) && SendSucceeded(local.SendResult))) response = local;
        ++i;
        if (i >= count) break;
        name = std::u16string(names.Get(i));
        // Any result of zero or more counts, so kSendOKBugClosed (1) ends the loop as well.
        if (SendSucceeded(local.SendResult) && stopAtFirstSuccess) break;
    }
}

void SendBugReportWithSenders(TEmberModuleOptions& options, const TStringsLowLevel* files, TResponse& response,
                              const TSendCallbacks& callbacks) {
    TStringListLowLevel names;
    SplitByChars(options.GetString(u"SenderClasses"), names, u";");
    SendBySenderList(names, true, options, response, callbacks, files);
}

}  // namespace tolvane::errorreport
