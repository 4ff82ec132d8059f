/*
 * Builds the fixed-layout byte records for the development environment, the mailslot names they go
 * to, and the checks on what is sent. The builders start from a zeroed array and place fields at
 * fixed offsets in little-endian order, so the layout does not depend on struct padding.
 */
#include "ESysInfoIDE.h"

#include <cstring>

#include "ESysInfoTexts.h"
#include "Format.h"

namespace tolvane::errorreport {

namespace {

void PutLE32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void PutDate(std::uint8_t* at, double date) {
    std::uint64_t bits;
    std::memcpy(&bits, &date, 8);
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

void PutWide(std::uint8_t* at, std::size_t room, std::u16string_view text) {
    // For 520 bytes this allows 259 characters. No terminator is written: the last two bytes stay
    // zero because the record was zeroed beforehand.
    const std::size_t n = std::min(text.size(), room / 2 - 1);
    for (std::size_t i = 0; i < n; ++i) {
        at[2 * i] = static_cast<std::uint8_t>(text[i]);
        at[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
    }
}

void PutAnsi(std::uint8_t* at, std::size_t room, std::string_view text) {
    std::memcpy(at, text.data(), std::min(text.size(), room - 1));
}

}  // namespace

std::u16string IDEWideMailslotName(std::uint32_t processId) {
    return Format(u"\\\\.\\mailslot\\EmberLogW%u", processId);
}

std::u16string IDEAnsiMailslotName(std::uint32_t processId) {
    return Format(u"\\\\.\\mailslot\\EmberLog%u", processId);
}

std::int32_t IDENumber(std::u16string_view text) {
    const std::u16string t = TrimmedText(text);
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == u'-' || t[i] == u'+')) negative = t[i++] == u'-';
    if (i == t.size()) return -1;
    std::int64_t v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < u'0' || t[i] > u'9') return -1;
        v = v * 10 + (t[i] - u'0');
        // Stopping here keeps the 64-bit value from overflowing on long input, yet lets 2147483648
        // through for the negative case. "-2147483648" is therefore accepted, while the same
        // digits without a sign fail the check after the loop.
        if (v > 0x80000000LL) return -1;
    }
    if (negative) v = -v;
    if (v > 0x7FFFFFFF) return -1;
    return static_cast<std::int32_t>(v);
}

bool IsWorthSendingToIDE(std::u16string_view unit, std::int32_t line, std::u16string_view procedure) {
    return !unit.empty() && (line >= 0 || !procedure.empty());
}

TIDEWideRecord BuildIDEWideRecord(std::u16string_view unit, std::u16string_view className,
                                  std::u16string_view procedure, std::int32_t line, std::int32_t lineOffset,
                                  double compilationDate) {
    TIDEWideRecord r{};
    // The first 520 bytes stay zero. Four blocks of 520 end at 2080, and two 4-byte numbers and
    // the 8-byte date complete the 2096 bytes.
    PutWide(&r[520], 520, unit);
    PutWide(&r[1040], 520, className);
    PutWide(&r[1560], 520, procedure);
    PutLE32(&r[2080], static_cast<std::uint32_t>(line));
    PutLE32(&r[2084], static_cast<std::uint32_t>(lineOffset));
    PutDate(&r[2088], compilationDate);
    return r;
}

TIDEAnsiRecord BuildIDEAnsiRecord(std::string_view unit, std::string_view className, std::string_view procedure,
                                  std::int32_t line, std::int32_t lineOffset, double compilationDate) {
    TIDEAnsiRecord r{};
    // Same order as the wide record with 90-byte blocks: 4 * 90 = 360, then 4 + 4 + 8 bytes make
    // 376.
    PutAnsi(&r[90], 90, unit);
    PutAnsi(&r[180], 90, className);
    PutAnsi(&r[270], 90, procedure);
    PutLE32(&r[360], static_cast<std::uint32_t>(line));
    PutLE32(&r[364], static_cast<std::uint32_t>(lineOffset));
    PutDate(&r[368], compilationDate);
    return r;
}

}  // namespace tolvane::errorreport
