// Call-frame rules read from sections built record by record, in order and
// from the section's index: the rows of a routine's prologue and epilogue, a
// frame pointer, a realigned stack, a remembered state, both pointer forms,
// descriptions out of order or overlapping, and data that is cut, damaged or
// uses a form the reader leaves out, which gives no rule and never reads
// outside the section (the native build runs this under ASan).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "EFrameRules.h"

namespace tolvane::errorreport {
namespace {

constexpr std::uint32_t kRva = 0x3000;
constexpr std::uint64_t kBase = 0x10000000;  // where the image lies
constexpr std::uint64_t kRoutine = kBase + 0x1000;
constexpr std::uint8_t kPcRelSData4 = 0x1B, kAbsolute = 0x00;

using TBytes = std::vector<std::uint8_t>;

// A section: one common entry, then descriptions of routines.
class TSection {
public:
    explicit TSection(std::uint8_t encoding = kPcRelSData4, TBytes initial = {0x0C, 0x04, 0x04, 0x88, 0x01})
        : encoding_(encoding) {
        TBytes body = {0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x7C, 8, 1, encoding};
        body.insert(body.end(), initial.begin(), initial.end());
        Record(body);
    }
    // A description of [Begin, Begin + Size) with Instructions.
    TSection& Routine(std::uint64_t begin, std::uint32_t size, const TBytes& instructions) {
        TBytes body = Le32(std::uint32_t(Bytes.size() + 4));  // back to the common entry at 0
        const std::uint64_t field = kBase + kRva + Bytes.size() + 8;
        const TBytes start = Le32(std::uint32_t(encoding_ == kAbsolute ? begin : begin - field));
        body.insert(body.end(), start.begin(), start.end());
        const TBytes range = Le32(size);
        body.insert(body.end(), range.begin(), range.end());
        body.push_back(0);  // no augmentation data
        body.insert(body.end(), instructions.begin(), instructions.end());
        Record(body);
        return *this;
    }
    TFrameSection View() const { return {{Bytes.data(), Bytes.size()}, kRva, kBase, 0x10000, 4}; }

