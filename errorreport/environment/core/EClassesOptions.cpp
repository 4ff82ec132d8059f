/*
 * Keeps the text store of a module's options in step with the message texts and exception filters
 * held beside it in parsed form. SetCustomizedText and SetExceptionsFilters change the parsed copy
 * and raise FNeedUpdate; GetStorage writes such pending changes into the store before handing it
 * out. In the other direction the store's OnUpdate event runs StorageUpdated, which rebuilds
 * version, texts and filters from the pairs. Code that touches FStorage directly therefore does
 * not see pending changes. On top of this sit the sender class list, the log file names and the
 * sorted text listing.
 */
#include "EClassesOptions.h"

#include <algorithm>
#include <vector>

#include "EClassesEnvironment.h"
#include "EConfig.h"
#include "EPChars.h"
#include "ECoreChecks.h"
#include "EInfoFormat.h"
#include "EStrConsts.h"
#include "ETools.h"
#include "Format.h"
#include "NumberText.h"

namespace tolvane::errorreport {

namespace {

// The stored key of a customised text: the value name, and for the send
// dialog's texts in options older than version 500 the older "mtSMTP" names.
std::u16string TextKey(std::size_t index, std::uint16_t version) {
    const std::u16string_view name = kMessageTypeNames[index];
    // Six characters is the length of "mtSend", so the name mtSendDialog_Caption becomes
    // mtSMTPDialog_Caption.
    if (version < 500 && index >= mtSendDialog_Caption && index <= mtSendDialog_Sending)
        return u"mtSMTP" + std::u16string(name.substr(6));
    return std::u16string(name);
}

std::u16string ChangeFileExt(std::u16string_view name, std::u16string_view ext) {
    const auto dot = name.find_last_of(u'.');
    const auto slash = name.find_last_of(u"\\/:");
    // A dot before the last separator belongs to a folder: "C:\a.b\log" with ".el" gives
    // "C:\a.b\log.el". An empty ext strips the extension.
    if (dot == std::u16string_view::npos || (slash != std::u16string_view::npos && dot < slash))
        return std::u16string(name) + std::u16string(ext);
    return std::u16string(name.substr(0, dot)) + std::u16string(ext);
}

// Name_Suffix.ext from Name.ext.
std::u16string AddSuffix(std::u16string_view name, std::u16string_view suffix) {
    // The bare name is a prefix of the full one, so its length is also where the extension starts:
    // "log.el" with "PC" gives "log_PC.el".
    const std::u16string bare = ChangeFileExt(name, u"");
    return bare + u"_" + std::u16string(suffix) + std::u16string(name.substr(bare.size()));
}

}  // namespace

// An empty module name means handle 0, without a look-up.
TEmberModuleOptions::TEmberModuleOptions(std::u16string_view moduleName)
    : TEmberModuleOptions(moduleName, moduleName.empty() ? 0 : OptionsEnvironment().ModuleHandleOf(moduleName)) {}

TEmberModuleOptions::TEmberModuleOptions(std::u16string_view moduleName, std::uintptr_t moduleHandle) {
    FVersion = kCurrentOptionsVersion;
    FStorage = CreateObject<TNameValueStorage>();
    FStorage->OnUpdate = TNotifyEvent::Of<&TEmberModuleOptions::StorageUpdated>(this);
    FModuleName = moduleName;
    FModuleHandle = moduleHandle;
    SetName(Format(u"TEmberModuleOptions for %u: %s", static_cast<std::uint64_t>(FModuleHandle), FModuleName));
    FExceptionsFilters = CreateObject<TEmberExceptionsFilters>(this);
    FExceptionsFilters->SetName(
        Format(u"TEmberExceptionsFilters for %u: %s", static_cast<std::uint64_t>(FModuleHandle), FModuleName));
    // Comes last because it runs StorageUpdated, which needs both the store and the filters. The
    // qualified call makes plain that an override in a derived class does not run during
    // construction.
    TEmberModuleOptions::SetToDefaultOptions();
}

TEmberModuleOptions::~TEmberModuleOptions() {
    // The listener is told while store and filters still exist. Its exceptions stop here, since
    // one leaving a destructor would end the program.
    if (_DeleteNotify) {
        try {
            _DeleteNotify(this);
        } catch (...) {
        }
    }
    FExceptionsFilters.reset();
    // Unhooked before the store goes, so that no late event reaches StorageUpdated, which would
    // use the filters already released.
    if (FStorage) FStorage->OnUpdate = {};
    FStorage.reset();
}

TNameValueStorage& TEmberModuleOptions::GetStorage() {
    if (FNeedUpdate) UpdateStorage();
    return *FStorage;
}

void TEmberModuleOptions::UpdateStorage() {
    // Cleared before the first write: StorageUpdated calls this method while the flag is set, so
    // an update event caused by these writes would otherwise start it again.
    FNeedUpdate = false;
    TNameValueStorage& store = *FStorage;
    const bool pending = store.ChangePending();
    {
        TStorageUpdate update(store);
        store.SetValue(kVersionKey, Format(u"%d", static_cast<int>(FVersion)));
        store.Assign(FExceptionsFilters.get());
        for (std::size_t i = 0; i < kMessageTypeCount; ++i) {
            const std::u16string name(kMessageTypeNames[i]);
            // An older multi-line form of the same text would win over the
            // written value at the next re-read: it goes.
            const std::u16string countKey = u"Count " + name;
            if (store.IndexOfName(countKey) >= 0) {
                store.DeleteName(countKey);
                // Deletes upwards from 0 to the first missing number, whatever the count key said.
                for (std::int32_t k = 0; store.IndexOfName(name + Format(u"%d", k)) >= 0; ++k)
                    store.DeleteName(name + Format(u"%d", k));
            }
            store.SetValue(name, FCustomizedTexts[i]);
        }
        // Puts back the state found on entry, so writing out the parsed parts does not itself
        // alter it.
        store.SetChangePending(pending);
    }
}

void TEmberModuleOptions::StorageUpdated(TObject* sender) {
    // Pending texts and filters go into the store first, or the re-read below would lose them.
    // SetToDefaultOptions passes nil to skip this, as it wants the store's content alone.
    if (sender && FNeedUpdate) UpdateStorage();
    // A store without a version key counts as version 400, which also selects the older text keys
    // in TextKey.
    const std::int32_t version = ReadOptionInt(kVersionKey, 400);
    if (version < 0 || version > 65535) throw ERangeError();
    // Three-digit versions 600 to 602 become 6000 to 6002: 601 % 600 is 1, plus 6000 gives 6001.
    // Others stay as they are.
    FVersion = static_cast<std::uint16_t>(version >= 600 && version <= 602 ? version % 600 + 6000 : version);
    FExceptionsFilters->Assign(FStorage.get());
    const TCustomizedTexts& defaults = DefaultMessageTexts();
    // Every text starts from its default, so one that is absent from the store does not keep its
    // earlier value.
    for (std::size_t i = 0; i < kMessageTypeCount; ++i) FCustomizedTexts[i] = defaults[i].str();
    for (std::size_t i = 0; i < kMessageTypeCount; ++i) {
        const std::u16string key = TextKey(i, FVersion);
        const std::u16string countKey = u"Count " + key;
        if (FStorage->IndexOfName(countKey) >= 0) {
            FCustomizedTexts[i] = ReadMultiLineOption(countKey, key, FCustomizedTexts[i]);
        } else {
            const std::int32_t at = FStorage->IndexOfName(key);
            if (at >= 0) FCustomizedTexts[i] = FStorage->GetValue(at);
        }
    }
    FNeedUpdate = false;
}

void TEmberModuleOptions::SetToDefaultOptions() {
    TNameValueStorage& store = GetStorage();
    {
        TStorageUpdate update(store);
        // Read before the store is replaced, because compatibility mode is the one setting that
        // survives a reset; it is written back below.
        const bool compatibility = GetCompatibilityMode();
        FExceptionsFilters->Clear();
        TStringListLowLevel lines;
        lines.Add(std::u16string(kVersionKey) + u"=" + Format(u"%d", static_cast<int>(kCurrentOptionsVersion)));
        store.Assign(&lines);
        WriteOptionBool(u"CompatibilityMode", compatibility);
        StorageUpdated(nullptr);
    }
    SetActive(true);
}

void TEmberModuleOptions::Assign(const TObject* source) {
    if (!source) {
        SetToDefaultOptions();
    } else if (dynamic_cast<const TNameValueStorage*>(source) || dynamic_cast<const TStringsLowLevel*>(source)) {
        TStorageUpdate update(*FStorage);
        FStorage->Assign(source);
    } else if (auto* other = dynamic_cast<const TEmberModuleOptions*>(source)) {
        if (other == this) return;
        // The source loses its const because GetStorage may first have to write its pending texts
        // and filters into its store. Reading FStorage directly would copy without them.
        auto& from = const_cast<TEmberModuleOptions&>(*other);
        {
            TStorageUpdate update(*FStorage);
            FStorage->Assign(&from.GetStorage());
        }
        SetActive(true);
        // An existing module name is kept, and the module handle is not copied in either case.
        if (FModuleName.empty()) FModuleName = from.FModuleName;
    } else {
        TInterfacedPersistent::Assign(source);
    }
}

void TEmberModuleOptions::AssignTo(TObject& dest) const {
    auto& self = const_cast<TEmberModuleOptions&>(*this);
    if (auto* options = dynamic_cast<TEmberModuleOptions*>(&dest)) {
        options->Assign(this);
    } else if (dynamic_cast<TNameValueStorage*>(&dest) || dynamic_cast<TStringsLowLevel*>(&dest)) {
        CallAssignTo(self.GetStorage(), dest);
    } else {
        TInterfacedPersistent::AssignTo(dest);
    }
}

void TEmberModuleOptions::SetExceptionsFilters(const TEmberExceptionsFilters& filters) {
    FExceptionsFilters->Assign(&filters);
    FNeedUpdate = true;
}

std::u16string TEmberModuleOptions::GetCustomizedText(TMessageType index) const {
    // Translation happens on each read; the field keeps the text as it was set.
    return TranslatedText(FCustomizedTexts[index]);
}

void TEmberModuleOptions::SetCustomizedText(TMessageType index, std::u16string_view text) {
    FCustomizedTexts[index] = text;
    FNeedUpdate = true;
}

std::u16string TEmberModuleOptions::GetCustomizedExpandedText(TMessageType index) {
    return ExpandVariables(GetCustomizedText(index));
}

void TEmberModuleOptions::AddSenderClass(std::u16string_view className, std::int32_t index) {
    const std::u16string current = GetString(u"SenderClasses");
    // The first class becomes the whole list, so index is neither used nor checked in this case.
    if (current.empty()) {
        SetString(u"SenderClasses", className);
        return;
    }
    TStringListLowLevel list;
    SplitByChars(current, list, u";");
    // A negative index appends, and an index equal to the count inserts at the end. With "A;B",
    // adding C at 1 gives "A;C;B". Duplicates are not looked for.
    if (index < 0)
        list.Add(className);
    else if (index > list.Count())
        throw EListError(u"List index out of bounds (" + Format(u"%d", index) + u")");
    else
        list.Insert(index, className);
    SetString(u"SenderClasses", JoinStrings(list, u';'));
}

void TEmberModuleOptions::RemoveSenderClass(std::u16string_view className) {
    const std::u16string current = GetString(u"SenderClasses");
    if (current.empty()) return;
    TStringListLowLevel list;
    SplitByChars(current, list, u";");
    for (std::int32_t i = 0; i < list.Count(); ++i) {
        if (CompareTextLocale(list.Get(i), className) == 0) {
            list.Delete(i);
            // Only the first match is removed; later duplicates stay.
            break;
        }
    }
    SetString(u"SenderClasses", JoinStrings(list, u';'));
}

std::u16string TEmberModuleOptions::ReadMultiLineOption(std::u16string_view countKey, std::u16string_view baseName,
                                                        std::u16string_view byDefault) {
    const std::int32_t count = ReadOptionInt(countKey, 0);
    // A count beyond the pairs present comes from a damaged text.
    if (count <= 0 || count > FStorage->Count()) return std::u16string(byDefault);
    std::u16string text;
    for (std::int32_t k = 0; k < count; ++k) {
        std::u16string line = FStorage->GetValueByName(std::u16string(baseName) + Format(u"%d", k));
        // Strips one pair of enclosing quotes, which can protect spaces at the ends of a line. The
        // length test keeps a lone quote from counting as both ends of a pair.
        if (line.size() > 1 && line.front() == u'"' && line.back() == u'"') line = line.substr(1, line.size() - 2);
        text += line;
        text += u"\r\n";
    }
    // Drops the line break after the last line. The count is at least 1 here, so there are always
    // two characters to remove.
    text.resize(text.size() - 2);
    return text;
}

std::u16string TEmberModuleOptions::OutputFile(std::u16string_view fileName) {
    IOptionsEnvironment& env = OptionsEnvironment();
    const std::u16string path = ExpandVariables(OutputPath());
    std::u16string folder, result;
    // A path that names a report file is used whole, and the name in fileName is then ignored.
    if (IsReportFileExt(path)) {
        folder = path;
        result = path;
    } else {
        if (!path.empty())
            folder = path;
        else if (!GetCompatibilityMode())
            folder = env.AppDataFolder() + u"RudaveRiz u.r.i\\EmberLog\\Bug Reports\\" +
                     ExtractFileName(env.ThisModuleFileName()) + u"\\";
        // The two parts are joined as they are, so a configured folder has to end in its
        // separator.
        result = folder + ExtractFileName(fileName);
    }
    // A relative folder, or the empty one of compatibility mode, is placed under the folder of
    // fileName inside the IDE and under that of this module elsewhere.
    if (!IsAbsolutePath(folder))
        result = (env.RunsInsideIDE() ? ExtractFilePath(fileName) : ExtractFilePath(env.ThisModuleFileName())) + result;
    // Folders are created only when a log is to be saved; otherwise the call just works out the
    // name.
    if (GetBool(u"SaveLogFile")) {
        env.ForceDirectories(ExtractFilePath(result));
        env.EnsureAccessibleFileName(result, true, false);
    }
    return result;
}

std::u16string TEmberModuleOptions::OutputLogFile(std::u16string_view baseFile) {
    IOptionsEnvironment& env = OptionsEnvironment();
    std::u16string base(baseFile);
    if (base.empty()) base = FModuleName;
    if (base.empty()) base = env.ThisModuleFileName();
    std::u16string result = OutputFile(ChangeFileExt(base, u".el"));
    // Added after OutputFile has expanded its variables, so %BUGID% stays in the result as literal
    // text. With all three options on, "app.el" becomes "app_%BUGID%_", then the computer name,
    // "_" and the time stamp, then ".el".
    if (GetBool(u"loAddBugIDInLogFileName")) result = AddSuffix(result, u"%BUGID%");
    if (GetBool(u"loAddComputerNameInLogFileName")) {
        std::u16string computer = GetString(u"OverrideComputerName");
        // Characters that Windows forbids in file names become "_": "LAB:7" gives "LAB_7".
        for (char16_t& c : computer)
            if (std::u16string_view(u"\"*/:<>?\\|").find(c) != std::u16string_view::npos) c = u'_';
        result = AddSuffix(result, computer);
    }
    if (GetBool(u"loAddDateInLogFileName")) result = AddSuffix(result, env.NowStamp());
    return result;
}

std::u16string TEmberModuleOptions::ToString() {
    TNameValueStorage& store = GetStorage();
    std::vector<std::u16string> lines;
    for (const auto& pair : store.Data().Items()) {
        if (pair.Value.empty()) continue;
        const TOptionDescriptor* d = FindOptionKey(pair.Name);
        // Masking depends on the ofSecret flag in the row found by exact key, so a new secret
        // option needs that flag to be hidden here.
        const bool secret = d && (d->Flags & ofSecret);
        lines.push_back(pair.Name + u"=" + EscapeConfigValue(secret ? std::u16string(u"********") : pair.Value));
    }
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::u16string& a, const std::u16string& b) { return CompareListText(a, b) < 0; });
    std::u16string text;
    for (const auto& line : lines) text += line + u"\r\n";
    return text;
}

void TEmberModuleOptions::SetActive(bool) { FActive = true; }

std::u16string TEmberModuleOptions::GetVariable(std::u16string_view name) {
    return OptionsEnvironment().GetVariable(name);
}

std::u16string TEmberModuleOptions::ExpandVariables(std::u16string_view text) {
    // Goes through the virtual GetVariable, so a derived class can supply its own variables
    // without overriding the expansion.
    return ExpandEnvVarsByMethod(text, [this](std::u16string_view name) { return GetVariable(name); });
}

}  // namespace tolvane::errorreport
