// The options text of the module options and its streams and files: the
// text form (sorted escaped name=value lines), saving and loading streams
// and option files (also with the "JDBG" header), option sections inside
// other files through the in-memory INI file, and the customised-text files
// read and written through the system's INI functions. The library data
// reader loads a module's options through LoadOnce; the report run and the
// host program use the file forms.
#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "EClassesIniFile.h"
#include "EClassesOptions.h"
#include "EConfig.h"
#include "EEncoding.h"
#include "EStrConsts.h"
#include "ETools.h"
#include "Format.h"
#include "HandlingOffScope.h"
#include "NumberText.h"
#include "Streams.h"

namespace tolvane::errorreport {

namespace {

// SaveToFile puts this line in front of the options. LoadFromStream drops it together with
// whatever stands before it, and compares whole lines exactly, so a trailing blank or other case
// makes it an ordinary line.
constexpr std::u16string_view kSectionHeader = u"[Exception Log]";
// On loading, this line and what follows it are cut off. The savers here do not write it.
constexpr std::u16string_view kEndMarker = u"EmberLog Last Line -->";
// Of these bytes LoadFromFile reads the first ten: four for the tag, two for the version and four
// for the offset of the data.
constexpr std::size_t kJdbgHeaderSize = 19;

// A line without "=" comes back whole, because substr with npos takes the full length.
std::u16string_view NameOf(std::u16string_view line) { return line.substr(0, line.find(u'=')); }

// A name the option table does not know counts as not secret, so it is saved also without secrets.
bool IsSecretKey(std::u16string_view name) {
    const TOptionDescriptor* d = FindOptionKey(name);
    return d && (d->Flags & ofSecret);
}

// A name compared without case (ASCII letters folded), as the saved text
// holds each name once.
std::u16string FoldedName(std::u16string_view name) {
    std::u16string folded(name);
    for (char16_t& c : folded)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    return folded;
}

// The sort is stable because order decides between lines of equal rank: in the ANSI form the first
// line of a name is the one kept.
void SortOptionLines(std::vector<std::u16string>& lines) {
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::u16string& a, const std::u16string& b) { return CompareListText(a, b) < 0; });
}

}  // namespace

// ---- the text ----

void TEmberModuleOptions::SavedLines(TStringListLowLevel& lines, bool withSecrets) {
    // One line per name compared without case, with the value a load of the
    // text took: of a name given twice the first (the one a look-up finds),
    // of case variants the one spelled as the option's key (the one the
    // option reads), else the first in the store's order.
    struct TChosen {
        std::u16string Line;
        // True if the option table knows the name as this line spells it. A known spelling
        // replaces an unknown one but not another known one.
        bool Known;
    };
    std::vector<TChosen> chosen;
    // Folded name to index in chosen, so that a better spelling found later takes over the same
    // slot instead of adding a second line.
    std::unordered_map<std::u16string, std::size_t> lineOf;
    for (const auto& pair : GetStorage().Data().Items()) {
        std::u16string line = pair.Name + u"=" + EscapeConfigValue(pair.Value);
        // The name is cut from the finished line, as a reload would cut it: a stored name "a=b"
        // with value "c" gives "a=b=c" and counts as "a". It is a view into line, so it must not
        // be used once line has been moved.
        const std::u16string_view name = NameOf(line);
        // Names beginning with an underscore are internal to the store and stay out of the saved
        // text, as do lines with an empty name.
        if (name.empty() || name.front() == u'_' || (!withSecrets && IsSecretKey(name))) continue;
        const bool known = FindOptionKey(name) != nullptr;
        // chosen.size() is the index a new entry is about to get. If the table knows "Activate"
        // but no other spelling, the store order "activate=1", "Activate=0", "ACTIVATE=1" first
        // adds slot 0, then replaces it with "Activate=0", then drops the third line.
        const auto [it, added] = lineOf.emplace(FoldedName(name), chosen.size());
        if (added)
            chosen.push_back({std::move(line), known});
        else if (known && !chosen[it->second].Known)
            chosen[it->second] = {std::move(line), known};
    }
    std::vector<std::u16string> sorted;
    for (auto& c : chosen) sorted.push_back(std::move(c.Line));
    SortOptionLines(sorted);
    TStringsUpdateScope update(lines);
    lines.Clear();
    for (const auto& line : sorted) lines.Add(line);
}