    TBytes Bytes;

private:
    static TBytes Le32(std::uint32_t v) {
        return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    }
    void Record(TBytes body) {
        while (body.size() % 4) body.push_back(0);  // DW_CFA_nop
        const TBytes length = Le32(std::uint32_t(body.size()));
        Bytes.insert(Bytes.end(), length.begin(), length.end());
        Bytes.insert(Bytes.end(), body.begin(), body.end());
    }
    std::uint8_t encoding_;
};

// A register's place as objdump's frames-interp writes it: "u" unchanged,
// "c-8" at the CFA minus 8, "r1" in ecx, "b5+0" at ebp + 0, "x" lost.
std::string Place(const TRegisterRule32& r) {
    switch (r.Place) {
        case TRegisterPlace::Same: return "u";
        case TRegisterPlace::Undefined: return "x";
        case TRegisterPlace::AtCfa: return "c" + std::string(r.Offset >= 0 ? "+" : "") + std::to_string(r.Offset);
        case TRegisterPlace::InRegister: return "r" + std::to_string(r.Register);
        case TRegisterPlace::AtRegister: return "b" + std::to_string(r.Register) + "+" + std::to_string(r.Offset);
    }
    return "?";
}
// The rule in one line: CFA, then ebx ebp esi edi ra.
std::string Describe(const TFrameRule32& rule) {
    std::string s = (rule.CfaDeref ? "*r" : "r") + std::to_string(rule.CfaRegister) + "+" + std::to_string(rule.CfaOffset);
    for (const int reg : {int(kDwarfEbx), int(kDwarfEbp), int(kDwarfEsi), int(kDwarfEdi), int(rule.ReturnRegister)}) s += " " + Place(rule.Registers[reg]);
    return s;
}
// The two ways to a rule: reading the section in order, and its index.
enum class TReading { InOrder, Indexed };
constexpr TReading kReadings[] = {TReading::InOrder, TReading::Indexed};
const char* Name(TReading reading) { return reading == TReading::InOrder ? "in order" : "indexed"; }

std::vector<TFrameIndexEntry32> IndexOf(const TFrameSection& view) {
    std::vector<TFrameIndexEntry32> index(CountFrameDescriptions32(view));
    index.resize(IndexFrameDescriptions32(view, index));
    return index;
}
std::string RuleIn(const TFrameSection& view, std::uint64_t address, TReading reading) {
    TFrameRule32 rule;
    const bool found = reading == TReading::InOrder ? FindFrameRule32(view, address, rule)
                                                    : FindIndexedFrameRule32(view, IndexOf(view), address, rule);
    return found ? Describe(rule) : "none";
}
std::string RuleAt(const TSection& section, std::uint64_t address, TReading reading = TReading::InOrder) {
    return RuleIn(section.View(), address, reading);
}

// A routine as GCC lays out one with a frame pointer, saved registers and a
// remembered state around an early exit:
//   +0 push ebp; +1 mov ebp, esp; +3 push esi; +4 push ebx; +5 body
//   +10 (early exit) pop ebx; +11 pop esi; +12 pop ebp; +13 ret
//   +14 the body again, as at +10 before the exit
const TBytes kFramedRoutine = {
    0x41, 0x0E, 0x08, 0x85, 0x02,  // +1: cfa esp+8; ebp at c-8
    0x42, 0x0D, 0x05,              // +3: cfa ebp+8
    0x41, 0x86, 0x03,              // +4: esi at c-12
    0x41, 0x83, 0x04,              // +5: ebx at c-16
    0x45, 0x0A,                    // +10: remember
    0xC3,                          // ebx restored
    0x41, 0xC6,                    // +11: esi restored
    0x41, 0xC5, 0x0C, 0x04, 0x04,  // +12: ebp restored, cfa esp+4
    0x42, 0x0B,                    // +14: back to the state remembered at +10
};

// A routine that realigns its stack: the caller's stack pointer is kept in
// ecx, then read back from the frame:
//   +0 lea ecx, [esp+4]; +4 and esp, -16; +7 push [ecx-4]; +10 push ebp;
//   +11 mov ebp, esp; +13 push ecx
const TBytes kRealignedRoutine = {
    0x44, 0x0C, 0x01, 0x00,                          // +4: cfa ecx+0
    0x47, 0x10, 0x05, 0x02, 0x75, 0x00,              // +11: ebp at [ebp+0]
    0x42, 0x0F, 0x03, 0x75, 0x7C, 0x06,              // +13: cfa [ebp-4]
};

struct TCase {
    const char* Name;
    const TBytes* Instructions;
    std::uint32_t Offset;  // into the routine
    const char* Rule;
};

const TCase kCases[] = {
    {"the first instruction: the common entry's rule", &kFramedRoutine, 0, "r4+4 u u u u c-4"},
    {"push ebp done", &kFramedRoutine, 1, "r4+8 u c-8 u u c-4"},
    {"the frame pointer set: the CFA follows ebp", &kFramedRoutine, 3, "r5+8 u c-8 u u c-4"},
    {"the saved registers", &kFramedRoutine, 5, "r5+8 c-16 c-8 c-12 u c-4"},
    {"the last byte of a row keeps it", &kFramedRoutine, 9, "r5+8 c-16 c-8 c-12 u c-4"},
    {"the epilogue restores each register", &kFramedRoutine, 11, "r5+8 u c-8 u u c-4"},
    {"at the RET", &kFramedRoutine, 13, "r4+4 u u u u c-4"},
    {"after the early exit: the remembered state", &kFramedRoutine, 14, "r5+8 c-16 c-8 c-12 u c-4"},
    {"the rule of the routine's last byte", &kFramedRoutine, 0x3F, "r5+8 c-16 c-8 c-12 u c-4"},
    {"a realigned stack: the CFA in ecx", &kRealignedRoutine, 4, "r1+0 u u u u c-4"},
    {"a realigned stack: ebp saved at its own address", &kRealignedRoutine, 11, "r1+0 u b5+0 u u c-4"},
    {"a realigned stack: the CFA read from the frame", &kRealignedRoutine, 13, "*r5+-4 u b5+0 u u c-4"},
};

TEST(FrameRules32, GiveEachRowOfARoutine) {
    for (const TReading reading : kReadings) {
        for (const std::uint8_t encoding : {kPcRelSData4, kAbsolute}) {
            for (const TCase& c : kCases) {
                TSection section(encoding);
                section.Routine(kRoutine - 0x100, 0x100, {0x41, 0x0E, 0x10})  // the routine before
                    .Routine(kRoutine, 0x40, *c.Instructions);
                EXPECT_EQ(RuleAt(section, kRoutine + c.Offset, reading), c.Rule)
                    << c.Name << ", encoding " << int(encoding) << ", " << Name(reading);
            }
        }
    }
}

TEST(FrameRules32, NoRuleOutsideEveryRoutine) {
    TSection section;
    section.Routine(kRoutine, 0x40, kFramedRoutine).Routine(kRoutine + 0x80, 0x10, {});
    for (const TReading reading : kReadings) {
        for (const std::uint64_t address : {kRoutine - 1, kRoutine + 0x40, kRoutine + 0x7F, kRoutine + 0x90,
                                            std::uint64_t(0), kBase - 1, kBase + 0x10000})
            EXPECT_EQ(RuleAt(section, address, reading), "none") << std::hex << address << ", " << Name(reading);
        EXPECT_EQ(RuleAt(section, kRoutine + 0x8F, reading), "r4+4 u u u u c-4") << Name(reading);
    }
}

// The index of sections whose descriptions are out of order, overlap, lie
// partly outside the image or are damaged: the rule of each address is the
// one of the first description in the section that covers it.
TEST(FrameRules32, IndexFindsTheFirstDescriptionThatCovers) {
    const TBytes cfa8 = {0x0E, 0x08}, cfa12 = {0x0E, 0x0C}, cfa16 = {0x0E, 0x10};
    const std::string rule8 = "r4+8 u u u u c-4", rule12 = "r4+12 u u u u c-4", rule16 = "r4+16 u u u u c-4";
    struct TProbe {
        std::uint64_t Address;
        std::string Rule;
    };
    const auto damageRecordAt = [](std::size_t at, std::size_t field, std::uint32_t value) {
        return [=](TBytes& bytes) { std::memcpy(bytes.data() + at + field, &value, 4); };
    };
    const struct {
        const char* Name;
        std::function<void(TSection&)> Build;
        std::function<void(TBytes&)> Damage;
        std::vector<TProbe> Probes;
        bool SameInOrder;  // reading in order gives the same answers
    } cases[] = {
        {"descriptions in falling order",
         [&](TSection& s) { s.Routine(kRoutine + 0x200, 0x10, cfa16).Routine(kRoutine + 0x100, 0x10, cfa12).Routine(kRoutine, 0x10, cfa8); },
         nullptr,
         {{kRoutine, rule8}, {kRoutine + 0xF, rule8}, {kRoutine + 0x10, "none"}, {kRoutine + 0x100, rule12},
          {kRoutine + 0x20F, rule16}, {kRoutine + 0x210, "none"}},
         true},
        {"a long description holding a later short one: the long one was first",
         [&](TSection& s) { s.Routine(kRoutine, 0x100, cfa8).Routine(kRoutine + 0x40, 0x10, cfa12).Routine(kRoutine + 0x200, 0x10, cfa16); },
         nullptr,
         {{kRoutine + 0x3F, rule8}, {kRoutine + 0x40, rule8}, {kRoutine + 0x4F, rule8}, {kRoutine + 0xFF, rule8},
          {kRoutine + 0x100, "none"}, {kRoutine + 0x200, rule16}},
         true},
        {"a short description inside a later long one: each where it was first",
         [&](TSection& s) { s.Routine(kRoutine + 0x40, 0x10, cfa12).Routine(kRoutine, 0x100, cfa8); },
         nullptr,
         {{kRoutine + 0x3F, rule8}, {kRoutine + 0x40, rule12}, {kRoutine + 0x4F, rule12}, {kRoutine + 0x50, rule8}},
         true},
        {"a description that starts below the image",
         [&](TSection& s) { s.Routine(kBase - 0x10, 0x20, cfa8).Routine(kRoutine, 0x10, cfa12); },
         nullptr,
         {{kBase - 1, "none"}, {kBase, rule8}, {kBase + 0xF, rule8}, {kBase + 0x10, "none"}, {kRoutine, rule12}},
         false},
        {"a description that runs past the image's end",
         [&](TSection& s) { s.Routine(kBase + 0xFFF0, 0x100, cfa8); },
         nullptr,
         {{kBase + 0xFFEF, "none"}, {kBase + 0xFFFF, rule8}, {kBase + 0x10000, "none"}},
         false},
        {"empty descriptions give nothing",
         [&](TSection& s) { s.Routine(kRoutine, 0, cfa8).Routine(kRoutine, 0x10, cfa12); },
         nullptr,
         {{kRoutine, rule12}},
         true},
        // The second record (a description at 0x18) points back past the section's start.
        {"a damaged description before the one that covers",
         [&](TSection& s) { s.Routine(kRoutine + 0x100, 0x10, cfa8).Routine(kRoutine, 0x10, cfa12); },
         damageRecordAt(0x18, 4, 0x1000),
         {{kRoutine + 0x100, "none"}, {kRoutine, rule12}},
         false},
        // A length that runs past the end: the records from there on are out of reach.
        {"a damaged length",
         [&](TSection& s) { s.Routine(kRoutine + 0x100, 0x10, cfa8).Routine(kRoutine, 0x10, cfa12); },
         damageRecordAt(0x18 + 0x14, 0, 0x1000),
         {{kRoutine + 0x100, rule8}, {kRoutine, "none"}},
         true},
    };
    for (const auto& c : cases) {
        TSection section;
        c.Build(section);
        TBytes bytes = section.Bytes;
        if (c.Damage) c.Damage(bytes);
        const TFrameSection view{{bytes.data(), bytes.size()}, kRva, kBase, 0x10000, 4};
        for (const TProbe& p : c.Probes) {
            EXPECT_EQ(RuleIn(view, p.Address, TReading::Indexed), p.Rule) << c.Name << " at " << std::hex << p.Address;
            if (c.SameInOrder) {
                EXPECT_EQ(RuleIn(view, p.Address, TReading::InOrder), p.Rule)
                    << c.Name << " in order at " << std::hex << p.Address;
            }
        }
    }
}

// An index given fewer entries than the section's descriptions keeps what
// fits, in order, and finds nothing of the rest.
TEST(FrameRules32, IndexWithTooFewEntriesKeepsWhatFits) {
    TSection section;
    section.Routine(kRoutine + 0x200, 0x10, {0x0E, 0x10}).Routine(kRoutine, 0x10, {0x0E, 0x08}).Routine(kRoutine + 0x100, 0x10, {});
    ASSERT_EQ(CountFrameDescriptions32(section.View()), 3u);
    std::vector<TFrameIndexEntry32> index(2);
    ASSERT_EQ(IndexFrameDescriptions32(section.View(), index), 2u);
    EXPECT_EQ(index[0].Begin, 0x1000u);
    EXPECT_EQ(index[1].Begin, 0x1200u);
    TFrameRule32 rule;
    EXPECT_TRUE(FindIndexedFrameRule32(section.View(), index, kRoutine + 0x200, rule));
    EXPECT_FALSE(FindIndexedFrameRule32(section.View(), index, kRoutine + 0x100, rule));
}

// Forms the reader leaves out give no rule; so does damage anywhere.
TEST(FrameRules32, RefuseWhatTheyCannotRead) {
    const struct {
        const char* Name;
        TBytes Instructions;
    } refused[] = {
        {"a location set explicitly", {0x01, 0, 0, 0, 0}},
        {"a value rule", {0x14, 0x05, 0x00}},
        {"a CFA expression beyond register + offset", {0x0F, 0x03, 0x75, 0x00, 0x1F}},
        {"a CFA in the return address's column", {0x0C, 0x08, 0x04}},
        {"a state restored that was never remembered", {0x0B}},
        {"more remembered states than the reader keeps", TBytes(9, 0x0A)},
        {"an instruction cut short by the record's end", {0x0C, 0x04, 0x84}},
        {"an unknown instruction", {0x3F}},
    };
    for (const TReading reading : kReadings) {
        for (const auto& c : refused) {
            TSection section;
            section.Routine(kRoutine, 0x40, c.Instructions);
            EXPECT_EQ(RuleAt(section, kRoutine + 0x20, reading), "none") << c.Name << ", " << Name(reading);
        }
        TSection noCfa(kPcRelSData4, {});
        noCfa.Routine(kRoutine, 0x40, {});
        EXPECT_EQ(RuleAt(noCfa, kRoutine, reading), "none") << "no CFA rule at all, " << Name(reading);
    }
}

// Every cut of the section and every value of every byte: the reader reads
// only inside the section (a copy of exactly its size, so ASan sees a read
// past it) and either refuses or gives a rule.
TEST(FrameRules32, DamagedSectionsAreReadInsideTheirBounds) {
    TSection section;
    section.Routine(kRoutine, 0x40, kFramedRoutine).Routine(kRoutine + 0x40, 0x40, kRealignedRoutine);
    const TBytes& whole = section.Bytes;
    int rules = 0;
    const auto probe = [&](const TBytes& bytes) {
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size() + 1]);
        if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
        const TFrameSection view{{exact.get(), bytes.size()}, kRva, kBase, 0x10000, 4};
        // The index in an array of exactly the size asked for.
        const std::size_t count = CountFrameDescriptions32(view);
        const std::unique_ptr<TFrameIndexEntry32[]> index(new TFrameIndexEntry32[count]);
        const std::span<const TFrameIndexEntry32> indexed(index.get(), IndexFrameDescriptions32(view, {index.get(), count}));
        for (const std::uint64_t address : {kRoutine + 5, kRoutine + 14, kRoutine + 0x4D}) {
            TFrameRule32 rule, fromIndex;
            const bool inOrder = FindFrameRule32(view, address, rule);
            const bool found = FindIndexedFrameRule32(view, indexed, address, fromIndex);
            if (inOrder) {
                ++rules;
                EXPECT_LT(rule.CfaRegister, kDwarfEip);
                EXPECT_LT(rule.ReturnRegister, kDwarfRegisters32);
                EXPECT_TRUE(found && Describe(fromIndex) == Describe(rule)) << std::hex << address;
            }
            if (found) {
                EXPECT_LT(fromIndex.CfaRegister, kDwarfEip);
                EXPECT_LT(fromIndex.ReturnRegister, kDwarfRegisters32);
            }
        }
    };
    for (std::size_t size = 0; size <= whole.size(); ++size) probe(TBytes(whole.begin(), whole.begin() + std::ptrdiff_t(size)));
    for (std::size_t i = 0; i < whole.size(); ++i) {
        for (int value = 0; value < 256; ++value) {
            TBytes damaged = whole;
            damaged[i] = std::uint8_t(value);
            probe(damaged);
        }
    }
    EXPECT_GT(rules, 0);  // the probe reached the rules, not only refusals
}

