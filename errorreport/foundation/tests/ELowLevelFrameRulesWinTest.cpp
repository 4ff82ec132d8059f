// The loaded modules' call-frame rules in a real 32-bit process: a library's
// rules while it is loaded, none for its addresses once it is unloaded (also
// in a walk of a stack record saved while its frame was on the stack), its
// rules again when it is loaded anew, another image at its base told from it
// without the loader's notices, and a thread that loads and unloads it while
// another asks for its rules.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "ELowLevelFrameRules.h"
#include "ELowLevelProbes.h"
#include "EStackTracingWalk.h"

namespace tolvane::errorreport {
namespace {

using TProbeCall = int (*)(int (*)(void*), void*);

// A stack record saved inside the library's call: the registers of the
// callback, its return address into the library and the stack's bytes.
struct TSavedStack {
    std::uintptr_t Return = 0;
    CONTEXT Context{};
    std::uintptr_t Top = 0;
    std::vector<std::uint8_t> Bytes;
};

__attribute__((noinline)) int SaveStack(void* data) {
    auto& saved = *static_cast<TSavedStack*>(data);
    saved.Return = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    RtlCaptureContext(&saved.Context);
    saved.Top = reinterpret_cast<std::uintptr_t>(reinterpret_cast<NT_TIB*>(NtCurrentTeb())->StackBase);
    const auto* low = reinterpret_cast<const std::uint8_t*>(saved.Context.Esp);
    saved.Bytes.assign(low, low + (saved.Top - saved.Context.Esp));
    return 2;
}

// The library loaded, and gone with its owner.
class TProbeLibrary {
public:
    explicit TProbeLibrary(const wchar_t* name = L"frame_rules_probe.dll") : module_(LoadLibraryW(name)) {}
    ~TProbeLibrary() { Unload(); }
    TProbeLibrary(const TProbeLibrary&) = delete;
    TProbeLibrary& operator=(const TProbeLibrary&) = delete;
    bool Loaded() const { return module_ != nullptr; }
    std::uintptr_t Base() const { return reinterpret_cast<std::uintptr_t>(module_); }
    // The library's call with SaveStack: 2 * 3 + 1.
    int Call(TSavedStack& saved) const {
        const auto call = reinterpret_cast<TProbeCall>(
            reinterpret_cast<void*>(GetProcAddress(module_, "FrameRulesProbeCall")));
        return call ? call(&SaveStack, &saved) : 0;
    }
    void Unload() {
        if (module_) FreeLibrary(module_);
        module_ = nullptr;
    }

private:
    HMODULE module_;
};

// The saved stack where it was saved; the process's memory elsewhere.
class TSavedStackReader final : public TMemoryReader {
public:
    explicit TSavedStackReader(const TSavedStack& saved) : TMemoryReader(4), saved_(saved) {}
    bool Read(std::uintptr_t address, void* out, std::size_t size) const noexcept override {
        if (!Holds(address, size)) return process_.Read(address, out, size);
        std::memcpy(out, saved_.Bytes.data() + (address - saved_.Context.Esp), size);
        return true;
    }
    bool IsReadable(std::uintptr_t address, std::size_t size) const noexcept override {
        return Holds(address, size) || process_.IsReadable(address, size);
    }
    bool IsExecutable(std::uintptr_t address, std::size_t size) const noexcept override {
        return !Holds(address, size) && process_.IsExecutable(address, size);
    }

private:
    bool Holds(std::uintptr_t address, std::size_t size) const noexcept {
        return address >= saved_.Context.Esp && address - saved_.Context.Esp <= saved_.Bytes.size() &&
               size <= saved_.Bytes.size() - (address - saved_.Context.Esp);
    }
    const TSavedStack& saved_;
    TProcessMemoryReader process_;
};

// The rules a walk asked for, with the answers.
class TRecordingRules final : public TFrameRules32 {
public:
    explicit TRecordingRules(const TFrameRules32& rules) : rules_(rules) {}
    bool RuleAt(std::uintptr_t address, TFrameRule32& rule) const noexcept override {
        const bool found = rules_.RuleAt(address, rule);
        Asked.emplace_back(address, found);
        return found;
    }
    mutable std::vector<std::pair<std::uintptr_t, bool>> Asked;

private:
    const TFrameRules32& rules_;
};

// The walk of the saved record, by the loaded modules' rules: the rules asked for.
std::vector<std::pair<std::uintptr_t, bool>> WalkSaved(const TSavedStack& saved, std::size_t& frames) {
    const TSavedStackReader memory(saved);
    const TMappedProcessSpace space;
    const TLoadedFrameRules32 loaded(memory, space);
    const TRecordingRules rules(loaded);
    frames = 0;
    const auto collect = [](std::uintptr_t, std::uintptr_t, void* data, bool) {
        ++*static_cast<std::size_t*>(data);
        return true;
    };
    WalkStack32(memory, &space, {saved.Context.Eip, saved.Context.Esp, saved.Context.Ebp}, saved.Top, collect,
                &frames, &rules);
    return rules.Asked;
}

// The rule just after the library's call: its frame pointer set, the
// caller's ebp below the return address.
bool IsRuleAfterTheCall(const TFrameRule32& rule) {
    const TRegisterRule32& ebp = rule.Registers[kDwarfEbp];
    const TRegisterRule32& ra = rule.Registers[rule.ReturnRegister];
    return rule.CfaRegister == kDwarfEbp && rule.CfaOffset == 8 && !rule.CfaDeref &&
           ebp.Place == TRegisterPlace::AtCfa && ebp.Offset == -8 && ra.Place == TRegisterPlace::AtCfa &&
           ra.Offset == -4;
}

bool RuleOf(std::uintptr_t address, TFrameRule32& rule) {
    const TProcessMemoryReader memory;
    const TMappedProcessSpace space;
    return TLoadedFrameRules32(memory, space).RuleAt(address, rule);
}

TEST(LoadedFrameRules32, GoWithTheirLibrary) {
    TProbeLibrary library;
    ASSERT_TRUE(library.Loaded());
    TSavedStack saved;
    ASSERT_EQ(library.Call(saved), 7);
    const std::uintptr_t base = library.Base();
    ASSERT_GT(saved.Return, base);
    TFrameRule32 rule;
    ASSERT_TRUE(RuleOf(saved.Return, rule));
    EXPECT_TRUE(IsRuleAfterTheCall(rule));

    // The walk of the saved record reaches the library's frame by its rule.
    std::size_t frames = 0;
    const auto loadedAsked = WalkSaved(saved, frames);
    EXPECT_GT(frames, 1u);
    EXPECT_NE(std::find(loadedAsked.begin(), loadedAsked.end(), std::pair(saved.Return, true)), loadedAsked.end());

    // Unloaded: no rule for its addresses, in a walk of the same record too.
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const std::uintptr_t imageEnd =
        base + reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew)->OptionalHeader.SizeOfImage;
    library.Unload();
    EXPECT_FALSE(RuleOf(saved.Return, rule));
    const auto unloadedAsked = WalkSaved(saved, frames);
    EXPECT_GT(frames, 0u);
    for (const auto& [address, found] : unloadedAsked)
        EXPECT_FALSE(address >= base && address < imageEnd && found) << std::hex << address;