// Saving also changes the object: its version becomes the current one in both the field and the
// store. This has to come before SavedLines, which takes the version line from the store.
void TEmberModuleOptions::SaveToStream(TStream& stream, bool ansi, bool withSecrets) {
    FVersion = kCurrentOptionsVersion;
    WriteOptionInt(kVersionKey, kCurrentOptionsVersion);
    TStringListLowLevel lines;
    SavedLines(lines, withSecrets);
    std::string bytes;
    if (ansi) {
        // The lines as the code page keeps them, sorted and named once as
        // such: a name outside it reads back changed, and so sorted or
        // taken for another name, the next save would differ.
        std::unordered_map<std::u16string, std::size_t> lineOf;
        std::vector<std::u16string> kept;
        // Each line goes to the code page and back, so sorting and the name check see what a later
        // load will see. Two names that differ in characters the code page lacks can become equal
        // here, and then one line is written for both.
        for (std::int32_t i = 0; i < lines.Count(); ++i) kept.push_back(AnsiToText(TextToAnsi(lines.Get(i).str())));
        SortOptionLines(kept);
        for (const auto& line : kept)
            if (lineOf.emplace(FoldedName(NameOf(line)), 0).second) bytes += TextToAnsi(line + u"\r\n");
    } else {
        // Without the last line break, and nothing else taken away: trimmed
        // whole, the text lost what a first option name (a damaged file's)
        // began with, a control character or blank, on every save, until
        // it became a second "EmberLog Version" without a number.
        std::u16string text = lines.Text().str();
        // The Unicode form therefore ends without a line break, while the ANSI form ends its last
        // line with one too.
        if (text.ends_with(u"\r\n")) text.resize(text.size() - 2);
        bytes = TEncoding::Unicode().GetBytes(text);
        // A first name whose bytes begin like a byte-order mark would be
        // read as one: the real mark goes first then.
        const TEncoding* marked = nullptr;
        if (DetectBufferEncodingDef(bytes, marked, nullptr) > 0)
            bytes.insert(0, std::string(TEncoding::Unicode().Preamble()));
    }
    stream.WriteBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

// The whole content is built in memory and handed over in one call at the end, so an exception
// while collecting the options leaves an existing file as it was.
void TEmberModuleOptions::SaveToFile(std::u16string_view fileName, bool ansi, bool withSecrets) {
    TMemoryStream stream;
    const std::u16string header = std::u16string(kSectionHeader) + u"\r\n";
    // The byte-order mark belongs in front of the section header, at the very start of the file,
    // which is why it is written here and not left to SaveToStream.
    const std::string head = ansi ? TextToAnsi(header)
                                  : std::string(TEncoding::Unicode().Preamble()) + TEncoding::Unicode().GetBytes(header);
    stream.WriteBuffer(head.data(), static_cast<std::int64_t>(head.size()));
    SaveToStream(stream, ansi, withSecrets);
    OptionFiles().WriteFile(fileName, stream.Bytes());
}

// ---- loading ----

void TEmberModuleOptions::ResetAfterFailedLoad() {
    // Options read before the error are given up for the defaults, so that a failed load does not
    // leave a mixture of old, new and missing values.
    SetToDefaultOptions();
    FVersion = kCurrentOptionsVersion;
    FNeedUpdate = true;
}

// Does not return. Callers rely on this: LoadFromFile would otherwise go on and seek to an offset
// it has just rejected.
void TEmberModuleOptions::RaiseLoadError(std::u16string_view message) {
    std::u16string module = ExtractFileName(FModuleName);
    // Without a module name the handle identifies the module, as at least eight hex digits:
    // 0x400000 is shown as "00400000".
    if (module.empty() && FModuleHandle != 0) module = Format(u"%.8x", static_cast<std::uint64_t>(FModuleHandle));
    throw ELoadOptionsError(Format(
        TranslatedText(u"EmberLog options for module \"%s\" are damaged or have unsupported format:\r\n%s"), module,
        message));
}

// Replaces the options with those of the stream, from its current position to its end. Version 0
// means that the caller knows none and stands for the current one; 1 to 6999 selects the binary
// reader, higher numbers the text form. After an exception the object holds the defaults.
void TEmberModuleOptions::LoadFromStream(TStream& stream, std::uint32_t version, const TEncoding* encoding) {
    TNameValueStorage& store = GetStorage();
    TStorageUpdate update(store);
    try {
        SetToDefaultOptions();
        if (version == 0) {
            FVersion = kCurrentOptionsVersion;
        } else {
            // Checked before the cast to 16 bits, which would wrap: 72537 would turn into 7001 and
            // pass for a valid version.
            if (version > 65535) throw ERangeError();
            FVersion = static_cast<std::uint16_t>(version);
            WriteOptionInt(kVersionKey, static_cast<std::int32_t>(version));
        }
        const std::uint16_t v = FVersion;
        WriteOptionBool(u"CompatibilityMode", v > 0 && v < 7000);
        // The binary reader does the whole job, including the conversion to current options, so
        // none of the text steps below may run after it.
        if (v < 7000) {
            ReadOptionsStreamV6(stream);
            return;
        }
        // A position beyond the end gives a negative rest, which is taken as no data.
        const std::int64_t left = stream.Size() - stream.Position();
        std::string bytes(static_cast<std::size_t>(left > 0 ? left : 0), '\0');
        stream.ReadBuffer(bytes.data(), static_cast<std::int64_t>(bytes.size()));

        std::size_t mark = 0;
        // An encoding given by the caller serves as the fallback if the bytes carry no mark;
        // without one the fallback is UTF-16. The result is the length of the mark, which is
        // skipped before decoding.
        if (encoding) {
            mark = DetectBufferEncodingDef(bytes, encoding, encoding);
        } else {
            mark = DetectBufferEncodingDef(bytes, encoding, &TEncoding::Unicode());
        }
        const std::u16string text = encoding->GetString(std::string_view(bytes).substr(mark));

        std::vector<std::u16string> lines = SplitTextLines(text);
        // The first header line wins. From "x", "[Exception Log]", "A=1" just "A=1" is left; a
        // text without the header keeps its lines.
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == kSectionHeader) {
                lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(i + 1));
                break;
            }
        // Searched after the header cut, so an end marker in front of the header cannot cut off
        // the options.
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == kEndMarker) {
                lines.resize(i);
                break;
            }
        TStringListLowLevel list;
        for (const auto& line : lines) list.Add(line);
        store.Assign(&list);

        // A version in the text takes precedence over the one the caller passed, which fills in
        // where the text has none.
        if (ReadOptionString(kVersionKey, {}).empty()) WriteOptionInt(kVersionKey, v);
        const std::int32_t stored = ReadOptionInt(kVersionKey, v);
        // The number comes from the text and must fit 16 bits before it is narrowed; the handler
        // below turns the range error into a load error.
        if (stored < 0 || stored > 65535) throw ERangeError();
        FVersion = static_cast<std::uint16_t>(stored);
        // A mode given in the text is kept. Otherwise it follows the version: 6005 switches it on,
        // 7001 off.
        if (ReadOptionString(u"CompatibilityMode", {}).empty())
            WriteOptionBool(u"CompatibilityMode", ReadOptionInt(kVersionKey, 7000) < 7000);
        // Comes after the version and the compatibility mode have been settled, so that the update
        // works with their final values.
        StorageUpdated(nullptr);
        // Binary data has already returned, so this concerns text that itself names a version from
        // 0 to 400.
        if (FVersion <= 400)
            throw EInvalidVersion(TranslatedText(u"Options format is invalid - no version token found"));
    } catch (const ELoadOptionsError& e) {
        // The reset has to come first in these handlers because RaiseLoadError leaves by throwing.
        ResetAfterFailedLoad();
        RaiseLoadError(e.Message());
    } catch (const EStreamError& e) {
        ResetAfterFailedLoad();
        RaiseLoadError(e.Message());
    } catch (const ERangeError& e) {
        // A version number out of range is damaged data too.
        ResetAfterFailedLoad();
        RaiseLoadError(e.Message());
    } catch (const std::bad_alloc&) {
        ResetAfterFailedLoad();
        RaiseLoadError(u"Out of memory");
    } catch (...) {
        // Other exceptions keep their type for the caller, but the options are reset for them as
        // well.
        ResetAfterFailedLoad();
        throw;
    }
}