// Pages of the heap for the kept rules, each tracked: freed twice or never
// given is a failure; what is left is freed with the pages (the kept rules
// never give back their slots). With a limit, allocations beyond it fail.
class TTestPages final : public TFrameRulePages {
public:
    explicit TTestPages(std::size_t limit = SIZE_MAX) : limit_(limit) {}
    ~TTestPages() {
        for (void* pages : live_) ::operator delete(pages);
    }
    void* Allocate(std::size_t size) noexcept override {
        const std::lock_guard lock(mutex_);
        if (given_ == limit_) return nullptr;
        ++given_;
        void* pages = ::operator new(size, std::nothrow);
        if (pages) std::memset(pages, 0, size);
        live_.insert(pages);
        return pages;
    }
    void Free(void* pages) noexcept override {
        const std::lock_guard lock(mutex_);
        const bool given = live_.erase(pages) == 1;
        EXPECT_TRUE(given) << "pages freed that are not given";
        if (given) ::operator delete(pages);
    }
    bool Live(const void* pages) {
        const std::lock_guard lock(mutex_);
        return live_.count(const_cast<void*>(pages)) == 1;
    }
    std::size_t LiveCount() {
        const std::lock_guard lock(mutex_);
        return live_.size();
    }

private:
    std::mutex mutex_;
    std::set<void*> live_;
    std::size_t given_ = 0, limit_;
};

