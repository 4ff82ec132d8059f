// The texts of the converter window's channel labels and channel info.
#pragma once

#include <cstdint>
#include <string>

namespace tolvane::converter {

class TGainTable;

// A number in its shortest general form with the given decimal separator
// ("-2.5", "0", "45", "635").
std::u16string FormatGeneral(double value, char16_t decimalSeparator);

// The label of a channel: "---", the gain in dB ("*" in front when
// recall-safe, " P" behind for phantom power on an S-16 channel), empty for
// an unknown out-mode; "WrongID: n" for a channel outside 1..72.
std::u16string ChannelText(const TGainTable& table, int ch, char16_t decimalSeparator);

// "ID: 7, virtual channel: 7, out-mode: S-16".
std::u16string ChannelInfo(const TGainTable& table, uint8_t ch);

}  // namespace tolvane::converter
