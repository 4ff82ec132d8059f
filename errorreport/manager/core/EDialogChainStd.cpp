// The dialog chain's door in the native build: a process-wide reader/writer
// lock, plain threads, no COM, no threads to pause and no main-thread queue
// (the build acts as a plain library: a chain never needs the main thread).
#include <cstdlib>
#include <shared_mutex>
#include <thread>

#include "EBase.h"
#include "EDialogChain.h"

namespace tolvane::errorreport {

namespace {

const std::thread::id gMainThread = std::this_thread::get_id();

class TStdDialogWorker final : public IDialogWorker {
public:
    explicit TStdDialogWorker(std::function<void()> body) : FThread(std::move(body)) {}
    ~TStdDialogWorker() override {
        if (FThread.joinable()) FThread.join();
    }
    TStdDialogWorker(const TStdDialogWorker&) = delete;
    TStdDialogWorker& operator=(const TStdDialogWorker&) = delete;
    void Wait() override {
        if (FThread.joinable()) FThread.join();
    }
    // A thread cannot be ended from outside here; it is waited for.
    void Kill() override { Wait(); }

private:
    std::thread FThread;
};

class TStdDialogChainSystem final : public IDialogChainSystem {
public:
    void BeginRead() override { FLock.lock_shared(); }
    void EndRead() override { FLock.unlock_shared(); }
    void BeginWrite() override { FLock.lock(); }
    void EndWrite() override { FLock.unlock(); }
    void SetBlockInfo(void*, std::string_view) override {}
    void RegisterExpectedLeak(void*) override {}
    void ReleaseMemoryMap() override {}
    bool IsMainThread() override { return std::this_thread::get_id() == gMainThread; }
    bool NeedsMainThreadSync() override { return false; }
    bool InitializeCOM() override { return false; }
    void UninitializeCOM() override {}
    std::vector<std::uintptr_t> PauseThreads(TEmberExceptionInfo&) override { return {}; }
    void ResumeThreads(const std::vector<std::uintptr_t>&) override {}
    bool PanicMode() override { return IsPanicMode(); }
    void TerminateProcess(std::uint32_t code) override { std::_Exit(static_cast<int>(code)); }
    std::unique_ptr<IDialogWorker> StartThread(std::function<void()> body) override {
        return std::make_unique<TStdDialogWorker>(std::move(body));
    }
    void Synchronize(const std::function<void()>& call) override { call(); }
    void ProcessMessagesHook() override {}
    // No box can be shown: the answer of a box that failed.
    std::int32_t SystemMessageBox(std::u16string_view, std::u16string_view, std::uint32_t, std::uintptr_t) override {
        return 0;
    }
    std::uint32_t LastError() override { return 0; }
    std::u16string ErrorText(std::uint32_t) override { return {}; }

private:
    std::shared_mutex FLock;
};

}  // namespace

IDialogChainSystem& DefaultDialogChainSystem() noexcept {
    static TStdDialogChainSystem system;
    return system;
}

}  // namespace tolvane::errorreport