void TEmberModuleOptions::LoadFromFile(std::u16string_view fileName) {
    TMemoryStream stream(OptionFiles().ReadFile(fileName));
    const std::string& bytes = stream.Bytes();
    // Zero-filled and copied up to the file's length, so a file shorter than the header can be
    // tested without reading past its end; an empty file is then loaded as text.
    std::uint8_t header[kJdbgHeaderSize] = {};
    std::memcpy(header, bytes.data(), std::min(bytes.size(), kJdbgHeaderSize));
    std::uint32_t version = kCurrentOptionsVersion;
    const TEncoding* encoding = nullptr;
    if (std::memcmp(header, "JDBG", 4) == 0) {
        // Low byte first: 59 1B gives 0x1B59, which is 7001.
        version = static_cast<std::uint32_t>(header[4] | header[5] << 8);
        // Also low byte first: 13 00 00 00 gives 19, the position right behind the header. A set
        // top bit makes the value negative, and the check below rejects it.
        const std::int32_t offset =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(header[6]) | static_cast<std::uint32_t>(header[7]) << 8 |
                                      static_cast<std::uint32_t>(header[8]) << 16 |
                                      static_cast<std::uint32_t>(header[9]) << 24);
        // The offset must lie inside the file.
        if (offset < 0 || static_cast<std::uint64_t>(offset) > bytes.size()) {
            // This error arises outside LoadFromStream and its handlers, so the reset is done
            // here.
            ResetAfterFailedLoad();
            RaiseLoadError(u"Stream read error");
        }
        stream.Seek(offset, soBeginning);
    } else {
        // An encoding found here becomes the fallback of LoadFromStream in place of UTF-16. With a
        // "JDBG" header it stays null, and detection happens on the bytes at the offset.
        DetectBufferEncoding(std::string_view(bytes).substr(0, std::min<std::size_t>(bytes.size(), 10)), encoding);
    }
    LoadFromStream(stream, version, encoding);
}