// A record of the image at Base with a copy of the section.
TKeptFrameRules32::TModule* Made(TKeptFrameRules32& kept, const TSection& section, std::uintptr_t base,
                                 const TImageIdentity32& identity) {
    TKeptFrameRules32::TModule* module = kept.Make(base, identity, kRva, std::uint32_t(section.Bytes.size()));
    if (module) std::memcpy(module->Bytes(), section.Bytes.data(), section.Bytes.size());
    return module;
}
std::string KeptRule(TKeptFrameRules32::TModule* module, std::uint64_t address) {
    TFrameRule32 rule;
    return module && module->RuleAt(address, rule) ? Describe(rule) : "none";
}

const TImageIdentity32 kImage{0x80, 0x5F000000, 0x10000, 0}, kOtherImage{0x80, 0x5F000001, 0x10000, 0};

TEST(KeptFrameRules32, GiveTheRulesOfTheirImageOnly) {
    TTestPages pages;
    TKeptFrameRules32 kept(pages);
    TSection section;
    section.Routine(kRoutine, 0x40, kFramedRoutine);
    const TKeptFrameRules32::TReading reading(kept);
    TKeptFrameRules32::TModule* module = kept.Keep(Made(kept, section, kBase, kImage));
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(kept.Find(kBase, kImage), module);
    EXPECT_EQ(KeptRule(module, kRoutine + 5), "r5+8 c-16 c-8 c-12 u c-4");
    EXPECT_EQ(KeptRule(module, kRoutine + 0x40), "none");
    EXPECT_EQ(kept.Find(kBase + 0x100000, kImage), nullptr) << "another base";

    // The same image kept twice: the first record stays, the second is freed.
    const std::size_t live = pages.LiveCount();
    EXPECT_EQ(kept.Keep(Made(kept, section, kBase, kImage)), module);
    EXPECT_EQ(pages.LiveCount(), live);

    // A module without section: a record without rules.
    TKeptFrameRules32::TModule* bare = kept.Keep(kept.Make(kBase + 0x100000, kImage, 0, 0));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(KeptRule(bare, kBase + 0x101000), "none");
    EXPECT_EQ(kept.Find(kBase + 0x100000, kImage), bare);
}

