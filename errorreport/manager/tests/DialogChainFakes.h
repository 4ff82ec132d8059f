// The dialog chain tests' stand-ins: a recording door for the chain's
// system calls, a dialog door that forwards to the build's own but records
// screenshots, message boxes and message pumps, and one exception with its
// call stack and options.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ECallStack.h"
#include "EDialog.h"
#include "EDialogSend.h"
#include "EDialogChain.h"
#include "EException.h"
#include "EStrConsts.h"
#include "Exception.h"
#include "Format.h"

namespace tolvane::errorreport {

// Gives the dialog chain a system whose answers a test sets through plain fields and whose calls
// it reads back afterwards. Worker threads are real, but pausing threads, COM, system boxes and
// the end of the process are only noted. A second door passes files, folders, the log and the
// clock on to the default dialog system and replaces what would reach the screen or the user. The
// fixture puts both doors in place before a test, builds one exception under them, and takes
// everything out in the opposite order.
class TFakeChainSystem final : public IDialogChainSystem {
public:
    // Answers.
    bool MainThread = true;
    // Set apart from MainThread, so a test can combine the two answers freely.
    bool NeedsSync = false;
    bool ComAnswersOK = true;
    bool Panic = false;
    // Makes StartThread throw after it has noted its call, so the attempt still shows in Calls.
    bool StartFails = false;
    // Handed back by PauseThreads as it stands. No thread is suspended, so made-up numbers will
    // do, and Resumed can be compared with them.
    std::vector<std::uintptr_t> ThreadsToPause;
    std::uint32_t LastErrorCode = 0;
    std::int32_t SystemBoxAnswer = 1;

    // What was asked, in order.
    std::mutex Lock;
    // Holds bare method names without arguments, and only from the methods that go through Record;
    // the thread questions, the read and write pairs and the boxes leave no entry here. Lock
    // guards it because a body run by StartThread may record from its own thread.
    std::vector<std::string> Calls;
    // Grows over all ResumeThreads calls: two rounds with threads 5 and 6 leave 5, 6, 5, 6.
    std::vector<std::uintptr_t> Resumed;
    std::vector<void*> ExpectedLeaks;
    // One exit code per call. The fake returns to its caller, so the code after a termination
    // still runs and may add another.
    std::vector<std::uint32_t> Terminated;
    // Atomic, so a worker can pump while the test thread reads the count.
    std::atomic<int> Pumps{0};
    struct TBox {
        std::u16string Text, Caption;
        std::uint32_t Flags;
    };
    std::vector<TBox> SystemBoxes;

    void Record(std::string call) {
        std::lock_guard guard(Lock);
        Calls.push_back(std::move(call));
    }
    // Tells whether the exact text was recorded at least once, not how often. It takes Lock
    // itself, and the mutex is not recursive, so a caller must not already hold it.
    bool Called(const std::string& call) {
        std::lock_guard guard(Lock);
        for (const std::string& c : Calls)
            if (c == call) return true;
        return false;
    }

