/*
 * Checks how a form of each drawing routine is picked for the processor: CPUID values decode to a
 * feature set, variants enter a registry in a fixed order, the last usable one wins, and its
 * address lands in the bound variable. The priority callbacks read two globals, gSimulated and
 * gWanted, so a test sets them before it calls Find or Rebind. No test here runs the units' start
 * steps; they must have run before a registry or GlobalPerfTimer is read. The registries outlive a
 * test, which is why the one that forces forms binds the processor's own choice again.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Raster_Bindings.h"
#include "Raster_Blend.h"
#include "Raster_BlendForms.h"
#include "Raster_Filters.h"
#include "Raster_LowLevel.h"
#include "Raster_System.h"
#include "Raster_Transforms.h"
#include "Raster_Units.h"

using namespace tolvane::raster;

namespace {

// Builds values as a processor of the given family would report them: family 6 gives the signature
// 0x600. The extended word and the flag for its leaf are separate arguments, so a case can set
// extended bits while the leaf is absent.
TCpuidValues Cpu(std::uint32_t family, std::uint32_t edx, bool ext = false, std::uint32_t extEdx = 0) {
    TCpuidValues v;
    v.Present = true;
    v.Signature = family << 8;
    v.FeatureBits = edx;
    v.HasExtended = ext;
    v.ExtendedFeatureBits = extEdx;
    return v;
}

TEST(CpuFeatures, DecisionFromCpuidValues) {
    const std::uint32_t mmx = 1u << 23, sse = 1u << 25, sse2 = 1u << 26;
    TCpuidValues none;
    EXPECT_EQ(CpuSetsFrom(none), 0);
    EXPECT_EQ(CpuSetsFrom(Cpu(4, mmx | sse | sse2)), 0) << "family 4 reports nothing";
    EXPECT_EQ(CpuSetsFrom(Cpu(6, mmx | sse | sse2)),
              CpuSet(ciMMX) | CpuSet(ciEMMX) | CpuSet(ciSSE) | CpuSet(ciSSE2));
    EXPECT_TRUE(HasCpuSetIn(Cpu(6, sse), ciEMMX)) << "SSE implies extended MMX";
    EXPECT_FALSE(HasCpuSetIn(Cpu(6, mmx), ciEMMX));
    EXPECT_TRUE(HasCpuSetIn(Cpu(6, mmx, true, 1u << 22), ciEMMX));
    EXPECT_FALSE(HasCpuSetIn(Cpu(6, mmx, false, 1u << 22), ciEMMX)) << "extended bits need the extended leaf";
    // The exact comparison also shows that the two top extended bits bring in neither ciMMX nor
    // ciEMMX when the standard word is 0.
    EXPECT_EQ(CpuSetsFrom(Cpu(5, 0, true, (1u << 31) | (1u << 30))), CpuSet(ci3DNow) | CpuSet(ci3DNowExt));
    EXPECT_EQ(CpuSet(ciMMX), 1);
    EXPECT_EQ(CpuSet(ci3DNowExt), 32);
}

#if defined(__x86_64__)
// SSE2 and MMX belong to the x86-64 baseline, so this holds on every 64-bit processor; a 32-bit
// build cannot assume it and leaves the test out.
TEST(CpuFeatures, ThisProcessorHasSse2) {
    EXPECT_TRUE(InSet(DetectedCpuSets(), ciSSE2));
    EXPECT_TRUE(InSet(DetectedCpuSets(), ciMMX));
}
#endif

TEST(PerfTimer, MeasuresFromOneStart) {
    ASSERT_NE(GlobalPerfTimer, nullptr);
    TPerfTimer t;
    t.Start();
    const std::int64_t first = t.ReadValue();
    const std::int64_t second = t.ReadValue();
    EXPECT_GE(first, 0);
    // Both readings count from the same Start, so the later one cannot be smaller; two readings
    // within one clock step may be equal.
    EXPECT_GE(second, first);
    // One reading: two could differ in their whole digits (9.999, then 10.002).
    const std::string ms = t.ReadMilliseconds();
    ASSERT_NE(ms.find('.'), std::string::npos);
    // The point and three decimals make 4 characters: in 0.012 the point is at index 1 and the
    // size is 5.
    EXPECT_EQ(ms.size() - ms.find('.'), 4u) << ms;
}

// Priority callbacks used to simulate processors and force forms.
TCPUFeatures gSimulated = 0;
// Accepts a variant when every set it needs is in gSimulated. With gSimulated 0, a variant that
// needs ciMMX leaves 1 & ~0 = 1 and is refused, while one that needs nothing passes.
int SimulatedCpu(PFunctionInfo info) { return (info->CPUFeatures & ~gSimulated) == 0 ? 0 : INVALID_PRIORITY; }
TProc gWanted = nullptr;
int OnlyWanted(PFunctionInfo info) { return info->Proc == gWanted ? 0 : INVALID_PRIORITY; }

void P1() {}
void P2() {}
void P3() {}

TEST(FunctionRegistry, PickRuleTakesLastUsableVariant) {
    TFunctionRegistry r;
    void (*var)() = nullptr;
    void (*var2)() = nullptr;
    // Two variables share ID 0, so one rebind must write both.
    r.RegisterBinding(0, &var);
    r.RegisterBinding(0, &var2);
    r.Add(0, P1);
    r.Add(0, P2, CpuSet(ciMMX));
    r.Add(0, P3);  // registered after the MMX form: wins everywhere

    gSimulated = CpuSet(ciMMX);
    r.RebindAll(SimulatedCpu);
    EXPECT_EQ(var, &P3);
    EXPECT_EQ(var2, &P3);

    TFunctionRegistry r2;
    r2.RegisterBinding(0, &var);
    r2.Add(0, P1);
    r2.Add(0, P2, CpuSet(ciSSE2));
    gSimulated = 0;
    r2.RebindAll(SimulatedCpu);
    EXPECT_EQ(var, &P1) << "unusable later variant ignored";
    gSimulated = CpuSet(ciSSE2);
    // The choice is not kept from the earlier bind: with ciSSE2 now available, the same registry
    // moves var from P1 to P2.
    r2.Rebind(0, SimulatedCpu);
    EXPECT_EQ(var, &P2);
    EXPECT_EQ(r2.FindFunction(7), nullptr) << "unknown ID";
    r2.Clear();
    EXPECT_TRUE(r2.Items().empty());
    EXPECT_TRUE(r2.Bindings().empty());
}

TEST(FunctionRegistry, RegistriesAreNamedInStartOrder) {
    std::vector<std::string> names;
    for (auto* r : RegistryListSnapshot()) names.push_back(r->Name());
    const std::vector<std::string> expected = {"Raster_LowLevel bindings", "Raster_Blend bindings",
                                               "Raster_Filters bindings", "Raster_Transforms bindings"};
    ASSERT_GE(names.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4), expected);
}

// The forms of every blend binding, in registration order, with their sets.
struct Variant {
    int id;
    TCPUFeatures set;
};

TEST(FunctionRegistry, BlendRegistrationOrder) {
    const TCPUFeatures M = CpuSet(ciMMX), E = CpuSet(ciEMMX), S = CpuSet(ciSSE2);
    // The list must be exact because the last usable entry wins: swapping two variants of one ID
    // can change what gets bound. It holds 27 portable forms, 9 more that need no extension, 19
    // for MMX, of which IDs 16 and 17 need extended MMX, then 20 for SSE2 where those are built.
    std::vector<Variant> expected;
    for (int id : {0, 1, 2, 5, 4, 3, 6, 21, 18, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 22, 23, 24, 25, 26})
        expected.push_back({id, 0});
    for (int id : {0, 7, 8, 10, 11, 13, 14, 12, 26}) expected.push_back({id, 0});
    for (int id : {0, 7, 8, 9, 10, 11, 13, 14, 12, 15, 16, 17, 19, 20, 22, 23, 24, 25, 26})
        expected.push_back({id, (id == 16 || id == 17) ? E : M});
#if defined(RASTER_HAS_SSE2_FORMS)
    for (int id : {0, 1, 7, 8, 9, 10, 11, 14, 12, 15, 13, 16, 17, 19, 20, 22, 23, 24, 25, 26})
        expected.push_back({id, S});
#endif
    // With no required set and the last place, this entry wins ID 1 on every processor, even over
    // an SSE2 form.
    expected.push_back({1, 0});

    const auto& items = BlendRegistry()->Items();
    ASSERT_EQ(items.size(), expected.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i]->FunctionID, expected[i].id) << "entry " << i;
        EXPECT_EQ(items[i]->CPUFeatures, expected[i].set) << "entry " << i;
        EXPECT_EQ(items[i]->Flags, 0);
    }
    const auto& slots = BlendRegistry()->Bindings();
    ASSERT_EQ(slots.size(), 27u);
    for (int i = 0; i < 27; ++i) EXPECT_EQ(slots[i]->FunctionID, i);
    // The portable ShiftBrightness is registered twice.
    EXPECT_EQ(items[26]->Proc, items[35]->Proc);
}

TEST(FunctionRegistry, OtherRegistriesOrder) {
    const auto& ll = LowLevelRegistry()->Items();
    ASSERT_GE(ll.size(), 3u);
    EXPECT_EQ(ll[0]->Proc, reinterpret_cast<TProc>(lowlevel_forms::FillDwords_Pas));
    EXPECT_EQ(ll[1]->Proc, reinterpret_cast<TProc>(lowlevel_forms::FillDwords_X86));
    EXPECT_EQ(ll[2]->CPUFeatures, CpuSet(ciMMX));
    const auto& f = FiltersRegistry()->Items();
    std::vector<int> ids;
    for (auto& i : f) ids.push_back(i->FunctionID);
    // The runs start at entries 0, 6, 12 and 15, so the two checks below look at the first MMX and
    // the first extended MMX form.
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 5, 3, 4, 5, 3, 4, 5}));
    EXPECT_EQ(f[12]->CPUFeatures, CpuSet(ciMMX));
    EXPECT_EQ(f[15]->CPUFeatures, CpuSet(ciEMMX));
    EXPECT_EQ(SingleDeterminant, &transforms_forms::SingleDeterminant_X87);
    EXPECT_EQ(DoubleDeterminant, &transforms_forms::DoubleDeterminant_X87);
    EXPECT_EQ(AndRowMaskTo, FiltersRegistry()->Find<TLogicalMaskLineToProc>(3));
}

TEST(FunctionRegistry, BoundBlendForms) {
    using namespace blend_forms;
    EXPECT_EQ(MergePixel, &MergePixel_X86) << "the x86 table merge is bound on every processor";
    EXPECT_EQ(MergePixelInto, &MergePixelInto_Pas);
    EXPECT_EQ(DivideColor, &DivideColor_Pas);
#if defined(__x86_64__)
    EXPECT_EQ(BlendPixel, &BlendPixel_SSE2);
    EXPECT_EQ(BlendRow, &BlendRow_SSE2);
    EXPECT_EQ(ShiftBrightness, &ShiftBrightness_SSE2);
    EXPECT_EQ(FillDwords, &lowlevel_forms::FillDwords_SSE2);
#endif
    // A processor without any extension takes the last form that needs nothing.
    gSimulated = 0;
    EXPECT_EQ(BlendRegistry()->Find<TBlendReg>(FID_BLENDPIXEL, SimulatedCpu), &BlendPixel_X86);
    EXPECT_EQ(BlendRegistry()->Find<TShiftOp>(FID_SHIFTBRIGHTNESS, SimulatedCpu), &ShiftBrightness_Pas);
    EXPECT_EQ(BlendRegistry()->Find<TColorOp>(FID_MAXCOLOR, SimulatedCpu), &MaxColor_Pas);
    EXPECT_EQ(BlendRegistry()->Find<TBlendReg>(FID_MERGEPIXEL, SimulatedCpu), &MergePixel_X86);
    gSimulated = CpuSet(ciMMX);
    EXPECT_EQ(BlendRegistry()->Find<TColorOp>(FID_MAXCOLOR, SimulatedCpu), &MaxColor_Pas) << "needs extended MMX";
    EXPECT_EQ(BlendRegistry()->Find<TBlendReg>(FID_BLENDPIXEL, SimulatedCpu), &BlendPixel_MMX);
    EXPECT_EQ(LowLevelRegistry()->Find<TFillDwordsProc>(FID_FILLDWORDS, SimulatedCpu), &lowlevel_forms::FillDwords_MMX);
}

// Every registered form of every binding can be bound through the pick rule
// and reached through the binding's variable; the processor's choice comes back.
TEST(FunctionRegistry, ForcingEachFormThroughThePickRule) {
    auto read = [](const TBindingSlot& slot) {
        TProc p;
        // The slot holds the address of a variable whose function type differs from TProc, so its
        // bytes are copied rather than read through a pointer of the wrong type.
        std::memcpy(&p, slot.BindVariable, sizeof p);
        return p;
    };
    for (TFunctionRegistry* r : RegistryListSnapshot()) {
        for (const auto& item : r->Items()) {
            gWanted = item->Proc;
            r->Rebind(item->FunctionID, OnlyWanted);
            for (const auto& slot : r->Bindings()) {
                if (slot->FunctionID == item->FunctionID) {
                    EXPECT_EQ(read(*slot), item->Proc) << r->Name();
                }
            }
        }
        // Puts back the choice for this processor, so later tests do not run with a forced form.
        r->RebindAll();
        for (const auto& slot : r->Bindings()) EXPECT_EQ(read(*slot), r->FindFunction(slot->FunctionID)) << r->Name();
    }
    // And the bound form is the one that computes: force the portable blend.
    gWanted = reinterpret_cast<TProc>(blend_forms::BlendPixel_Pas);
    BlendRegistry()->Rebind(FID_BLENDPIXEL, OnlyWanted);
    EXPECT_EQ(BlendPixel(0x80FF0000u, 0xFF0000FFu), blend_forms::BlendPixel_Pas(0x80FF0000u, 0xFF0000FFu));
    // Tells the forms apart: the vector forms mix alpha too and would give 0xC0 here, from (255 *
    // 256 + 128 - 127 * 128) / 256 = 192.
    EXPECT_EQ(BlendPixel(0x80FF0000u, 0xFF0000FFu) >> 24, 0xFFu) << "portable keeps the background alpha";
    BlendRegistry()->Rebind(FID_BLENDPIXEL);
}

TEST(Units, StartOrder) {
    std::vector<std::string> names;
    for (const auto& unit : RasterCoreUnits()) names.push_back(unit.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Raster_System", "Raster_Bindings", "Raster_LowLevel", "Raster_Blend",
                                               "Raster_Filters", "Raster_Transforms"}));
}

}  // namespace