// Another image at a base, or the loader's notice, drops the record; it is
// freed only when no thread reads any more, and a reader that found it
// before reads it whole.
TEST(KeptFrameRules32, ARecordDroppedIsFreedWhenNoThreadReads) {
    TSection section;
    section.Routine(kRoutine, 0x40, kFramedRoutine);
    const struct {
        const char* Name;
        std::function<void(TKeptFrameRules32&)> Drop;
    } drops[] = {
        {"another image at the base", [](TKeptFrameRules32& kept) { EXPECT_EQ(kept.Find(kBase, kOtherImage), nullptr); }},
        {"the loader's notice", [](TKeptFrameRules32& kept) { kept.Forget(kBase); }},
    };
    for (const auto& drop : drops) {
        TTestPages pages;
        TKeptFrameRules32 kept(pages);
        TKeptFrameRules32::TModule* module = nullptr;
        {
            const TKeptFrameRules32::TReading reader(kept);
            module = kept.Keep(Made(kept, section, kBase, kImage));
            ASSERT_NE(module, nullptr);
            {
                const TKeptFrameRules32::TReading dropper(kept);
                drop.Drop(kept);
            }
            EXPECT_EQ(kept.Find(kBase, kImage), nullptr) << drop.Name;
            EXPECT_TRUE(pages.Live(module)) << drop.Name << ": freed while read";
            EXPECT_EQ(KeptRule(module, kRoutine + 5), "r5+8 c-16 c-8 c-12 u c-4") << drop.Name;
        }
        EXPECT_FALSE(pages.Live(module)) << drop.Name << ": kept after the last reading";
    }
}