void TEmberModuleOptions::LoadOnce(TStream& stream, std::uint32_t version) {
    if (FLoaded) return;
    // Set before loading, so a load that throws is not tried again: later calls return at once and
    // the object keeps the defaults.
    FLoaded = true;
    LoadFromStream(stream, version, nullptr);
}

// ---- option files ----

bool TEmberModuleOptions::GetFileParams(std::u16string_view fileName, std::u16string_view, TEOFParams& params,
                                        bool) {
    // The parameters are filled in whether or not the file exists. SaveOptionsToFile needs them
    // for a new file and ignores the result.
    params = TEOFParams{};
    params.SectionLine = kOptionsSection;
    return OptionFiles().FileExists(fileName);
}

void TEmberModuleOptions::LoadOptionsFromFile(std::u16string_view fileName, bool defaultDeleteServiceFiles) {
    TNameValueStorage& store = GetStorage();
    TStorageUpdate update(store);
    store.Clear();
    TEOFParams params;
    // A missing file is no error: the options become the defaults, with the caller's choice for
    // DeleteMapAfterCompile if the defaults leave it empty.
    if (!GetFileParams(fileName, FModuleName, params, false)) {
        SetToDefaultOptions();
        if (ReadOptionString(u"DeleteMapAfterCompile", {}).empty())
            WriteOptionBool(u"DeleteMapAfterCompile", defaultDeleteServiceFiles);
        return;
    }
    TInMemIniFile ini(fileName, params.OldFileName, params.FirstLine, params.LastLine, params.SectionLine,
                      params.XMLLastLine);
    TStringListLowLevel lines;
    ini.ReadSectionValues(kOptionsSection, lines);
    // A missing or unreadable number gives 0 and, like 7000 and above, leaves the section as it
    // is. The conversion works on the lines, so it must run before they enter the store.
    const std::int32_t sectionVersion = StrToIntDef(GetListValue(lines, kVersionKey, u""), 0);
    if (sectionVersion >= 1 && sectionVersion <= 6999) ConvertOldSection(lines);
    store.Assign(&lines);
    if (ReadOptionString(u"DeleteMapAfterCompile", {}).empty())
        WriteOptionBool(u"DeleteMapAfterCompile", defaultDeleteServiceFiles);

    const std::uint16_t v = FVersion;
    // A section without a version takes over the one the object already had, unless that is 0.
    if (v != 0 && ReadOptionString(kVersionKey, {}).empty()) WriteOptionInt(kVersionKey, v);
    const std::int32_t stored = ReadOptionInt(kVersionKey, v);
    if (stored < 0 || stored > 65535) throw ERangeError();
    FVersion = static_cast<std::uint16_t>(stored);
    if (ReadOptionString(u"CompatibilityMode", {}).empty())
        WriteOptionBool(u"CompatibilityMode", ReadOptionInt(kVersionKey, 7000) < 7000);
    StorageUpdated(nullptr);

    // Runs last because it needs the version and mode settled above. Besides a version below 7000,
    // a remaining "Email Send Options" of 0 or more also marks release-6 content; a value of -1
    // does not.
    if (GetCompatibilityMode() &&
        (ReadOptionInt(kVersionKey, 7000) < 7000 ||
         (store.IndexOfName(u"Email Send Options") >= 0 && ReadOptionInt(u"Email Send Options", -1) >= 0)))
        ConvertOptionsIniV6(ini);
}