    // Loaded anew (where it lands): its rules again.
    TProbeLibrary again;
    ASSERT_TRUE(again.Loaded());
    TSavedStack second;
    ASSERT_EQ(again.Call(second), 7);
    ASSERT_TRUE(RuleOf(second.Return, rule));
    EXPECT_TRUE(IsRuleAfterTheCall(rule));
    EXPECT_EQ(second.Return - again.Base(), saved.Return - base);
}

// Without the loader's notices (a process where they could not be had), a
// library without call-frame section loaded where one with it was gets no
// rules of the one before.
TEST(LoadedFrameRules32, AnotherImageAtTheSameBaseIsToldApart) {
    struct TNoNotices {
        TNoNotices() { StopWatchingModuleLoading(); }
        ~TNoNotices() { WatchModuleLoading(); }
    } noNotices;
    std::uintptr_t base = 0;
    TFrameRule32 rule;
    {
        TProbeLibrary library;
        ASSERT_TRUE(library.Loaded());
        TSavedStack saved;
        ASSERT_EQ(library.Call(saved), 7);
        ASSERT_TRUE(RuleOf(saved.Return, rule));
        base = library.Base();
    }
    TProbeLibrary bare(L"frame_rules_probe_bare.dll");
    ASSERT_TRUE(bare.Loaded());
    ASSERT_EQ(bare.Base(), base) << "both libraries ask for the same base";
    TSavedStack saved;
    ASSERT_EQ(bare.Call(saved), 7);
    const auto start = reinterpret_cast<std::uintptr_t>(
        reinterpret_cast<void*>(GetProcAddress(HMODULE(bare.Base()), "FrameRulesProbeCall")));
    for (std::uintptr_t address = start; address <= saved.Return; ++address)
        EXPECT_FALSE(RuleOf(address, rule)) << "+" << std::hex << address - start;
}

// One thread loads and unloads the library over and over while another asks
// for the rule of its call's return (each ask a walk's own rules object):
// every answer is none or the library's rule, and nothing faults.
TEST(LoadedFrameRules32, AskedWhileTheLibraryComesAndGoes) {
    std::uintptr_t address = 0;
    {
        TProbeLibrary library;
        ASSERT_TRUE(library.Loaded());
        TSavedStack saved;
        ASSERT_EQ(library.Call(saved), 7);
        address = saved.Return;
    }
    constexpr int kRounds = 20;
    std::atomic<bool> done{false};
    std::atomic<int> loads{0};
    std::thread churn([&] {
        for (int i = 0; i < kRounds; ++i) {
            TProbeLibrary library;
            if (library.Loaded()) loads.fetch_add(1);
        }
        done.store(true);
    });
    int wrong = 0;
    while (!done.load()) {
        TFrameRule32 rule;
        if (RuleOf(address, rule) && !IsRuleAfterTheCall(rule)) ++wrong;
    }
    churn.join();
    EXPECT_EQ(loads.load(), kRounds);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace tolvane::errorreport
