// The option table of the module options (unit EClasses): one constant
// descriptor per property or key-only option with its storage key (as
// stored, misspellings included), value type, default in its stored text
// form and what kind of accessor it has. The options object's accessors,
// its defaults and its checks are driven by it; the sending options join it
// with their own rows.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tolvane::errorreport {

enum TOptionType : std::uint8_t {
    otString,
    otBoolean,
    otInteger,   // 32-bit signed
    otEnum,      // ordinal
    otMask,      // 32 bits written as a signed number
    otUnsigned,  // 32-bit unsigned
    otWord,      // 16-bit unsigned
    otSet,       // computed set
    otObject,    // an owned object
};

enum TOptionFlag : std::uint16_t {
    ofField = 1 << 0,           // a field of the object, no key
    ofView = 1 << 1,            // a view over the options named in Alias
    ofAlias = 1 << 2,           // the same key and accessors as the property in Alias
    ofConstant = 1 << 3,        // reads its default, ignores writes, no key
    ofComputed = 1 << 4,        // computed, read-only
    ofKeyOnly = 1 << 5,         // a key without a property
    ofSecret = 1 << 6,          // the value is masked when the options are shown
    ofDerivedDefault = 1 << 7,  // the default comes from another option or the version
    ofSystemDefault = 1 << 8,   // the default is asked from the system on every read
    ofClamped = 1 << 9,         // written values are clamped
    ofRangeTest = 1 << 10,      // reads (and some writes) out of range raise a range error
    ofMirror = 1 << 11,         // in compatibility mode a view on the general option in Alias
};

struct TOptionDescriptor {
    std::u16string_view Property;  // empty for a key-only option
    std::u16string_view Key;       // empty for fields, views, constants and computed options
    TOptionType Type;
    std::u16string_view Default;   // the stored text form ("1"/"0", decimal, ordinal, text)
    std::uint16_t Flags;
    std::u16string_view Alias;     // aliased property, viewed options ("a;b") or an older key
};

// The two page templates of the HTML error page (lines joined by CR LF).
extern const std::u16string_view kCurrentHtmlLayout;
extern const std::u16string_view kOlderHtmlLayout;
// The default output folder before its variables are expanded.
inline constexpr std::u16string_view kDefaultOutputPath =
    u"%AppData%\\RudaveRiz u.r.i\\EmberLog\\Bug Reports\\%_ThisModuleName%";

std::span<const TOptionDescriptor> OptionTable() noexcept;
// The descriptor of a property (exact name); nil when unknown.
const TOptionDescriptor* FindOptionProperty(std::u16string_view property) noexcept;
// The descriptor whose key is Key (exact); nil when none.
const TOptionDescriptor* FindOptionKey(std::u16string_view key) noexcept;

}  // namespace tolvane::errorreport
