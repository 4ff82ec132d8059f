/*
 * Turns the stored settings into start values and writes them back, reaching the key only through
 * the reader and writer interfaces. Loading fills in defaults first and then overrides them with
 * what the key answers, so a partly filled key still gives a complete set. Gain steps and
 * out-modes are saved but not read back here. A port, typed or stored, must pass IsValidPort
 * before it is used.
 */
#include "ConverterSettings.h"

namespace tolvane::converter {

namespace {

std::u16string Name(const char* ascii) { return std::u16string(ascii, ascii + std::char_traits<char>::length(ascii)); }

bool ReadBool(const ISettingsReader& key, const char* name, bool missing) {
    const auto v = key.ReadInteger(Name(name));
    return v ? *v != 0 : missing;
}

}  // namespace

std::u16string IndexedName(const char* prefix, int n) {
    std::u16string s = Name(prefix);
    s += u' ';
    const std::string digits = std::to_string(n);
    s.append(digits.begin(), digits.end());
    return s;
}

std::optional<int32_t> ParsePortEntry(const std::u16string& text) {
    size_t i = 0;
    while (i < text.size() && text[i] == u' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) negative = text[i++] == u'-';
    if (i == text.size()) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < u'0' || text[i] > u'9') return std::nullopt;
        value = value * 10 + (text[i] - u'0');
        // Refusing here, inside the loop, keeps the value from overflowing however many digits are
        // typed; leading zeros do no harm, so 0080 gives 80.
        if (value > 65535) return std::nullopt;
    }
    // A minus sign is refused even before a zero, while a plus sign is accepted; a plain 0 falls
    // to the range test.
    if (negative || !IsValidPort(value)) return std::nullopt;
    return static_cast<int32_t>(value);
}

TConverterSettings LoadSettings(const ISettingsReader* key) {
    TConverterSettings s;
    for (int n = 1; n <= protocol::kChannelCount; ++n) s.patch[n] = static_cast<uint8_t>(n);
    for (int n = 1; n <= protocol::kBlockCount; ++n) s.bank[n] = static_cast<uint8_t>(n);
    if (!key) {
        // First start: every step 0, every out-mode 0, switches off, port 14.
        s.port = kDefaultPort;
        return s;
    }
    s.currentMidiDevice = key->ReadString(u"Device").value_or(u"");
    s.currentMidiInDevice = key->ReadString(u"InDevice").value_or(u"");
    // With the key present, the values that default to on when missing are start_zero, useMidiIn
    // and the three unit switches; without a key they stay off.
    s.start_zero = ReadBool(*key, "Start_Zero", true);
    s.StateCheck = ReadBool(*key, "StateCheck", false);
    s.SyncOnConnect = ReadBool(*key, "SyncOnConnect", false);
    s.useMidiIn = ReadBool(*key, "UseMidiIn", true);
    s.rgcBase = static_cast<uint8_t>(key->ReadInteger(u"RGCBase").value_or(kDefaultRgcBase) & 0xFF);
    s.useSlave = ReadBool(*key, "useSlave", false);
    s.useU1 = ReadBool(*key, "UseU1", true);
    s.useU2 = ReadBool(*key, "UseU2", true);
    s.useU3 = ReadBool(*key, "UseU3", true);
    s.syncOnStart = ReadBool(*key, "SyncOnStart", false);
    s.syncFirst = ReadBool(*key, "SyncFirst", false);
    // 255 lies above the highest gain step, 19, so the first valid gain for a channel differs from
    // it and counts as a change in TGainTable::ApplyGain.
    s.werte.fill(kNoStep);
    s.mode.fill(protocol::omNotAssigned);
    s.werte[0] = 0;
    s.mode[0] = 0;
    // The saved virtual channels and blocks count only with start_zero off; otherwise the
    // one-to-one numbering set above stays.
    if (!s.start_zero) {
        for (int n = 1; n <= protocol::kChannelCount; ++n)
            if (const auto v = key->ReadInteger(IndexedName("Patch", n))) s.patch[n] = static_cast<uint8_t>(*v & 0xFF);
        for (int n = 1; n <= protocol::kBlockCount; ++n)
            if (const auto v = key->ReadInteger(IndexedName("Bank", n))) s.bank[n] = static_cast<uint8_t>(*v & 0xFF);
    }
    // A port the server cannot use counts as missing.
    const auto port = key->ReadInteger(u"PORT");
    // A number beyond the int32 range turns negative in the cast and so fails the test as well.
    s.port = port && IsValidPort(static_cast<int32_t>(*port)) ? static_cast<int32_t>(*port) : kDefaultPort;
    return s;
}

void SaveSettings(ISettingsWriter& key, const TConverterSettings& s) {
    auto flag = [](bool b) { return b ? 1u : 0u; };
    key.WriteString(u"Device", s.currentMidiDevice);
    key.WriteString(u"InDevice", s.currentMidiInDevice);
    for (int n = 1; n <= protocol::kChannelCount; ++n) key.WriteInteger(IndexedName("Werte", n), s.werte[n]);
    for (int n = 1; n <= protocol::kChannelCount; ++n)
        key.WriteInteger(IndexedName("Mode", n), static_cast<uint32_t>(s.mode[n]));
    for (int n = 1; n <= protocol::kChannelCount; ++n) key.WriteInteger(IndexedName("Patch", n), s.patch[n]);
    for (int n = 1; n <= protocol::kBlockCount; ++n) key.WriteInteger(IndexedName("Bank", n), s.bank[n]);
    key.WriteInteger(u"PORT", static_cast<uint32_t>(s.port));
    key.WriteInteger(u"StateCheck", flag(s.StateCheck));
    key.WriteInteger(u"SyncOnConnect", flag(s.SyncOnConnect));
    // Registry value names ignore case, so this is the value that LoadSettings reads as UseMidiIn;
    // the same goes for useU1 to useU3.
    key.WriteInteger(u"useMidiIn", flag(s.useMidiIn));
    key.WriteInteger(u"SyncOnStart", flag(s.syncOnStart));
    key.WriteInteger(u"SyncFirst", flag(s.syncFirst));
    key.WriteInteger(u"RGCBase", s.rgcBase);
    key.WriteInteger(u"useSlave", flag(s.useSlave));
    key.WriteInteger(u"useU1", flag(s.useU1));
    key.WriteInteger(u"useU2", flag(s.useU2));
    key.WriteInteger(u"useU3", flag(s.useU3));
}

}  // namespace tolvane::converter
