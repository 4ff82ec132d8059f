// The options object of one module (unit EClasses): every setting of the
// exception-reporting library as text pairs in a name/value store, with the
// option-format version, the customised message texts and the exception
// filters kept beside it in parsed form and in step with it. Each module
// with library data has one, each exception a copy, each sender its own;
// the load, save and conversion code makes temporary ones. The typed
// accessors are driven by the option table (EClassesOptionTable.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "EClassesBase.h"
#include "EClassesFilters.h"
#include "EClassesNameValues.h"
#include "EClassesOptionTable.h"
#include "ETypesMessages.h"

namespace tolvane {
class TStream;
}

namespace tolvane::errorreport {

enum TTerminateBtnOperation : std::uint8_t { tbNone, tbTerminate, tbRestart };
enum TSourceExceptionKind : std::uint8_t { sekCustom, sekMerge, sekFirst, sekLast };
enum TForegroundType : std::uint8_t { ftGeneral, ftCallStack, ftModules, ftProcesses, ftAssembler, ftCPU };

// The 16-byte leak-checking option set: element n is bit n mod 8 of byte n div 8.
struct LeakCheckOptionSet {
    std::uint8_t Bytes[16] = {};
    bool Has(int element) const noexcept { return (Bytes[element >> 3] >> (element & 7)) & 1; }
    void Include(int element) noexcept { Bytes[element >> 3] = static_cast<std::uint8_t>(Bytes[element >> 3] | (1u << (element & 7))); }
};
static_assert(sizeof(LeakCheckOptionSet) == 16);
// The properties of the set's elements 0 to 18, in element order.
extern const std::array<std::u16string_view, 19> kLeakCheckElements;

inline constexpr std::uint16_t kCurrentOptionsVersion = 7001;
inline constexpr std::u16string_view kVersionKey = u"EmberLog Version";
// The section of the options in option files and customised-text files.
inline constexpr std::u16string_view kOptionsSection = u"Exception Log";

class TEncoding;
class TInMemIniFile;

// The markers of an option file.
struct TEOFParams {
    std::u16string OldFileName;   // read when the file holds no options
    std::u16string FirstLine;     // written before the section
    std::u16string LastLine;      // written after it
    std::u16string SectionLine;   // the section name
    std::u16string XMLLastLine;   // a new section goes before this text
};

// The release-6 option sets (bit n = the n-th value of the set's
// enumeration) and the three small numbers of the conversion.
struct TOptionSetsV6 {
    std::int32_t EMailMode = 0;   // 0 none, 1 simple MAPI, 2 SMTP client, 3 SMTP server
    std::int32_t WebMode = 0;     // 0 none, 1 HTTP, 2 HTTPS, 3 FTP, 4 BugZilla, 5 FogBugz, 6 Mantis
    std::int32_t DialogType = 2;  // 0 none, 1 message box, 2 classic, 3 library dialog
    std::uint64_t CompiledFile = 0, CallStack = 0, Show = 0, Leaks = 0, Behaviour = 0, Dialog = 0, Send = 0, Log = 0;
};
// A release-6 value name without a last "V6".
std::u16string OptionNameV6(std::u16string_view name);

class TEmberModuleOptions : public TInterfacedPersistent {
    TOLVANE_CLASS(TEmberModuleOptions, TInterfacedPersistent)

public:
    explicit TEmberModuleOptions(std::u16string_view moduleName = {});
    // The options of the loaded module at Handle, named ModuleName, without
    // the look-up of its handle by name, which takes the system's loader
    // lock: for the module list, which makes them under its own lock.
    TEmberModuleOptions(std::u16string_view moduleName, std::uintptr_t moduleHandle);
    ~TEmberModuleOptions() override;

    // ---- the object (store, parsed parts, copies) ----
    // The store, after the pending texts and filters have been written into it.
    TNameValueStorage& GetStorage();
    void UpdateStorage();
    void StorageUpdated(TObject* sender);
    virtual void SetToDefaultOptions();
    // Nil (defaults), a store or string list, or another options object.
    void Assign(const TObject* source) override;