void TEmberModuleOptions::SaveOptionsToFile(std::u16string_view fileName, bool dontSaveDefaults, bool withSecrets) {
    // With a texts collection set, the message texts live in that file, and the loop below leaves
    // their keys out of the section.
    const bool textsFromCollection = !GetString(u"TextsCollection").empty();
    // Both keys go into the store with their current values.
    SetBool(u"ActivateEmberLog", GetBool(u"ActivateEmberLog"));
    WriteOptionBool(u"DeleteMapAfterCompile", ReadOptionBool(u"DeleteMapAfterCompile", true));
    TEOFParams params;
    GetFileParams(fileName, FModuleName, params, true);

    TInMemIniFile ini(fileName, params.OldFileName, params.FirstLine, params.LastLine, params.SectionLine,
                      params.XMLLastLine);
    // Emptied first, so that options now left out, such as those at their default, do not survive
    // with an old value.
    ini.EraseSection(kOptionsSection);
    // The section gets 7001 whatever version the store holds; the loop skips the version key and
    // so cannot replace it.
    ini.WriteString(kOptionsSection, kVersionKey, u"7001");

    TStringListLowLevel lines;
    SavedLines(lines, withSecrets);
    TStringListLowLevel defaults;
    if (dontSaveDefaults) GetDefaultsText(defaults);
    for (std::int32_t i = 0; i < lines.Count(); ++i) {
        const UnicodeString line = lines.Get(i);
        const auto eq = line.view().find(u'=');
        if (eq == std::u16string_view::npos) continue;
        const std::u16string_view name = line.view().substr(0, eq);
        // Already escaped by SavedLines and written as it is; escaping it again would change the
        // value on loading.
        const std::u16string_view value = line.view().substr(eq + 1);
        if (name.empty() || name.front() == u'_' || name == kVersionKey) continue;
        if (textsFromCollection && (name.starts_with(u"Count mt") || name.starts_with(u"mt"))) continue;
        // These two are written even at their default. A missing DeleteMapAfterCompile would be
        // filled by LoadOptionsFromFile with its caller's value, which may differ.
        if (dontSaveDefaults && name != u"Activate" && name != u"DeleteMapAfterCompile") {
            bool isDefault = false;
            for (std::int32_t k = 0; k < defaults.Count() && !isDefault; ++k) {
                const UnicodeString d = defaults.Get(k);
                // Name and value are compared as one text, so a value counts as default if it is
                // written exactly like the default, not if it merely means the same.
                isDefault = d.view().size() == line.view().size() && d.view() == line.view();
            }
            if (isDefault) continue;
        }
        ini.WriteString(kOptionsSection, name, value);
    }
    ini.WriteString(kOptionsSection, kVersionKey, u"7001");
    // Up to here the changes exist in the in-memory file; this call writes them out.
    ini.UpdateFile();
}

