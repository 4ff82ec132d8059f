// The platform-free part of the application-type unit: registered types,
// activation pairs, the answers of a console program's message box, and the
// module type read from an image, including malformed ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EAppTypeLists.h"
#include "EAppTypeModule.h"
#include "Exception.h"

namespace {

using namespace tolvane;
using namespace tolvane::errorreport;

class ApplicationLists : public testing::Test {
protected:
    void TearDown() override {
        RunDeactivationHandlers();
        ReleaseApplicationLists();
    }
};

TEST_F(ApplicationLists, TypesCompareExactlyAndAnEmptyNameIsAnAssertion) {
    EXPECT_TRUE(HasApplicationType(u""));
    EXPECT_FALSE(HasApplicationType(u"VCL"));
    AddApplicationType(u"VCL");
    AddApplicationType(u"CGI");
    EXPECT_TRUE(HasApplicationType(u"VCL"));
    EXPECT_FALSE(HasApplicationType(u"vcl"));
    EXPECT_FALSE(HasApplicationType(u"VCL "));
    EXPECT_TRUE(IsCGIApplication());
    EXPECT_FALSE(IsCLXApplication());
    EXPECT_THROW(AddApplicationType(u""), EAssertionFailed);
    ReleaseApplicationLists();
    EXPECT_FALSE(HasApplicationType(u"VCL"));
}

std::string calls;
void StartA() { calls += "+A"; }
void StopA() { calls += "-A"; }
void StartB() { calls += "+B"; }
void StopB() { calls += "-B"; }
void StartC() { calls += "+C"; }

TEST_F(ApplicationLists, ActivationRunsStartsInOrderStopsInReverseAndLateStartsAtOnce) {
    calls.clear();
    RegisterActivationHandlers(&StartA, &StopA);
    RegisterActivationHandlers(nullptr, &StopB);
    EXPECT_EQ(calls, "");
    RunActivationHandlers();
    EXPECT_TRUE(ActivationHandlersActive());
    RegisterActivationHandlers(&StartC, nullptr);  // after the switch-on: at once
    RegisterActivationHandlers(&StartB, nullptr);
    EXPECT_EQ(calls, "+A+C+B");
    RunDeactivationHandlers();
    EXPECT_EQ(calls, "+A+C+B-B-A");
    EXPECT_FALSE(ActivationHandlersActive());
    // The list is empty now, and a pair registered after the switch-off waits.
    RegisterActivationHandlers(&StartA, &StopA);
    RunDeactivationHandlers();
    EXPECT_EQ(calls, "+A+C+B-B-A-A");
}

// Every button type with every default button (the message box's identifiers:
// OK 1, Cancel 2, Abort 3, Retry 4, Ignore 5, Yes 6, No 7).
TEST(ConsoleMessageBox, AnswersTheDefaultButtonOfEveryButtonType) {
    struct TCase {
        std::uint32_t Type;
        int Answers[4];  // no default-button bits, $100, $200, $300
    };
    const TCase cases[] = {
        {0, {1, 1, 1, 1}},   // OK
        {1, {1, 2, 1, 2}},   // OK, Cancel
        {2, {3, 4, 5, 5}},   // Abort, Retry, Ignore
        {3, {6, 7, 2, 2}},   // Yes, No, Cancel
        {4, {6, 7, 6, 7}},   // Yes, No
        {5, {4, 2, 4, 2}},   // Retry, Cancel
        {6, {1, 1, 1, 1}},   // Cancel, Try Again, Continue: not in the table
        {15, {1, 1, 1, 1}},
    };
    const std::uint32_t defaults[] = {0, 0x100, 0x200, 0x300};
    for (const TCase& c : cases)
        for (int d = 0; d < 4; ++d) {
            // Icon, modality and other bits do not change the answer.
            EXPECT_EQ(ConsoleMessageBoxAnswer(c.Type | defaults[d]), c.Answers[d]) << c.Type << " " << d;
            EXPECT_EQ(ConsoleMessageBoxAnswer(c.Type | defaults[d] | 0x242010), c.Answers[d]);
        }
}

// ---- module types over byte images ----

class TBytes final : public IImageReader {
public:
    explicit TBytes(std::vector<unsigned char> bytes) : bytes_(std::move(bytes)) {}
    bool Read(std::uint64_t offset, void* buffer, std::size_t size) override {
        if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
        std::memcpy(buffer, bytes_.data() + offset, size);
        return true;
    }

private:
    std::vector<unsigned char> bytes_;
};

// A mapped image: DOS header, NT headers at 0x80, the resource directory at
// 0x400 (RCDATA with the given names, or another type), section data after.
struct TImageLayout {
    bool Pe32Plus = false;
    bool Dll = true;
    std::vector<std::u16string> RcDataNames = {};
    std::uint32_t ResourceType = 10;
    std::uint16_t Subsystem = 2;
};

class TImage {
public:
    explicit TImage(const TImageLayout& layout) : bytes_(0x1000, 0) {
        Put16(0, 0x5A4D);
        Put32(0x3C, kNt);
        Put32(kNt, 0x4550);
        const std::uint16_t optionalSize = layout.Pe32Plus ? 240 : 224;
        Put16(kNt + 20, optionalSize);
        Put16(kNt + 22, layout.Dll ? 0x2102 : 0x0102);
        const std::uint32_t opt = kNt + 24;
        Put16(opt, layout.Pe32Plus ? 0x20B : 0x10B);
        Put16(opt + 68, layout.Subsystem);
        Put32(opt + (layout.Pe32Plus ? 108 : 92), 16);
        if (layout.RcDataNames.empty()) return;
        Put32(opt + (layout.Pe32Plus ? 112 : 96) + 16, kResources);
        Put32(opt + (layout.Pe32Plus ? 112 : 96) + 20, 0x400);
        // Root: one id entry (the type) pointing at the names' directory.
        Put16(kResources + 14, 1);
        Put32(kResources + 16, layout.ResourceType);
        Put32(kResources + 20, 0x80000000u | 0x20);
        const std::uint32_t names = kResources + 0x20;
        Put16(names + 12, static_cast<std::uint16_t>(layout.RcDataNames.size()));
        std::uint32_t text = 0x200;
        for (std::size_t i = 0; i < layout.RcDataNames.size(); ++i) {
            Put32(names + 16 + 8 * i, 0x80000000u | text);
            Put32(names + 20 + 8 * i, 0x80000000u | 0x100);  // a language directory
            const std::u16string& name = layout.RcDataNames[i];
            Put16(kResources + text, static_cast<std::uint16_t>(name.size()));
            for (std::size_t c = 0; c < name.size(); ++c) Put16(kResources + text + 2 + 2 * c, name[c]);
            text += 2 + 2 * static_cast<std::uint32_t>(name.size());
        }
    }

