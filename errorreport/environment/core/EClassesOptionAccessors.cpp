// The typed option accessors of the module options: plain reads and writes
// through the option table, and the options whose accessor does more
// (views, aliases, constants, computed values, derived and system defaults,
// clamps and range tests).
#include <algorithm>

#include "EClassesEnvironment.h"
#include "EClassesOptions.h"
#include "ECoreChecks.h"
#include "EInfoFormat.h"
#include "EPChars.h"
#include "Format.h"
#include "NumberText.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

// GetLeakCheckOptions puts element number n into the set when the option at position n reads True,
// so the order here is the set's numbering. u"loHideRTLLeaks" is element 2, for example; moving or
// inserting a name shifts the meaning of the elements after it.
const std::array<std::u16string_view, 19> kLeakCheckElements = {
    u"loCatchLeaks",          u"loGroupsSonLeaks",       u"loHideRTLLeaks",         u"loFreeAllLeaks",
    u"loCatchLeaksExceptions", u"loEnableMMDebugMode",   u"loZeroFreedMemory",      u"loShareMM",
    u"loAttemptToUseSharedMM", u"loResCatchLeaks",        u"loResHideRTLLeaks",      u"loOnlyUnderIDE",
    u"loResOnlyUnderIDE",      u"loOnlyUnderDebugger",    u"loResOnlyUnderDebugger", u"loAllowManualActivation",
    u"loResAllowManualOverride", u"loRAWTracing",         u"loResRAWStackTrace"};