    std::u16string GetCustomizedText(TMessageType index) const;
    void SetCustomizedText(TMessageType index, std::u16string_view text);
    std::u16string GetCustomizedExpandedText(TMessageType index);

    void AddSenderClass(std::u16string_view className, std::int32_t index = -1);
    void RemoveSenderClass(std::u16string_view className);
    // A text in the multi-line form: CountKey lines under BaseName0, 1, ...
    // read raw from the store; Default when the count is not positive or
    // exceeds the pairs present.
    std::u16string ReadMultiLineOption(std::u16string_view countKey, std::u16string_view baseName,
                                       std::u16string_view byDefault);
    std::u16string OutputFile(std::u16string_view fileName);
    std::u16string OutputLogFile(std::u16string_view baseFile);
    // Every pair with a value as escaped name=value lines sorted without
    // case, "_" keys included, values of secret options masked.
    std::u16string ToString();

    // ---- typed reads and writes ----
    std::u16string ReadOptionString(std::u16string_view name, std::u16string_view byDefault);
    std::int32_t ReadOptionInt(std::u16string_view name, std::int32_t byDefault);
    bool ReadOptionBool(std::u16string_view name, bool byDefault);
    void WriteOptionString(std::u16string_view name, std::u16string_view value);
    void WriteOptionInt(std::u16string_view name, std::int32_t value);
    void WriteOptionBool(std::u16string_view name, bool value);
    std::u16string GetNamedString(std::u16string_view name) { return ReadOptionString(name, {}); }
    bool GetNamedBool(std::u16string_view name) { return ReadOptionBool(name, false); }
    std::int32_t GetNamedInt(std::u16string_view name) { return ReadOptionInt(name, 0); }
    void SetNamedString(std::u16string_view name, std::u16string_view value) { WriteOptionString(name, value); }
    void SetNamedBool(std::u16string_view name, bool value) { WriteOptionBool(name, value); }
    void SetNamedInt(std::u16string_view name, std::int32_t value) { WriteOptionInt(name, value); }

    // ---- option properties by name (the option table) ----
    // Unknown properties and type mismatches raise EOptionsError.
    bool GetBool(std::u16string_view property);
    void SetBool(std::u16string_view property, bool value);
    std::int32_t GetInt(std::u16string_view property);  // integers and enumerations
    void SetInt(std::u16string_view property, std::int32_t value);
    std::uint32_t GetUnsigned(std::u16string_view property);  // masks, unsigned and 16-bit values
    void SetUnsigned(std::u16string_view property, std::uint32_t value);
    std::u16string GetString(std::u16string_view property);
    void SetString(std::u16string_view property, std::u16string_view value);
    // A secret option that the options leave empty while the value kept for
    // the user cannot be read (TKeptPassword::Unreadable): GetString answers
    // no password, yet one was asked for.
    bool KeptPasswordUnreadable(std::u16string_view property);

    bool GetCompatibilityMode();
    TEmberDebugDetails csoDebugInfo();
    void GetLeakCheckOptions(LeakCheckOptionSet& set);
    // "_ParentWnd" as a window handle (sign-extended from its 32 bits).
    std::uintptr_t GetParentWnd();
    void SetParentWnd(std::uintptr_t handle);

    // ---- virtual operations ----
    virtual void SetActive(bool value);
    virtual void SetFreezeActivate(bool value) { WriteOptionBool(u"Freeze Activate", value); }
    virtual std::u16string GetVariable(std::u16string_view name);
    virtual std::u16string ExpandVariables(std::u16string_view text);
    virtual void ConvertOldSection(TStringsLowLevel&) {}