    static constexpr std::uint32_t kNt = 0x80, kResources = 0x400;
    void Put16(std::size_t at, std::uint32_t v) {
        bytes_[at] = v & 0xFF;
        bytes_[at + 1] = (v >> 8) & 0xFF;
    }
    void Put32(std::size_t at, std::uint32_t v) {
        Put16(at, v & 0xFFFF);
        Put16(at + 2, v >> 16);
    }
    void Truncate(std::size_t size) { bytes_.resize(size); }
    TModuleType Type() const {
        TBytes reader(bytes_);
        return ImageModuleType(reader);
    }
    std::uint16_t Subsystem() const {
        TBytes reader(bytes_);
        return ImageSubsystem(reader);
    }

private:
    std::vector<unsigned char> bytes_;
};

TEST(ImageModuleType, ProgramsLibrariesAndPackagesInBothHeaderForms) {
    for (bool plus : {false, true}) {
        EXPECT_EQ(TImage({.Pe32Plus = plus, .Dll = false}).Type(), mtProgram);
        EXPECT_EQ(TImage({.Pe32Plus = plus}).Type(), mtLibrary);
        EXPECT_EQ(TImage({.Pe32Plus = plus, .RcDataNames = {u"PACKAGEINFO"}}).Type(), mtLibrary);
        EXPECT_EQ(TImage({.Pe32Plus = plus, .RcDataNames = {u"PACKAGEOPTIONS"}}).Type(), mtLibrary);
        EXPECT_EQ(TImage({.Pe32Plus = plus, .RcDataNames = {u"OTHER", u"PACKAGEINFO", u"PACKAGEOPTIONS"}}).Type(),
                  mtPackage);
        EXPECT_EQ(TImage({.Pe32Plus = plus, .RcDataNames = {u"packageOptions", u"PackageInfo"}}).Type(), mtPackage);
        // The same names under another resource type (RT_STRING) do not count.
        EXPECT_EQ(
            TImage({.Pe32Plus = plus, .RcDataNames = {u"PACKAGEINFO", u"PACKAGEOPTIONS"}, .ResourceType = 6}).Type(),
            mtLibrary);
        // A program with the package resources stays a program.
        EXPECT_EQ(TImage({.Pe32Plus = plus, .Dll = false, .RcDataNames = {u"PACKAGEINFO", u"PACKAGEOPTIONS"}}).Type(),
                  mtProgram);
        EXPECT_EQ(TImage({.Pe32Plus = plus, .Dll = false, .Subsystem = 3}).Subsystem(), 3);
    }
}

TEST(ImageModuleType, MalformedOrUnreadableImagesAreUnknown) {
    const TImageLayout package{.RcDataNames = {u"PACKAGEINFO", u"PACKAGEOPTIONS"}};
    struct TCase {
        const char* What;
        void (*Spoil)(TImage&);
    };
    const TCase cases[] = {
        {"no MZ", [](TImage& i) { i.Put16(0, 0x5A4E); }},
        {"zero header offset", [](TImage& i) { i.Put32(0x3C, 0); }},
        {"negative header offset", [](TImage& i) { i.Put32(0x3C, 0x80000000u); }},
        {"header offset beyond the image", [](TImage& i) { i.Put32(0x3C, 0x7FFFFFF0); }},
        {"no PE signature", [](TImage& i) { i.Put32(TImage::kNt, 0x4551); }},
        {"only the DOS header", [](TImage& i) { i.Truncate(0x40); }},
        {"resources beyond the image", [](TImage& i) { i.Put32(TImage::kNt + 24 + 96 + 16, 0xFFFFFFF0u); }},
        {"resource entries beyond the image",
         [](TImage& i) {
             i.Put32(TImage::kResources + 16, 11);  // the first type is not RCDATA: the search goes on
             i.Put16(TImage::kResources + 14, 0xFFFF);
         }},
        {"a name beyond the image", [](TImage& i) { i.Put32(TImage::kResources + 0x30, 0xFFFFFFF0u); }},
        {"names' directory beyond the image", [](TImage& i) { i.Put32(TImage::kResources + 20, 0xFFFFFFF0u); }},
    };
    for (const TCase& c : cases) {
        TImage image(package);
        c.Spoil(image);
        EXPECT_EQ(image.Type(), mtUnknown) << c.What;
    }
    // A name of the right length but other text, or of another length, is
    // simply another resource.
    TImage renamed(package);
    renamed.Put16(TImage::kResources + 0x202, u'X');
    EXPECT_EQ(renamed.Type(), mtLibrary);
    TImage longer(package);
    longer.Put16(TImage::kResources + 0x200, 0xFFFF);
    EXPECT_EQ(longer.Type(), mtLibrary);
    TImage noSignature(package);
    noSignature.Put32(TImage::kNt, 0);
    EXPECT_EQ(noSignature.Subsystem(), 0);
}

// Bounded fuzzing: every byte of a package image changed at random, and
// images cut short, never fault and give one of the four types.
TEST(ImageModuleType, RandomlySpoiledImagesNeverFault) {
    std::uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int round = 0; round < 3000; ++round) {
        TImage image({.Pe32Plus = (round & 1) != 0, .RcDataNames = {u"PACKAGEINFO", u"PACKAGEOPTIONS"}});
        const int changes = 1 + next() % 8;
        for (int i = 0; i < changes; ++i) {
            // Mostly the headers and the resource directory, where the reader looks.
            const std::uint32_t at = next() % 2 ? next() % 0x200 : 0x400 + next() % 0x300;
            image.Put16(at & ~1u, next() & 0xFFFF);
        }
        if (round % 7 == 0) image.Truncate(next() % 0x1000);
        const TModuleType type = image.Type();
        EXPECT_LE(type, mtPackage);
    }
}

}  // namespace
