// Settings of the converter: the values kept under the registry key, their
// two default sets (key missing, value missing), the order in which they are
// read at start and written at exit. The registry itself is reached through
// the two small interfaces below, so the rules build and test natively.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "GainProtocol.h"

namespace tolvane::converter {

inline constexpr int32_t kDefaultPort = 14;
inline constexpr uint8_t kDefaultRgcBase = 177;
inline constexpr uint8_t kNoStep = 255;

// Every field that start-up reads or shutdown writes.
struct TConverterSettings {
    std::u16string currentMidiDevice;
    std::u16string currentMidiInDevice;
    bool start_zero = false;
    bool StateCheck = false;
    bool SyncOnConnect = false;
    bool useMidiIn = false;
    bool syncOnStart = false;
    bool syncFirst = false;
    uint8_t rgcBase = 0;
    bool useSlave = false;
    bool useU1 = false;
    bool useU2 = false;
    bool useU3 = false;
    int32_t port = kDefaultPort;
    // Index 0 unused: channels 1..72, blocks 1..8.
    std::array<uint8_t, protocol::kChannelCount + 1> werte{};
    std::array<int32_t, protocol::kChannelCount + 1> mode{};
    std::array<uint8_t, protocol::kChannelCount + 1> patch{};
    std::array<uint8_t, protocol::kBlockCount + 1> bank{};
};

// A read-only view of the settings key. A value that is missing or of the
// wrong type answers nullopt.
class ISettingsReader {
public:
    virtual ~ISettingsReader() = default;
    virtual std::optional<uint32_t> ReadInteger(const std::u16string& name) const = 0;
    virtual std::optional<std::u16string> ReadString(const std::u16string& name) const = 0;
};

class ISettingsWriter {
public:
    virtual ~ISettingsWriter() = default;
    virtual void WriteInteger(const std::u16string& name, uint32_t value) = 0;
    virtual void WriteString(const std::u16string& name, const std::u16string& value) = 0;
};

// True for a TCP port the server can listen on.
constexpr bool IsValidPort(int64_t port) { return port >= 1 && port <= 65535; }

// The port typed into "SET IP-PORT": a decimal number 1..65535, else nullopt.
std::optional<int32_t> ParsePortEntry(const std::u16string& text);

// The start values: from the key when it opened (key != nullptr), else the
// values of a first start.
TConverterSettings LoadSettings(const ISettingsReader* key);

// Writes every saved value in the order of shutdown.
void SaveSettings(ISettingsWriter& key, const TConverterSettings& s);

// "Patch 7", "Bank 3", ...
std::u16string IndexedName(const char* prefix, int n);

}  // namespace tolvane::converter