TEST(KeptFrameRules32, HoldAnyNumberOfModules) {
    TTestPages pages;
    TKeptFrameRules32 kept(pages);
    TSection section;
    section.Routine(kRoutine, 0x40, kFramedRoutine);
    constexpr std::uintptr_t kModules = 300, kStride = 0x100000;
    const TKeptFrameRules32::TReading reading(kept);
    for (std::uintptr_t i = 0; i < kModules; ++i)
        ASSERT_NE(kept.Keep(Made(kept, section, kBase + i * kStride, kImage)), nullptr) << i;
    for (std::uintptr_t i = 0; i < kModules; ++i)
        EXPECT_EQ(KeptRule(kept.Find(kBase + i * kStride, kImage), kRoutine + i * kStride + 1), "r4+8 u c-8 u u c-4") << i;
}

// Pages refused at each step (the record, its index, slots beyond the
// built-in 63): no record, and the pages of the record refused are given back.
TEST(KeptFrameRules32, NoPagesNoRecord) {
    TSection section;
    section.Routine(kRoutine, 0x40, kFramedRoutine);
    const struct {
        std::size_t Records;  // kept before, two pages each
        std::size_t Limit;
        bool Made, Kept;
    } cases[] = {
        {0, 0, false, false}, {0, 1, true, false}, {0, 2, true, true}, {63, 128, true, false}, {63, 129, true, true},
    };
    for (const auto& c : cases) {
        TTestPages pages(c.Limit);
        TKeptFrameRules32 kept(pages);
        const TKeptFrameRules32::TReading reading(kept);
        for (std::size_t i = 0; i < c.Records; ++i)
            ASSERT_NE(kept.Keep(Made(kept, section, kBase + (i + 1) * 0x100000, kImage)), nullptr);
        TKeptFrameRules32::TModule* module = Made(kept, section, kBase, kImage);
        EXPECT_EQ(module != nullptr, c.Made) << c.Records << " records, limit " << c.Limit;
        if (module == nullptr) continue;
        EXPECT_EQ(kept.Keep(module) != nullptr, c.Kept) << c.Records << " records, limit " << c.Limit;
        EXPECT_EQ(kept.Find(kBase, kImage) != nullptr, c.Kept);
        EXPECT_EQ(pages.LiveCount(), 2 * c.Records + (c.Kept ? 2 + (c.Records == 63) : 0))
            << c.Records << " records, limit " << c.Limit;
    }
}