namespace {

// Common exit for refused accesses: unknown names, wrong types and read-only properties all end
// here. It does not return, so callers carry on without a return of their own.
[[noreturn]] void UnknownOption(std::u16string_view property, std::u16string_view why) {
    throw EOptionsError(u"Option " + std::u16string(property) + u": " + std::u16string(why));
}

// The table keeps defaults as text; a default that is empty or not a number counts as 0.
std::int32_t DefaultInt(const TOptionDescriptor& d) { return StrToIntDef(d.Default, 0); }

// Exact comparison, unlike ListHas, which goes by CompareTextLocale.
bool IsOneOf(std::u16string_view name, std::initializer_list<std::u16string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The sender list split at ";" (parts trimmed, empty parts dropped).
void SenderList(std::u16string_view text, TStringListLowLevel& list) { SplitByChars(text, list, u";"); }

bool ListHas(TStringListLowLevel& list, std::u16string_view name) {
    for (std::int32_t i = 0; i < list.Count(); ++i)
        if (CompareTextLocale(list.Get(i), name) == 0) return true;
    return false;
}

}  // namespace

// ---- typed reads and writes ----

std::u16string TEmberModuleOptions::ReadOptionString(std::u16string_view name, std::u16string_view byDefault) {
    // Only a missing name yields the default. A name stored with an empty text gives the empty
    // text back.
    const std::int32_t i = FStorage->IndexOfName(name);
    return i < 0 ? std::u16string(byDefault) : FStorage->GetValue(i);
}

// The default serves twice: when the name is missing and when the stored text is not a number.
std::int32_t TEmberModuleOptions::ReadOptionInt(std::u16string_view name, std::int32_t byDefault) {
    const std::int32_t i = FStorage->IndexOfName(name);
    return i < 0 ? byDefault : StrToIntDef(FStorage->GetValue(i), byDefault);
}

// Any stored number other than 0 is True, so "2" reads as True, while a text that is not a number
// falls back to the default.
bool TEmberModuleOptions::ReadOptionBool(std::u16string_view name, bool byDefault) {
    return ReadOptionInt(name, byDefault ? 1 : 0) != 0;
}

void TEmberModuleOptions::WriteOptionString(std::u16string_view name, std::u16string_view value) {
    FStorage->SetValue(name, value);
}

// The number is stored as signed decimal text, which is why unsigned values with the top bit set
// appear as negative numbers in the table.
void TEmberModuleOptions::WriteOptionInt(std::u16string_view name, std::int32_t value) {
    FStorage->SetValue(name, Format(u"%d", value));
}

void TEmberModuleOptions::WriteOptionBool(std::u16string_view name, bool value) { WriteOptionInt(name, value ? 1 : 0); }

// ---- the table ----

const TOptionDescriptor& TEmberModuleOptions::Descriptor(std::u16string_view property, bool forWrite) const {
    // An alias is followed once, and the descriptor returned is the target's. Accessors must
    // therefore compare d.Property with the target's name, not with the name they were called
    // with; error messages keep the caller's name. The alias has to name a property of the table,
    // since the second result is used untested.
    const TOptionDescriptor* d = FindOptionProperty(property);
    if (!d) UnknownOption(property, u"unknown");
    if (d->Flags & ofAlias) d = FindOptionProperty(d->Alias);
    // Tested after the alias step, so an alias of a read-only property is refused too. Active is
    // let through because SetBool hands it to SetActive instead of writing a key.
    if (forWrite && (d->Flags & (ofComputed | ofField)) && !IsOneOf(d->Property, {u"Active"}))
        UnknownOption(property, u"read-only");
    return *d;
}

// A stored key wins. Without one, versions 1 to 6999 are compatible, while 0 and versions from
// 7000 on are not. The mirror rules of the other accessors ask this on each call, so changing the
// key changes what mirrored options read at once.
bool TEmberModuleOptions::GetCompatibilityMode() {
    return ReadOptionBool(u"CompatibilityMode", FVersion > 0 && FVersion < 7000);
}

bool TEmberModuleOptions::GetBool(std::u16string_view property) {
    const TOptionDescriptor& d = Descriptor(property, false);
    if (d.Type != otBoolean) UnknownOption(property, u"not a Boolean");
    // A constant answers from the table's default without looking at the storage; SetBool drops
    // writes to it for the same reason.
    if (d.Flags & ofConstant) return d.Default == u"1";
    if (d.Flags & ofField) {
        if (d.Property == u"Active") return FActive;
        if (d.Property == u"Loaded") return FLoaded;
    }
    // Views keep no value of their own: they are worked out from other options, each read through
    // its own accessor so that its rules apply. A view not named in the tests takes the last
    // return, so a new Boolean view needs its own test before it.
    if (d.Flags & ofView) {
        if (d.Property == u"sndShowSuccessFailureMsg")
            return GetBool(u"sndShowSuccessMsg") || GetBool(u"sndShowFailureMsg");
        if (d.Property == u"sndSendScreenshot") return GetInt(u"sndScreenshot") != ssNone;
        if (d.Property == u"sndUseOnlyActiveWindow") return GetInt(u"sndScreenshot") == ssActiveWindow;
        // loSaveModulesAndProcessesSections
        return GetBool(u"loSaveModulesSection") || GetBool(u"loSaveProcessesSection");
    }
    // In compatibility mode the value of the property named by Alias is the answer, and this
    // option's own key is not consulted.
    if ((d.Flags & ofMirror) && GetCompatibilityMode()) return GetBool(d.Alias);
    // With the own key stored as "0" and the older one as "1" the result is False; the older key
    // counts only while the own key is missing or not a number.
    if (d.Flags & ofDerivedDefault)  // loHideRTLLeaks: the older key gives the default
        return ReadOptionBool(d.Key, ReadOptionBool(d.Alias, d.Default == u"1"));
    // SSL and TLS of the SMTP senders exclude each other: SSL reads False
    // while TLS is set.
    if (d.Property == u"SendSMTPClientSSL" && GetBool(u"SendSMTPClientTLS")) return false;
    if (d.Property == u"SendSMTPServerSSL" && GetBool(u"SendSMTPServerTLS")) return false;
    return ReadOptionBool(d.Key, d.Default == u"1");
}

void TEmberModuleOptions::SetBool(std::u16string_view property, bool value) {
    const TOptionDescriptor& d = Descriptor(property, true);
    if (d.Type != otBoolean) UnknownOption(property, u"not a Boolean");
    // Writes to a constant are ignored silently, whereas computed and field properties already
    // raised an error in Descriptor.
    if (d.Flags & ofConstant) return;
    if (d.Property == u"Active") {
        SetActive(value);
    } else if (d.Property == u"FreezeActivate") {
        SetFreezeActivate(value);
    } else if (d.Property == u"sndShowSuccessFailureMsg") {
        // Both parts take the same value, so False really clears a view that reads True when
        // either part is set.
        SetBool(u"sndShowSuccessMsg", value);
        SetBool(u"sndShowFailureMsg", value);
    } else if (d.Property == u"sndSendScreenshot") {
        // True stores ssApplication whatever was there before, so a stored ssActiveWindow is
        // replaced as well.
        SetInt(u"sndScreenshot", value ? ssApplication : ssNone);
    } else if (d.Property == u"sndUseOnlyActiveWindow") {
        // With screenshots off the write is dropped; otherwise choosing the window kind would
        // switch them on.
        if (GetBool(u"sndSendScreenshot")) SetInt(u"sndScreenshot", value ? ssActiveWindow : ssApplication);
    } else if (d.Flags & ofView) {
        SetBool(u"loSaveModulesSection", value);
        SetBool(u"loSaveProcessesSection", value);
    } else {
        // Turning on one of SSL and TLS clears the other; turning one off leaves the other alone.
        // The left column holds property names, the right column storage keys, because
        // WriteOptionBool takes a key.
        if (value) {
            static constexpr std::u16string_view kExclusive[][2] = {
                {u"SendSMTPClientSSL", u"sndSMTPClientTLS"}, {u"SendSMTPClientTLS", u"sndSMTPClientSSL"},
                {u"SendSMTPServerSSL", u"sndSMTPServerTLS"}, {u"SendSMTPServerTLS", u"sndSMTPServerSSL"}};
            for (const auto& pair : kExclusive)
                if (d.Property == pair[0]) WriteOptionBool(pair[1], false);
        }
        WriteOptionBool(d.Key, value);
        // In compatibility mode reads come from the alias, so the value must be passed on or it
        // would not read back. It goes through SetBool so that the alias's own rules run too.
        if ((d.Flags & ofMirror) && GetCompatibilityMode()) SetBool(d.Alias, value);
    }
}

std::int32_t TEmberModuleOptions::GetInt(std::u16string_view property) {
    const TOptionDescriptor& d = Descriptor(property, false);
    if (d.Type != otInteger && d.Type != otEnum) UnknownOption(property, u"not an integer");
    if (d.Property == u"SendFTPPort") {
        // Mirrors WebPort only while that is not the plain web port.
        const std::int32_t web = GetInt(u"WebPort");
        // In compatibility mode a web port of 8080 is returned as the FTP port; with web port 80,
        // or outside that mode, the own key counts.
        return web != 80 && GetCompatibilityMode() ? web : ReadOptionInt(d.Key, DefaultInt(d));
    }
    if ((d.Flags & ofMirror) && GetCompatibilityMode()) return GetInt(d.Alias);
    // A server port that was not stored follows the current SMTPPort rather than a fixed number.
    if (d.Property == u"SMTPServerPort") return ReadOptionInt(d.Key, GetInt(u"SMTPPort"));
    // Only the default depends on WebSSL; a stored port stays as it is when WebSSL changes.
    if (d.Property == u"WebPort") return ReadOptionInt(d.Key, GetBool(u"WebSSL") ? 443 : 80);
    return ReadOptionInt(d.Key, DefaultInt(d));
}

void TEmberModuleOptions::SetInt(std::u16string_view property, std::int32_t value) {
    const TOptionDescriptor& d = Descriptor(property, true);
    if (d.Type != otInteger && d.Type != otEnum) UnknownOption(property, u"not an integer");
    // Clamping happens on writing only: 0 errors to save becomes 1, and -5 for the terminate
    // button becomes 0. GetInt returns the stored number unchanged. The alias below receives the
    // clamped value.
    if (d.Flags & ofClamped) {
        if (d.Property == u"ErrorsNumberToSave") value = std::max(value, 1);
        if (d.Property == u"ErrorsNumberToShowTerminateBtn") value = std::max(value, 0);
    }
    WriteOptionInt(d.Key, value);
    if ((d.Flags & ofMirror) && GetCompatibilityMode()) SetInt(d.Alias, value);
}

std::uint32_t TEmberModuleOptions::ReadUnsignedKey(const TOptionDescriptor& d) {
    const std::int32_t v = ReadOptionInt(d.Key, DefaultInt(d));
    // Words must lie in 0 to 65535, and range-tested options must not be negative. Other types
    // pass through to the cast below.
    if (d.Type == otWord) {
        if (v < 0 || v > 65535) throw ERangeError();
    } else if ((d.Flags & ofRangeTest) && v < 0) {
        throw ERangeError();
    }
    // For masks a negative number is the same 32 bits read as signed: "-1" gives 0xFFFFFFFF.
    return static_cast<std::uint32_t>(v);
}

std::uint32_t TEmberModuleOptions::GetUnsigned(std::u16string_view property) {
    const TOptionDescriptor& d = Descriptor(property, false);
    // The handle and the version live in fields, so they are answered before the type test and
    // without a key. The handle is cut to 32 bits.
    if (d.Property == u"ModuleHandle") return static_cast<std::uint32_t>(FModuleHandle);
    if (d.Property == u"Version") return FVersion;
    if (d.Type != otMask && d.Type != otUnsigned && d.Type != otWord) UnknownOption(property, u"not unsigned");
    return ReadUnsignedKey(d);
}

void TEmberModuleOptions::SetUnsigned(std::u16string_view property, std::uint32_t value) {
    const TOptionDescriptor& d = Descriptor(property, true);
    if (d.Type != otMask && d.Type != otUnsigned && d.Type != otWord) UnknownOption(property, u"not unsigned");
    // Unsigned options with a range test refuse what their signed text
    // cannot hold; masks take all 32 bits.
    if (d.Type == otUnsigned && (d.Flags & ofRangeTest) && value > 0x7FFFFFFFu) throw ERangeError();
    if (d.Type == otWord && value > 65535) throw ERangeError();
    // The bits are kept, not the number: mask 0x80000000 is stored as "-2147483648", and
    // ReadUnsignedKey casts it back.
    WriteOptionInt(d.Key, static_cast<std::int32_t>(value));
}

std::u16string TEmberModuleOptions::HTMLLayout() {
    // The version counts on its own here: a module of version 6000 gets the older layout even when
    // its CompatibilityMode key is stored as 0.
    const bool older = (FVersion > 0 && FVersion < 7000) || GetCompatibilityMode();
    const std::u16string_view byDefault = older ? kOlderHtmlLayout : kCurrentHtmlLayout;
    // Presence decides, not content. The single key comes first, then the form with one key per
    // line, then the built-in layout, so a layout stored as empty stays empty.
    if (FStorage->IndexOfName(u"HTMLLayout") >= 0) return ReadOptionString(u"HTMLLayout", byDefault);
    if (FStorage->IndexOfName(u"HTMLLayout Count") >= 0)
        return ReadMultiLineOption(u"HTMLLayout Count", u"HTMLLine", byDefault);
    return std::u16string(byDefault);
}

std::u16string TEmberModuleOptions::OutputPath() {
    std::u16string path = ReadOptionString(u"Output Path", GetCompatibilityMode() ? u"" : kDefaultOutputPath);
    // A path that names neither a report file nor ends in a separator is taken for a folder:
    // "C:\Logs" becomes "C:\Logs\". The empty path is left alone, because a lone backslash would
    // mean the root of the drive.
    if (!path.empty() && !IsReportFileExt(path) && path.back() != u'\\' && path.back() != u'/') path += u'\\';
    return path;
}

std::u16string TEmberModuleOptions::EMailSendMode() {
    TStringListLowLevel list;
    SenderList(GetString(u"SenderClasses"), list);
    // The order of these names decides, not the order in the list:
    // "TELMailSMTPClientSender;TELMailMAPISender" gives TELMailMAPISender.
    for (auto name : {u"TELMailSimpleMAPISender", u"TELMailMAPISender", u"TELMailSMTPServerSender",
                      u"TELMailSMTPClientSender"})
        if (ListHas(list, name)) return name;
    // The general SMTP sender counts only when no specific one is listed; _SMTPServerMode then
    // picks which of the two is reported. With no mail sender at all the result is empty.
    if (ListHas(list, u"TELMailSMTPSender"))
        return GetNamedBool(u"_SMTPServerMode") ? u"TELMailSMTPServerSender" : u"TELMailSMTPClientSender";
    return {};
}

std::u16string TEmberModuleOptions::WebSendMode() {
    TStringListLowLevel list;
    SenderList(GetString(u"SenderClasses"), list);
    // As with the mail senders, the first of these names found wins, so a list with both HTTP and
    // FTP reports HTTP.
    for (auto name : {u"TELHTTPSender", u"TELFTPSender", u"TELTrackerBugZillaSender", u"TELTrackerFogBugzSender",
                      u"TELTrackerMantisSender"})
        if (ListHas(list, name)) return name;
    return {};
}

// Replaces the whole sender list by at most two entries, mail first. The separator is added only
// between two names, so clearing one view leaves just the other.
void TEmberModuleOptions::WriteSenderViews(std::u16string_view mail, std::u16string_view web) {
    std::u16string list(mail);
    if (!mail.empty() && !web.empty()) list += u';';
    list += web;
    SetString(u"SenderClasses", list);
}

std::u16string TEmberModuleOptions::GetString(std::u16string_view property) {
    const TOptionDescriptor& d = Descriptor(property, false);
    if (d.Type != otString) UnknownOption(property, u"not a text");
    if (d.Property == u"ModuleName") return FModuleName;
    if (d.Property == u"HTMLLayout") return HTMLLayout();
    if (d.Property == u"OutputPath") return OutputPath();
    if (d.Property == u"EMailSendMode") return EMailSendMode();
    if (d.Property == u"WebSendMode") return WebSendMode();
    // The system's value is only a default: a stored key wins, even when its text is empty.
    if (d.Flags & ofSystemDefault) {
        IOptionsEnvironment& env = OptionsEnvironment();
        std::u16string byDefault;
        if (d.Property == u"OverrideCompanyName") byDefault = env.RegisteredCompany();
        else if (d.Property == u"OverrideComputerName") byDefault = env.ComputerName();
        else if (d.Property == u"OverrideUserEMail") byDefault = env.StoredUserEMail();
        else if (d.Property == u"OverrideUserFullName") byDefault = env.RegisteredOwner();
        else if (d.Property == u"OverrideUserName") byDefault = env.LoggedOnUserName();
        return ReadOptionString(d.Key, byDefault);
    }
    if ((d.Flags & ofMirror) && GetCompatibilityMode()) return GetString(d.Alias);
    std::u16string value = ReadOptionString(d.Key, d.Default);
    // For a secret option an empty text counts as not set, and the environment is asked under the
    // property's name. When the mirror rule applied above, that is the alias's name.
    if (value.empty() && (d.Flags & ofSecret)) value = OptionsEnvironment().StoredPassword(d.Property).Text;
    return value;
}

// Lets a caller tell "no password" from "kept but unreadable", which GetString both returns as a
// text. It must follow the same mirror and key steps as GetString, or it would report on a
// different value.
bool TEmberModuleOptions::KeptPasswordUnreadable(std::u16string_view property) {
    const TOptionDescriptor& d = Descriptor(property, false);
    if (d.Type != otString) UnknownOption(property, u"not a text");
    if (!(d.Flags & ofSecret)) return false;
    if ((d.Flags & ofMirror) && GetCompatibilityMode()) return KeptPasswordUnreadable(d.Alias);
    return ReadOptionString(d.Key, d.Default).empty() && OptionsEnvironment().StoredPassword(d.Property).Unreadable;
}

void TEmberModuleOptions::SetString(std::u16string_view property, std::u16string_view value) {
    const TOptionDescriptor& d = Descriptor(property, true);
    if (d.Type != otString) UnknownOption(property, u"not a text");
    if (d.Property == u"ModuleName") {
        FModuleName = value;
    } else if (d.Property == u"EMailSendMode") {
        // The other view is read before the list is rewritten, so setting the mail sender keeps
        // the web sender, and the other way round.
        WriteSenderViews(value, WebSendMode());
    } else if (d.Property == u"WebSendMode") {
        WriteSenderViews(EMailSendMode(), value);
    } else {
        WriteOptionString(d.Key, value);
        // Mirrored writes reach both keys, so the value survives a change of the compatibility
        // mode. A shell target written this way also turns AppendLogs on.
        if ((d.Flags & ofMirror) && GetCompatibilityMode()) {
            SetString(d.Alias, value);
            if (d.Property == u"SendShellTarget") SetBool(u"AppendLogs", true);
        }
    }
}

TEmberDebugDetails TEmberModuleOptions::csoDebugInfo() {
    // The source-code element is always in the set, so with all four options off it is the only
    // one.
    TEmberDebugDetails set = 1u << ddSourceCode;
    if (GetBool(u"csoShowInvalid")) set |= 1u << ddNone;
    if (GetBool(u"csoShowPointers")) set |= 1u << ddModule;
    if (GetBool(u"csoShowDLLs")) set |= 1u << ddUnit;
    if (GetBool(u"csoShowBPLs")) set |= 1u << ddProcedure;
    return set;
}

// Anything already in the set is discarded. Each element is read through GetBool, so views,
// mirrors and derived defaults count, not just stored keys.
void TEmberModuleOptions::GetLeakCheckOptions(LeakCheckOptionSet& set) {
    set = LeakCheckOptionSet{};
    for (std::size_t n = 0; n < kLeakCheckElements.size(); ++n)
        if (GetBool(kLeakCheckElements[n])) set.Include(static_cast<int>(n));
}

std::uintptr_t TEmberModuleOptions::GetParentWnd() {
    // Window handles carry 32 significant bits in both builds: the stored
    // number is the handle's 32 bits, sign-extended back.
    const std::int32_t value = GetNamedInt(u"_ParentWnd");
    // A stored -2 becomes 0xFFFFFFFFFFFFFFFE in a 64-bit build and 0xFFFFFFFE in a 32-bit one.
    return static_cast<std::uintptr_t>(static_cast<std::intptr_t>(value));
}

void TEmberModuleOptions::SetParentWnd(std::uintptr_t handle) {
    // The upper half of a 64-bit handle is dropped here; GetParentWnd rebuilds it from bit 31.
    SetNamedInt(u"_ParentWnd", static_cast<std::int32_t>(static_cast<std::uint32_t>(handle)));
}

}  // namespace tolvane::errorreport
