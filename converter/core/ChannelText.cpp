/*
 * Renders a channel's gain table entry as UTF-16 text, either a short gain label or a longer
 * description, checking the channel number before it indexes the table.
 */
#include "ChannelText.h"

#include <charconv>

#include "GainTable.h"

namespace tolvane::converter {

std::u16string FormatGeneral(double value, char16_t decimalSeparator) {
    char buffer[64];
    // Without a precision, to_chars writes the shortest digits that read back as the same value,
    // and no terminating null, so the loop stops at r.ptr.
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general);
    std::u16string text;
    for (const char* p = buffer; p != r.ptr; ++p) text += *p == '.' ? decimalSeparator : char16_t(*p);
    return text;
}

std::u16string ChannelText(const TGainTable& table, int ch, char16_t decimalSeparator) {
    if (!protocol::IsChannel(ch)) {
        const std::string n = std::to_string(ch);
        return u"WrongID: " + std::u16string(n.begin(), n.end());
    }
    std::u16string text;
    const int step = table.werte[ch];
    switch (table.mode[ch]) {
    case protocol::omNotAssigned:
        text = u"---";
        break;
    case protocol::omS16:
        // Steps count from 1 in units of 2.5 dB: step 1 gives 0dB, step 4 gives 7.5dB.
        text = FormatGeneral((step - 1) * 2.5, decimalSeparator) + u"dB";
        if (table.phantom[ch]) text += u" P";
        break;
    case protocol::omRGC:
        text = FormatGeneral(step * 2 + 10, decimalSeparator) + u"dB";
        break;
    default:
        break;
    }
    // Applies to every mode, so an unlisted mode gives a lone "*" here.
    if (table.reSave[ch]) text = u"*" + text;
    return text;
}

std::u16string ChannelInfo(const TGainTable& table, uint8_t ch) {
    const auto num = [](int n) {
        const std::string s = std::to_string(n);
        return std::u16string(s.begin(), s.end());
    };
    std::u16string text = u"ID: " + num(ch) + u", virtual channel: ";
    const bool known = protocol::IsChannel(ch);
    text += num(known ? table.patch[ch].load() : 0);
    text += u", out-mode: ";
    // Loaded once, so both comparisons below judge the same value.
    const int32_t mode = known ? table.mode[ch].load() : 0;
    text += mode == protocol::omS16 ? u"S-16" : mode == protocol::omRGC ? u"RGC (appsys)" : u"not assigned";
    return text;
}

}  // namespace tolvane::converter