// Threads that find, make and keep records while another drops them: each
// answer is the routine's rule, and no record is read after it was freed
// (the native build runs this under ASan; the pages are really freed).
TEST(KeptFrameRules32, ThreadsReadWhileRecordsAreDropped) {
    TTestPages pages;
    TKeptFrameRules32 kept(pages);
    TSection section;
    section.Routine(kRoutine, 0x40, kFramedRoutine);
    constexpr int kReaders = 4, kRounds = 3000, kBases = 6;
    constexpr std::uintptr_t kStride = 0x100000;
    std::atomic<int> wrong{0}, running{kReaders};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::uintptr_t offset = std::uintptr_t((i + t) % kBases) * kStride;
                const TKeptFrameRules32::TReading reading(kept);
                TKeptFrameRules32::TModule* module = kept.Find(kBase + offset, kImage);
                if (module == nullptr) module = kept.Keep(Made(kept, section, kBase + offset, kImage));
                if (KeptRule(module, kRoutine + offset + 5) != "r5+8 c-16 c-8 c-12 u c-4") ++wrong;
            }
            --running;
        });
    }
    for (int i = 0; running.load() > 0; ++i) kept.Forget(kBase + std::uintptr_t(i % kBases) * kStride);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int i = 0; i < kBases; ++i) kept.Forget(kBase + std::uintptr_t(i) * kStride);
    // Only the slots beyond the built-in ones stay (none for six bases).
    EXPECT_EQ(pages.LiveCount(), 0u);
}

}  // namespace
}  // namespace tolvane::errorreport
