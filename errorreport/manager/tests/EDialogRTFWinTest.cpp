// The rich-text door of the detailed dialog in one process: an RTF document
// streamed into a rich-edit control, a stream that fails part way (the
// control keeps what it got, nothing escapes the reader), the background
// as a colour and as a system colour, and the width of the dashes that
// sets the CPU page's tab stop.
#include <windows.h>
#include <richedit.h>

#include <gtest/gtest.h>

#include <string>

#include "EDLLs.h"
#include "EDialogRTFWin.h"
#include "ELogBuilder.h"

namespace tolvane::errorreport {
namespace {

class RichEdit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(RichTextLibHandle(), nullptr);
        Control = CreateWindowExW(0, L"RichEdit20W", L"", WS_POPUP | ES_MULTILINE, 0, 0, 300, 200, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(Control, nullptr);
    }
    void TearDown() override {
        if (Control) DestroyWindow(Control);
    }
    std::wstring Text() const {
        std::wstring buffer(std::size_t(GetWindowTextLengthW(Control)) + 1, L'\0');
        buffer.resize(std::size_t(GetWindowTextW(Control, buffer.data(), int(buffer.size()))));
        return buffer;
    }
    HWND Control = nullptr;
};

// Gives its bytes in small pieces and fails after Limit of them.
class TFailingStream final : public TMemoryStream {
public:
    TFailingStream(std::string bytes, std::int64_t limit) : TMemoryStream(std::move(bytes)), Limit(limit) {}
    std::int64_t Read(void* buffer, std::int64_t count) override {
        if (Given >= Limit) throw EReadError(u"Stream read error");
        const std::int64_t got = TMemoryStream::Read(buffer, std::min<std::int64_t>(count, Limit - Given));
        Given += got;
        return got;
    }
    std::int64_t Given = 0;
    std::int64_t Limit;
};

TEST_F(RichEdit, AnRtfDocumentShowsItsText) {
    LoadRichText(Control, "{\\rtf1\\ansi{\\fonttbl{\\f0 Courier New;}}\\f0 first \\b line\\b0\\par second}");
    EXPECT_EQ(Text(), L"first line\r\nsecond");  // WM_GETTEXT ends lines with CR LF
}

TEST_F(RichEdit, EscapedTextReadsBackAsItWas) {
    // The rich-edit control as the RTF reader: the escaped text of every
    // kind of character comes back whole. With the ANSI code page's best
    // fit as the fallback, U+FF5B opened a group, U+FF10 joined the number,
    // U+3000 ended the control word and took the next letter with it, and
    // U+FF3C started a control word.
    const std::u16string text = u"a\uFF5Bb\uFF10c\u3000d\uFF3Ce\uFF5Df\uFF21g\u2212h\uFF1Di\u0100j"
                                u"\u00E9k\u00C8 \u9C40 {x}\\y \U0001F600z";
    TRTFSettings settings;
    settings.CodePage = GetACP();
    LoadRichText(Control, BuildRTFDocument(EscapeRTF(text), settings));
    EXPECT_EQ(Text(), std::wstring(text.begin(), text.end()));
}

TEST_F(RichEdit, CpuPagesWithCaptionsOfEveryKindKeepTheirStackAndDump) {
    // Captions cut at the stack column inside an escape, or with a brace
    // just after the cut, ended the document at the heading.
    const TReportColumns& c = NativeReportColumns();
    const std::size_t w = std::size_t(c.StackHeadingWidth);
    const std::u16string captions[] = {
        u"\u30B9\u30BF\u30C3\u30AF\u30E1\u30E2\u30EA\u30C0\u30F3\u30D7\u306E\u5185\u5BB9",
        std::u16string(w - 2, u'S') + u"{x}",
        std::u16string(w - 1, u'S') + u"\\}{",
        std::u16string(w - 1, u'S') + u"\U0001F600",
        std::u16string(u"S\0t\x01" u"ck", 6),
    };
    for (const std::u16string& caption : captions) {
        TCpuSectionData d;
        d.StackCaption = caption;
        d.MemoryDumpCaption = caption;
        d.DumpReadable = true;
        d.StackBase = 0x12FF80;
        for (auto& v : d.StackValues) v = 0x401000;
        for (int b = 0; b < 256; ++b) d.CodeBytes[b] = std::uint8_t(b);
        const std::u16string text = CpuSectionText(d, c);
        TRTFSettings settings;
        settings.CodePage = GetACP();
        LoadRichText(Control, CPUTextToRTF(text, settings));
        const std::wstring shown = Text();
        // The heading's caption and the dump to its last row.
        const std::size_t lastRow = text.rfind(u"\r\n", text.size() - 3) + 2;
        const std::u16string tail = text.substr(text.size() - 42, 40);
        ASSERT_GT(text.size() - 42, lastRow);
        EXPECT_NE(shown.find(std::wstring(tail.begin(), tail.end())), std::wstring::npos) << shown.size();
        std::u16string visible;
        for (char16_t ch : caption) visible += ch < 0x20 ? char16_t(0x2400 + ch) : ch;
        EXPECT_NE(shown.find(std::wstring(visible.begin(), visible.begin() + std::min<std::size_t>(visible.size(), 8))),
                  std::wstring::npos);
    }
}

TEST_F(RichEdit, AReadingFailureEndsTheStreamAndKeepsWhatArrived) {
    const std::string document = "{\\rtf1\\ansi alpha\\par beta\\par gamma}";
    TFailingStream stream(document, static_cast<std::int64_t>(document.find("gamma")));
    EXPECT_NO_THROW(StreamRichText(Control, stream));
    const std::wstring shown = Text();
    EXPECT_EQ(shown.rfind(L"alpha\r\nbeta", 0), 0u) << std::string(shown.begin(), shown.end());
    EXPECT_EQ(shown.find(L"gamma"), std::wstring::npos);
}

TEST_F(RichEdit, BackgroundIsAColourOrASystemColour) {
    const auto previous = [&] { return static_cast<COLORREF>(SendMessageW(Control, EM_SETBKGNDCOLOR, 0, 0)); };
    SetRichTextBackground(Control, 0x123456);
    EXPECT_EQ(previous(), 0x123456u);
    // A negative value names the system colour of its low byte.
    SetRichTextBackground(Control, static_cast<std::int32_t>(0xFF000000u | COLOR_HIGHLIGHT));
    EXPECT_EQ(previous(), GetSysColor(COLOR_HIGHLIGHT));
}

TEST(RichTextMeasure, TwentyOneDashesInTheFixedFont) {
    const std::int32_t width = FixedFontDashWidth(u"Courier New", 9);
    EXPECT_GT(width, 21);
    EXPECT_EQ(width % 21, 0);  // one dash's advance, 21 times
    EXPECT_GT(FixedFontDashWidth(u"Courier New", 18), width);
}

}  // namespace
}  // namespace tolvane::errorreport