void TEmberModuleOptions::GetDefaultsText(TStringsLowLevel& lines) {
    lines.Clear();
    // A scratch object collects the defaults, so the options of this object are not touched.
    auto fresh = CreateObject<TEmberModuleOptions>(u"");
    fresh->FNeedUpdate = true;
    fresh->WriteOptionBool(u"CompatibilityMode", false);
    {
        environment::THandlingOffScope off;
        // Every keyed option with its declared default; views, constants,
        // computed and field-backed options hold nothing of their own, and
        // the activation switch is always saved.
        for (const TOptionDescriptor& d : OptionTable()) {
            if (d.Property.empty() || d.Key.empty() || d.Key.front() == u'_' || d.Property == u"ActivateEmberLog") continue;
            if (d.Flags & (ofView | ofConstant | ofComputed | ofField | ofAlias | ofKeyOnly | ofSystemDefault)) continue;
            // An option that throws does not keep the remaining ones from being filled in.
            try {
                // Reading a value and setting it again stores the default in the spelling the
                // typed setter produces, which the text comparison in SaveOptionsToFile depends
                // on. Options with a derived default get it from their getter; the rest take the
                // text of the table.
                if (d.Type == otMask || d.Type == otUnsigned || d.Type == otWord)
                    fresh->SetUnsigned(d.Property, fresh->GetUnsigned(d.Property));
                else if ((d.Flags & ofDerivedDefault) && d.Type == otBoolean)
                    fresh->SetBool(d.Property, fresh->GetBool(d.Property));
                else if ((d.Flags & ofDerivedDefault) && d.Type != otString)
                    fresh->SetInt(d.Property, fresh->GetInt(d.Property));
                else
                    fresh->WriteOptionString(d.Key, d.Default);
            } catch (...) {
            }
        }
    }
    fresh->AssignTo(lines);
}

// ---- customised-text files ----

void TEmberModuleOptions::LoadCustomizedTextsFromFile(std::u16string_view fileName) {
    TStorageUpdate update(GetStorage());
    TStringListLowLevel lines;
    for (const auto& line : OptionFiles().ReadIniSection(fileName, kOptionsSection)) lines.Add(line);
    for (std::size_t i = 0; i < kMessageTypeCount; ++i) {
        const auto type = static_cast<TMessageType>(i);
        const std::u16string name(kMessageTypeNames[i]);
        // The present text is passed as the fallback for a message the file does not hold.
        SetCustomizedText(type, ReadMultiLineValue(lines, u"Count " + name, name, GetCustomizedText(type)));
    }
    // From now on the options refer to this file, so SaveOptionsToFile leaves the message texts
    // out of its section.
    SetString(u"TextsCollection", StripFileExt(fileName));
}

// Either format starts from a fresh file, so keys of an earlier save do not remain. The new one
// begins with a byte-order mark because the system's INI functions write Unicode only into a file
// that already has one.
void TEmberModuleOptions::SaveCustomizedTextsToFile(std::u16string_view fileName, bool oldFormat) {
    IOptionFiles& files = OptionFiles();
    if (oldFormat)
        files.RemoveFile(fileName);
    else
        files.WriteFile(fileName, TEncoding::Unicode().Preamble());
    for (std::size_t i = 0; i < kMessageTypeCount; ++i) {
        const std::u16string name(kMessageTypeNames[i]);
        const std::u16string text = GetCustomizedText(static_cast<TMessageType>(i));
        if (oldFormat) {
            // The old format spreads a text over numbered keys: two entries of a message N become
            // "Count N"=2, N0 and N1.
            const std::vector<std::u16string> entries = MultiLineEntries(text);
            files.WriteIniValue(fileName, kOptionsSection, u"Count " + name,
                                Format(u"%d", static_cast<std::int32_t>(entries.size())));
            for (std::size_t k = 0; k < entries.size(); ++k)
                files.WriteIniValue(fileName, kOptionsSection, name + Format(u"%d", static_cast<std::int32_t>(k)),
                                    entries[k]);
        } else {
            // The new format keeps a text under one key, so it is escaped to fit on a single INI
            // line.
            files.WriteIniValue(fileName, kOptionsSection, name, EscapeConfigValue(text));
        }
    }
    SetString(u"TextsCollection", StripFileExt(fileName));
}

}  // namespace tolvane::errorreport