    // The read and write pairs take no lock here and leave no trace, so a test cannot see from
    // this door whether they were balanced.
    void BeginRead() override {}
    void EndRead() override {}
    void BeginWrite() override {}
    void EndWrite() override {}
    void SetBlockInfo(void*, std::string_view) override {}
    void RegisterExpectedLeak(void* block) override { ExpectedLeaks.push_back(block); }
    void ReleaseMemoryMap() override { Record("ReleaseMemoryMap"); }
    bool IsMainThread() override { return MainThread; }
    bool NeedsMainThreadSync() override { return NeedsSync; }
    bool InitializeCOM() override {
        // Noted before the answer is given, so a refused start appears too and a test can check
        // whether UninitializeCOM followed it.
        Record("InitializeCOM");
        return ComAnswersOK;
    }
    void UninitializeCOM() override { Record("UninitializeCOM"); }
    std::vector<std::uintptr_t> PauseThreads(TEmberExceptionInfo&) override {
        Record("PauseThreads");
        return ThreadsToPause;
    }
    void ResumeThreads(const std::vector<std::uintptr_t>& threads) override {
        Record("ResumeThreads");
        Resumed.insert(Resumed.end(), threads.begin(), threads.end());
    }
    bool PanicMode() override { return Panic; }
    void TerminateProcess(std::uint32_t code) override { Terminated.push_back(code); }
    std::unique_ptr<IDialogWorker> StartThread(std::function<void()> body) override {
        Record("StartThread");
        // Thrown before a worker exists, so the caller gets an exception, never a null worker.
        if (StartFails) throw EOSError(u"Not enough memory resources are available to process this command.", 8);
        struct TWorker final : IDialogWorker {
            std::thread Thread;
            // A std::thread destroyed while still joinable ends the whole program, so dropping the
            // worker waits for its body first.
            ~TWorker() override { Wait(); }
            void Wait() override {
                // After the first join the thread is no longer joinable, so Wait, Kill and the
                // destructor can follow each other in any order.
                if (Thread.joinable()) Thread.join();
            }
            // A std::thread cannot be stopped from outside, so this waits for the body to finish;
            // a body that never returns would hang the test.
            void Kill() override { Wait(); }
        };
        auto worker = std::make_unique<TWorker>();
        // The body may be running before the caller receives the worker. An exception that escapes
        // it would end the program, as with any std::thread.
        worker->Thread = std::thread(std::move(body));
        return worker;
    }
    void Synchronize(const std::function<void()>& call) override {
        // Record has released Lock by the time the call runs, so the call may record too, and its
        // entries come after this one.
        Record("Synchronize");
        // Runs on the calling thread, with no switch to the main thread, and has finished when
        // Synchronize returns.
        call();
    }
    void ProcessMessagesHook() override { ++Pumps; }
    std::int32_t SystemMessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags,
                                  std::uintptr_t) override {
        // Copies both views, since the caller's text need not outlive the call.
        SystemBoxes.push_back({std::u16string(text), std::u16string(caption), flags});
        return SystemBoxAnswer;
    }
    std::uint32_t LastError() override { return LastErrorCode; }
    // Code 5 gives "System error 5.", the same on any machine and in any system language.
    std::u16string ErrorText(std::uint32_t code) override { return Format(u"System error %u.", code); }
};

// The build's own dialog door, with screenshots, boxes and pumps recorded.
class TForwardingDialogSystem final : public IDialogSystem {
public:
    IDialogSystem& Own = DefaultDialogSystem();
    // Made-up handles: the first shot is 0x5000, the next 0x5001. Being distinct, they let a test
    // match Shots against FreedShots one by one.
    std::uintptr_t NextShot = 0x5000;
    std::vector<std::uintptr_t> Shots;
    std::vector<std::uintptr_t> FreedShots;
    std::int32_t BoxAnswer = 1;
    struct TBox {
        std::u16string Text, Caption;
        std::uint32_t Flags;
    };
    std::vector<TBox> Boxes;
    std::atomic<int> Pumps{0};

