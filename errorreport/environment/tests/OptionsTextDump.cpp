// Writes the text form of an options store and its raw pairs for the
// independent checker check_options_text.py: the store's Text, then the
// options object's ToString, then every pair as name and value in
// hexadecimal UTF-8 (so no escaping is shared with the code under test).
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>

#include "EClassesOptions.h"
#include "EStrConsts.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// Fills an options object with fixed awkward values and 60 rounds of generated pairs, then prints
// it as two text forms and as raw pairs. The pairs come from the same store as the Text section,
// which lets a checker decode the text and compare. Hex gives "-" for empty text, so both columns
// of a pair are always filled.
std::string Hex(std::u16string_view text) {
    std::string out;
    for (unsigned char c : Utf16ToUtf8(text)) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out.empty() ? "-" : out;
}

void Section(const char* title, std::u16string_view text) {
    std::printf("== %s\n%s", title, Utf16ToUtf8(text).c_str());
}

}  // namespace

int main() {
    BuildMessageTable();
    auto options = CreateObject<TEmberModuleOptions>(u"Midlark.exe");
    const char16_t* values[] = {u"", u"0", u"-5", u" 7", u"$FF", u"0x10", u"9223372036854775807",
                                u"9223372036854775808", u"1e5", u"a\\b", u"--x--", u"-", u"line1\r\nline2",
                                u"\"quoted\"", u"tab\there", u"100%", u"C:\\Temp\\", u"\\q\\d", u"'apostrophe'"};
    int n = 0;
    for (auto v : values) options->SetNamedString(u"_Value" + Utf8ToUtf16(std::to_string(n++)), v);
    // The fixed seed and the plain remainders give the same pairs on every platform; the standard
    // library's distributions may differ between implementations.
    std::mt19937 rng(7);
    const std::u16string alphabet = u"ab-'_ =\"\\\r\n0123456789$xQz~!.";
    for (int i = 0; i < 60; ++i) {
        std::u16string name, value;
        // Names have 1 to 8 characters and leave out the last four of the alphabet, "z~!."; values
        // have 0 to 11 and may use all of it.
        for (int k = 1 + rng() % 8; k > 0; --k) name += alphabet[rng() % (alphabet.size() - 4)];
        for (int k = rng() % 12; k > 0; --k) value += alphabet[rng() % alphabet.size()];
        // "=", CR and LF would break the name=value line form. A name made only of these ends up
        // empty and its round stores nothing.
        name.erase(std::remove(name.begin(), name.end(), u'='), name.end());
        name.erase(std::remove(name.begin(), name.end(), u'\r'), name.end());
        name.erase(std::remove(name.begin(), name.end(), u'\n'), name.end());
        if (!name.empty()) options->SetNamedString(name, value);
    }
    options->SetCustomizedText(mtDialog_Caption, u"Caption \"with\" -- and \\");
    options->ExceptionsFilters().AddExpectedException(u"EConvertError");
    options->SetExceptionsFilters(options->ExceptionsFilters());

    // Nothing is set after this point, so the three sections describe the same contents.
    TNameValueStorage& store = options->GetStorage();
    Section("Text", store.Text());
    Section("ToString", options->ToString());
    std::printf("== Pairs\n");
    for (std::int32_t i = 0; i < store.Count(); ++i)
        std::printf("%s %s\n", Hex(store.GetName(i)).c_str(), Hex(store.GetValue(i)).c_str());
    return 0;
}