    // ---- the options text, streams and files (EClassesOptionsText.cpp) ----
    // Secret options (passwords) are written only when WithSecrets is set;
    // nothing in the library sets it. They are always read.
    virtual void GetDefaultsText(TStringsLowLevel& lines);
    virtual bool GetFileParams(std::u16string_view fileName, std::u16string_view moduleName, TEOFParams& params,
                               bool forSave);
    // UTF-16 LE without a mark (trimmed), or ANSI with CR LF after every line.
    virtual void SaveToStream(TStream& stream, bool ansi, bool withSecrets = false);
    virtual void SaveToFile(std::u16string_view fileName, bool ansi, bool withSecrets = false);
    // Version 0: the current format; 1 to 6999: the release-6 stream.
    // Encoding nil: by the byte-order mark, else UTF-16 LE. Damaged input
    // resets the object and raises ELoadOptionsError naming the module.
    virtual void LoadFromStream(TStream& stream, std::uint32_t version, const TEncoding* encoding);
    virtual void LoadFromFile(std::u16string_view fileName);
    void LoadOnce(TStream& stream, std::uint32_t version);
    virtual void LoadOptionsFromFile(std::u16string_view fileName, bool defaultDeleteServiceFiles);
    virtual void SaveOptionsToFile(std::u16string_view fileName, bool dontSaveDefaults, bool withSecrets = false);
    void LoadCustomizedTextsFromFile(std::u16string_view fileName);
    void SaveCustomizedTextsToFile(std::u16string_view fileName, bool oldFormat);

    // ---- release-6 formats (EClassesOptionsV6.cpp) ----
    void ReadOptionsStreamV6(TStream& stream);
    void ApplyOptionSetsV6(const TOptionSetsV6& sets);
    void ConvertOptionsIniV6(TInMemIniFile& ini);

    // ---- field-backed properties ----
    const std::u16string& ModuleName() const noexcept { return FModuleName; }
    void SetModuleName(std::u16string_view value) { FModuleName = value; }
    std::uintptr_t ModuleHandle() const noexcept { return FModuleHandle; }
    void SetModuleHandle(std::uintptr_t value) noexcept { FModuleHandle = value; }
    std::uint16_t Version() const noexcept { return FVersion; }
    bool Loaded() const noexcept { return FLoaded; }
    bool Active() const noexcept { return FActive; }
    bool NeedUpdate() const noexcept { return FNeedUpdate; }
    TEmberExceptionsFilters& ExceptionsFilters() noexcept { return *FExceptionsFilters; }
    void SetExceptionsFilters(const TEmberExceptionsFilters& filters);

    TNotifyEvent _DeleteNotify;

protected:
    // Another options object (Assign from this), a store or a string list
    // (from the written-back store).
    void AssignTo(TObject& dest) const override;

    bool FLoaded = false;
    std::uint16_t FVersion = kCurrentOptionsVersion;

private:
    // The text lines of the store that a save writes (escaped, sorted).
    void SavedLines(TStringListLowLevel& lines, bool withSecrets);
    // The reset after a failed load, and the error that names the module.
    void ResetAfterFailedLoad();
    [[noreturn]] void RaiseLoadError(std::u16string_view message);
    const TOptionDescriptor& Descriptor(std::u16string_view property, bool forWrite) const;
    std::u16string HTMLLayout();
    std::u16string OutputPath();
    std::u16string EMailSendMode();
    std::u16string WebSendMode();
    std::uint32_t ReadUnsignedKey(const TOptionDescriptor& d);
    void WriteSenderViews(std::u16string_view mail, std::u16string_view web);

    TOwned<TNameValueStorage> FStorage;
    std::u16string FModuleName;
    std::uintptr_t FModuleHandle = 0;
    std::array<std::u16string, kMessageTypeCount> FCustomizedTexts;
    TOwned<TEmberExceptionsFilters> FExceptionsFilters;
    std::uint8_t FProjectID[16] = {};
    bool FNeedUpdate = false;
    bool FActive = false;
};

}  // namespace tolvane::errorreport