    std::u16string CurrentDirectory() override { return Own.CurrentDirectory(); }
    void SetCurrentDirectory(std::u16string_view folder) override { Own.SetCurrentDirectory(folder); }
    std::uintptr_t ForegroundWindow() override { return 0; }
    void SetForegroundWindow(std::uintptr_t) override {}
    bool IsVisibleWindow(std::uintptr_t) override { return false; }
    std::u16string TempFolder() override { return Own.TempFolder(); }
    bool NewGUID(TGUID& guid) override { return Own.NewGUID(guid); }
    double Now() override { return Own.Now(); }
    std::uint32_t ProcessId() override { return Own.ProcessId(); }
    std::uintptr_t ModuleHandle() override { return Own.ModuleHandle(); }
    void DeleteTree(std::u16string_view folder) override { Own.DeleteTree(folder); }
    // Fixed, so that sizes derived from it do not change with the display settings of the machine
    // running the tests.
    std::int32_t ScreenPixelsPerInchX() override { return 96; }
    bool WindowsVistaOrLater() override { return true; }
    std::u16string MainModuleDescription() override { return {}; }
    std::u16string MainModuleVersion() override { return {}; }
    std::u16string LoadUserEMail() override { return {}; }
    void SaveUserEMail(std::u16string_view) override {}
    std::u16string DefaultVariable(std::u16string_view) override { return {}; }
    std::int32_t MessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags,
                            std::uintptr_t) override {
        Boxes.push_back({std::u16string(text), std::u16string(caption), flags});
        return BoxAnswer;
    }
    void ShellOpen(std::u16string_view) override {}
    void CopyToClipboard(std::u16string_view) override {}
    void ErrorBeep() override {}
    void ProcessMessages() override { ++Pumps; }
    std::uintptr_t TakeScreenshot(std::uint8_t, std::uintptr_t, std::int32_t, std::int32_t, std::uintptr_t) override {
        // Records the same number that is returned; the counter moves on only afterwards.
        Shots.push_back(NextShot);
        return NextShot++;
    }
    void FreeScreenshot(std::uintptr_t screenshot) override { FreedShots.push_back(screenshot); }
    // The global lock is not taken here, so this door gives no exclusion between threads.
    void EnterGlobalLock() override {}
    void LeaveGlobalLock() override {}
    void OpenLogFileReadOnly(TLogFile& log, std::u16string_view fileName) override {
        Own.OpenLogFileReadOnly(log, fileName);
    }
    void OpenLogFileWritable(TLogFile& log, std::u16string_view fileName) override {
        Own.OpenLogFileWritable(log, fileName);
    }
    void SaveLogFile(const TLogFile& log) override { Own.SaveLogFile(log); }
    bool FileExists(std::u16string_view fileName) override { return Own.FileExists(fileName); }
    bool RemoveFile(std::u16string_view fileName) override { return Own.RemoveFile(fileName); }
    void ForceDirectories(std::u16string_view folder) override { Own.ForceDirectories(folder); }
    void WriteFile(std::u16string_view fileName, std::string_view bytes) override { Own.WriteFile(fileName, bytes); }
    bool RelocateFile(std::u16string_view from, std::u16string_view to) override { return Own.RelocateFile(from, to); }
    std::u16string DocumentsFolder() override { return Own.DocumentsFolder(); }
    bool ParseDateTime(std::u16string_view text, double& value) override { return Own.ParseDateTime(text, value); }
    // Writes no file, because the shot numbers stand for no real picture.
    void SaveScreenshot(std::uintptr_t, std::u16string_view) override {}
    bool WriteMiniDump(std::u16string_view, std::uint32_t, const TEmberExceptionInfo&, std::u16string&) override {
        // Reports failure but leaves the failure text as the caller passed it.
        return false;
    }
    std::unique_ptr<TBaseSendDialog> CreateSendDialog(std::uintptr_t owner, TEmberModuleOptions* options,
                                                      bool) override {
        // Passes false whatever the caller asked for, so the choice of a send dialog does not
        // depend on the flag.
        return Own.CreateSendDialog(owner, options, false);
    }
    std::u16string OSBuild() override { return Own.OSBuild(); }
    std::u16string OSType() override { return Own.OSType(); }
    std::u16string PlatformName() override { return Own.PlatformName(); }
    bool RunsInsideIDE() override { return false; }
    void StopLeakTracking() override {}
    // The tests' process goes on: restarts and ends are only counted.
    void StartNewInstance(std::u16string_view) override { ++Restarts; }
    // Returns to the caller, unlike the door in DialogRecordingSystem.h, which throws here.
    void TerminateProcess(std::uint32_t exitCode) override { ExitCodes.push_back(exitCode); }
    int Restarts = 0;
    std::vector<std::uint32_t> ExitCodes;
};

// Both doors replaced for a test, and one exception to show.
class DialogChainTest : public ::testing::Test {
protected:
    void SetUp() override {
        BuildMessageTable();
        // Both doors are in place before the exception is created, so whatever its creation asks
        // of the system already reaches them.
        SetDialogChainSystem(&Chain);
        SetDialogSystem(&Dialogs);
        TExceptionData data;
        data.ExceptionType = u"EAccessViolation";
        data.ExceptionMessage = u"Access violation at address 00401000.";
        data.ExceptionThreadID = 77;
        Info = TEmberExceptionInfo::Create(data, false, Stack.get());
    }
    void TearDown() override {
        // Released while both doors still stand, so its cleanup cannot reach past them. The doors
        // are then withdrawn before the members they point to are destroyed.
        Info.reset();
        SetDialogSystem(nullptr);
        SetDialogChainSystem(nullptr);
    }
    // Valid only between SetUp and TearDown; outside them Info is empty.
    TEmberModuleOptions& Options() { return Info->Options(); }

    TFakeChainSystem Chain;
    TForwardingDialogSystem Dialogs;
    // Declared before Info, so it is destroyed after it: the exception was created with a pointer
    // to this list.
    TOwnedStackList Stack = NewDefaultStackList();
    TOwned<TEmberExceptionInfo> Info;
};

}  // namespace tolvane::errorreport
