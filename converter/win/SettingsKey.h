// The converter's settings key under HKEY_CURRENT_USER.
#pragma once

#include <windows.h>

#include <memory>

#include "ConverterSettings.h"

namespace tolvane::converter {

inline constexpr wchar_t kSettingsKeyPath[] = L"SOFTWARE\\Quenwick\\Tolvane";

// An open registry key; closed when the object goes.
class TSettingsKey : public ISettingsReader, public ISettingsWriter {
public:
    // The key opened for reading; null when it does not exist.
    static std::unique_ptr<TSettingsKey> OpenForReading();
    // The key opened for writing, created when missing; null when that fails.
    static std::unique_ptr<TSettingsKey> OpenForWriting();

    ~TSettingsKey() override;
    TSettingsKey(const TSettingsKey&) = delete;
    TSettingsKey& operator=(const TSettingsKey&) = delete;

    std::optional<uint32_t> ReadInteger(const std::u16string& name) const override;
    std::optional<std::u16string> ReadString(const std::u16string& name) const override;
    void WriteInteger(const std::u16string& name, uint32_t value) override;
    void WriteString(const std::u16string& name, const std::u16string& value) override;

private:
    explicit TSettingsKey(HKEY key) : key_(key) {}
    HKEY key_;
};

}  // namespace tolvane::converter
