#include "EDebugELWin.h"

#include <algorithm>
#include <optional>
#include <cstring>
#include <vector>

#include "ECompatibilityWin.h"
#include "ELowLevel.h"
#include "EEncrypt.h"
#include "ELowLevelModules.h"
#include "ELowLevelStack.h"
#include "ETools.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// Lines from a routine's first line (its declaration's) to Line; 0 when
// the first line is not known or lies below.
std::int32_t LinesFromDeclaration(std::int32_t line, std::int32_t declLine) {
    return declLine > 0 && declLine <= line ? line - declLine : 0;
}

// Length bytes of a file from Offset (negative: from the end), read with
// sharing for everyone; False when the file or the range cannot be read.
bool ReadFileRange(std::u16string_view fileName, std::int64_t offset, std::int64_t length, std::string& bytes,
                   std::int64_t* fileSize = nullptr) {
    TOwnedHandle file(CreateFileW(ToWide<wchar_t>(fileName).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid()) return false;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.Get(), &size)) return false;
    if (fileSize) *fileSize = size.QuadPart;
    const std::int64_t start = offset < 0 ? size.QuadPart + offset : offset;
    if (length < 0) length = size.QuadPart - start;
    if (start < 0 || length < 0 || start + length > size.QuadPart || length > 0x7FFFFFFF) return false;
    LARGE_INTEGER at;
    at.QuadPart = start;
    if (!SetFilePointerEx(file.Get(), at, nullptr, FILE_BEGIN)) return false;
    bytes.assign(static_cast<std::size_t>(length), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD read = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 24));
        if (!ReadFile(file.Get(), bytes.data() + done, chunk, &read, nullptr) || read == 0) return false;
        done += read;
    }
    return true;
}

bool FileExists(std::u16string_view fileName) {
    const DWORD attributes = GetFileAttributesW(ToWide<wchar_t>(fileName).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Resolves module base + 4096, so that the module's own source loads its
// data (and its options): through the registry when it is there and
// ThroughRegistry is set, else with a source of this kind made for the
// moment. A module's data loads at most once at a time on a thread: loading
// it takes the module list, whose start asks this module's options again.
void LoadDataOfModule(std::uintptr_t module, bool throughRegistry = true) {
    thread_local std::vector<std::uintptr_t> loading;
    if (std::find(loading.begin(), loading.end(), module) != loading.end()) return;
    loading.push_back(module);
    struct TDone {
        ~TDone() { loading.pop_back(); }
    } done;
    if (throughRegistry && DebugELFillLocationHook) {
        TELLocationInfo info;
        DebugELFillLocationHook(module + 4096, info);
        return;
    }
    TELDebugInfoNative source(module);
    try {
        source.InitializeSource();
    } catch (const Exception&) {
        // A module whose data cannot be read keeps its options unloaded.
    }
}

std::u16string ModuleFileName(std::uintptr_t module) {
    std::u16string name;
    ModuleFileNameByHandle(reinterpret_cast<HMODULE>(module), name);
    return name;
}

}  // namespace

TELDebugInfoNative::TELDebugInfoNative(std::uintptr_t module) : TELDebugInfoSource(module) {}

TELDebugInfoNative::~TELDebugInfoNative() = default;

template <class F>
bool TELDebugInfoNative::WithEntry(F&& use) {
    TEmberModulesListEx* list = PeekCurrentModulesList();
    if (list == nullptr || FModule == 0) return false;
    const TEmberModulesListEx::TScopeLock lock(*list);
    const PEmberModuleInfoEx entry = list->ModuleInfoByHandleEx(FModule);
    if (entry == nullptr) return false;
    use(*entry);
    return true;
}

bool TELDebugInfoNative::InitializeSource() {
    FScanner.reset();
    FInline.reset();
    FInlineRead = false;
    FData = TELDebugData{};
    FHasStream = false;
    FListed = false;
    TEmberModulesListEx* list = CurrentModulesList();
    if (list == nullptr) return false;
    if (FModule != 0) {
        FListed = WithEntry([](TEmberModuleInfoEx&) {});
        const HMODULE module = reinterpret_cast<HMODULE>(FModule);
        if (FListed) {
            if (ModuleHasELDataResource(module))
                FHasStream = LoadFromResource();
            else if (ModuleHasAppendedELData(module, FileName()))
                FHasStream = LoadAppended();
        }
        if (!FHasStream) FData = TELDebugData{};
    }
    bool sideFile = false;
    if (!FHasStream) {
        FListed = false;
        sideFile = FHasStream = LoadSideFile();
    }
    if (!FHasStream) return false;
    if (FListed)
        WithEntry([this](TEmberModuleInfoEx& entry) {
            FData.HasModuleInfo = true;
            FData.EmberVersion = entry.ExtraInformation.EmberVersion;
            FData.ModuleName = entry.BaseInfo.Name;
        });
    FScanner = std::make_unique<TELDebugScanner>(FData);
    // A refused source answers nothing, should anyone still ask it.
    if (!FScanner->ValidFormat() || (sideFile && !FScanner->IsModuleNameValid(FileName()))) {
        FScanner.reset();
        return false;
    }
    return true;
}

bool TELDebugInfoNative::LoadFromResource() {
    std::uint32_t size = 0;
    const void* resource = LoadModuleResource(reinterpret_cast<HMODULE>(FModule), L"ELDATA", MAKEINTRESOURCEW(10), size);
    if (resource == nullptr) return false;
    TMemoryStream stream(std::string(static_cast<const char*>(resource), size));
    return LoadResourceStream(stream);
}

bool TELDebugInfoNative::LoadResourceStream(TStream& stream) {
    try {
        if (!FListed) {
            if (CurrentModulesList() == nullptr) return false;
            FListed = WithEntry([](TEmberModuleInfoEx&) {});
            if (!FListed) return false;
        }
        TELDataHandlers handlers;
        handlers.SetOptions = [this](TStream& s, std::uint16_t version, bool useMain) {
            SetOptions(s, version, useMain);
        };
        handlers.AskPassword = [this](std::uintptr_t module, std::uint32_t code) { return AskPassword(module, code); };
        handlers.LoadDebugInfo = [this](TStream& s, std::int32_t length) {
            if (length < 1) return;
            FData.Stream.resize(static_cast<std::size_t>(length));
            s.ReadBuffer(FData.Stream.data(), length);
        };
        handlers.ExtensionArea = [this](std::string_view extension) { FData.Extension.assign(extension); };
        handlers.MainModule = reinterpret_cast<std::uintptr_t>(MainModuleHandle());
        std::uint16_t version = 0;
        double date = 0;
        bool useMain = false;
        LoadELData(stream, FModule, handlers, version, date, useMain);
        WithEntry([&](TEmberModuleInfoEx& entry) {
            if (version != 0) entry.ExtraInformation.EmberVersion = version;
            if (date != 0) entry.ExtraInformation.CompilationDate = date;
        });
        return !FData.Stream.empty();
    } catch (...) {
        return false;
    }
}

bool TELDebugInfoNative::LoadAppended() {
    try {
        const std::u16string file = FileName();
        std::string tail;
        std::int64_t fileSize = 0;
        if (!ReadFileRange(file, -8, 8, tail, &fileSize)) return false;
        std::int32_t blockLength = 0;
        std::memcpy(&blockLength, tail.data(), 4);
        if (blockLength < 0 || blockLength > fileSize - 8) return false;
        std::string block;
        if (!ReadFileRange(file, -(std::int64_t(blockLength) + 8), std::int64_t(blockLength) + 8, block)) return false;
        TMemoryStream stream(std::move(block));
        std::uint16_t version = 0;
        double date = 0;
        std::string debug;
        bool loaded = false;
        // The options are the entry's: read into under the list's lock.
        WithEntry([&](TEmberModuleInfoEx& entry) {
            loaded = LoadAppendedELData(stream, entry.ExtraInformation.Options, version, date, debug);
            if (!loaded) return;
            entry.ExtraInformation.EmberVersion = version;
            entry.ExtraInformation.CompilationDate = date;
        });
        if (!loaded) return false;
        FData.Stream = std::move(debug);
        return !FData.Stream.empty();
    } catch (...) {
        return false;
    }
}

bool TELDebugInfoNative::LoadSideFile() {
    const std::u16string file = FileName();
    if (file.empty()) return false;
    const std::u16string side = StripFileExt(file) + u".eldbg";
    if (!FileExists(side)) return false;
    return ReadFileRange(side, 0, -1, FData.Stream) && !FData.Stream.empty();
}

void TELDebugInfoNative::SetOptions(TStream& stream, std::uint16_t version, bool useMainModuleOptions) {
    // The module's own options are loaded under the list's lock, so that no
    // thread reads them half loaded.
    bool hasOptions = false;
    WithEntry([&](TEmberModuleInfoEx& entry) {
        TEmberModuleOptions* options = entry.ExtraInformation.Options;
        if (options == nullptr) return;
        hasOptions = true;
        options->LoadOnce(stream, version);
        useMainModuleOptions = useMainModuleOptions || options->GetBool(u"boUseMainModuleOptions");
    });
    if (!hasOptions && version < 500) {
        // Old settings sit in front of the debug data: read past them.
        TEmberModuleOptions scratch;
        scratch.LoadFromStream(stream, version, nullptr);
    }
    if (!hasOptions || !useMainModuleOptions) return;
    const HMODULE main = MainModuleHandle();
    if (main == ThisModuleHandle()) return;
    TEmberModulesListEx* list = PeekCurrentModulesList();
    if (list == nullptr) return;
    const auto mainHandle = reinterpret_cast<std::uintptr_t>(main);
    // The main module's options: its data loads without the list's lock
    // (loading takes the debug-information list, which comes before it).
    const auto mainOptions = [&]() -> TEmberModuleOptions* {
        const PEmberModuleInfoEx mainInfo = list->ModuleInfoByHandleEx(mainHandle);
        return mainInfo ? mainInfo->ExtraInformation.Options : nullptr;
    };
    bool mainLoaded = false;
    {
        const TEmberModulesListEx::TScopeLock lock(*list);
        TEmberModuleOptions* other = mainOptions();
        if (other == nullptr) return;
        mainLoaded = other->Loaded();
    }
    if (!mainLoaded) LoadDataOfModule(mainHandle);
    WithEntry([&](TEmberModuleInfoEx& entry) {
        TEmberModuleOptions* options = entry.ExtraInformation.Options;
        TEmberModuleOptions* other = mainOptions();
        if (options != nullptr && other != nullptr && other != options) options->Assign(other);
    });
}

bool TELDebugInfoNative::AskPassword(std::uintptr_t, std::uint32_t encryptedMagicCode) {
    FData.EncryptPassword = StartupEncryptionPassword();
    FData.IsValidEncryptPassword = IsValidEncryptedMagic(encryptedMagicCode, FData.EncryptPassword);
    return FData.IsValidEncryptPassword;
}

bool TELDebugInfoNative::GetLocationInfo(std::uintptr_t addr, TELLocationInfo& info) {
    info = TELLocationInfo{};
    info.Address = addr;
    if (!FScanner) return false;
    // The format's offsets are 32-bit: an address beyond them is not this data's.
    const std::int64_t offset = AddrToOffset(addr);
    if (offset < 0 || offset > 0xFFFFFFFFll) return false;
    const std::uint32_t off = static_cast<std::uint32_t>(offset);
    const TELFoundLocation found = FScanner->Find(off);
    if (!found.HasUnit) return false;
    info.UnitName = found.UnitName;
    info.SourceName = found.SourceName;
    info.DebugInfo = this;
    info.BinaryFileName = FileName();
    if (found.HasProc) {
        info.ProcedureName = found.ProcName;
        info.OffsetFromProcName = static_cast<std::int32_t>(off - found.ProcAddr);
        if (found.HasLine) {
            info.LineNumber = found.LineNo;
            info.OffsetFromLineNumber = static_cast<std::int32_t>(off - found.LineAddr);
            info.ProcOffsetLine = LinesFromProcedureStart(found);
        }
        // Code inlined here belongs to the routine its line belongs to: the
        // innermost inlined one (its callers are GetInlineCallers').
        const std::vector<TELInlineFrame> chain = InlineChain(off);
        if (!chain.empty()) {
            const TELInlineFrame& inner = chain.back();
            info.ProcedureName = inner.Name;
            info.OffsetFromProcName = static_cast<std::int32_t>(off - inner.Start);
            if (found.HasLine) info.ProcOffsetLine = LinesFromDeclaration(found.LineNo, inner.DeclLine);
        }
    }
    return true;
}

const TELInlineTable* TELDebugInfoNative::InlineTable() {
    if (!FInlineRead) {
        FInlineRead = true;
        try {
            if (!FData.Extension.empty()) FInline = TELInlineTable::FromExtension(FData.Extension, FData);
        } catch (...) {
            // A damaged table names no inlined routine; the rest of the data serves.
            FInline.reset();
        }
    }
    return FInline.get();
}

std::vector<TELInlineFrame> TELDebugInfoNative::InlineChain(std::uint32_t offset) {
    const TELInlineTable* table = InlineTable();
    if (!table) return {};
    try {
        return table->Chain(offset);
    } catch (...) {
        return {};
    }
}

bool TELDebugInfoNative::GetInlineCallers(std::uintptr_t addr, std::vector<TELLocationInfo>& callers) {
    callers.clear();
    if (!FScanner) return false;
    const std::int64_t offset = AddrToOffset(addr);
    if (offset < 0 || offset > 0xFFFFFFFFll) return false;
    const std::uint32_t off = static_cast<std::uint32_t>(offset);
    const std::vector<TELInlineFrame> chain = InlineChain(off);
    if (chain.empty()) return false;
    const TELFoundLocation found = FScanner->Find(off);
    if (!found.HasProc) return false;
    // Each routine of the chain, from the innermost's caller outwards, at
    // the line of its call of the routine inlined into it.
    for (std::size_t i = chain.size(); i-- > 0;) {
        TELLocationInfo& caller = callers.emplace_back();
        caller.Address = addr;
        caller.DebugInfo = this;
        caller.BinaryFileName = FileName();
        caller.SourceName = chain[i].CallFile;
        caller.UnitName = StripFileExt(chain[i].CallFile);
        caller.LineNumber = chain[i].CallLine;
        if (i > 0) {
            caller.ProcedureName = chain[i - 1].Name;
            caller.OffsetFromProcName = static_cast<std::int32_t>(off - chain[i - 1].Start);
            caller.ProcOffsetLine = LinesFromDeclaration(chain[i].CallLine, chain[i - 1].DeclLine);
        } else {
            caller.ProcedureName = found.ProcName;
            caller.OffsetFromProcName = static_cast<std::int32_t>(off - found.ProcAddr);
            TELFoundLocation at = found;
            at.LineNo = chain[i].CallLine;
            caller.ProcOffsetLine = found.ProcLowestLineNo > 0 ? LinesFromProcedureStart(at) : 0;
        }
    }
    return true;
}

std::u16string TELDebugInfoNative::GetUnitInfoByAddr(std::uintptr_t addr) {
    if (!FScanner) return {};
    const std::int64_t offset = AddrToOffset(addr);
    if (offset < 0 || offset > 0xFFFFFFFFll) return {};
    return FScanner->ModuleNameFromAddr(static_cast<std::uint32_t>(offset));
}

const TELDebugInfoSourceClass kELDebugInfoNativeClass{
    "TELDebugInfoNative", false,
    [](std::uintptr_t module) -> std::unique_ptr<TELDebugInfoSource> {
        return std::make_unique<TELDebugInfoNative>(module);
    }};

TEmberModuleOptions* GetModuleOptionsFromData(HMODULE module) {
    // Never the list's creation: the list asks this hook while it is made.
    TEmberModulesListEx* list = PeekCurrentModulesList();
    if (list == nullptr) return nullptr;
    const auto handle = reinterpret_cast<std::uintptr_t>(module);
    const auto options = [&]() -> TEmberModuleOptions* {
        const PEmberModuleInfoEx info = list->ModuleInfoByHandleEx(handle);
        return info ? info->ExtraInformation.Options : nullptr;
    };
    const auto loaded = [&]() -> std::optional<bool> {
        const TEmberModulesListEx::TScopeLock lock(*list);
        const TEmberModuleOptions* found = options();
        if (found == nullptr) return std::nullopt;
        return found->Loaded();
    };
    const std::optional<bool> before = loaded();
    if (!before) return nullptr;
    // Loading takes the debug-information list, which comes before the
    // module list's lock: the data loads without it.
    if (!*before) {
        LoadDataOfModule(handle);
        // A library loaded again at its former place keeps the registry's
        // source of its first load, which reads no data again: its new
        // entry's options are read with a source of their own.
        if (loaded() == false) LoadDataOfModule(handle, false);
    }
    const TEmberModulesListEx::TScopeLock lock(*list);
    return options();
}

void EDebugELStart() {
    ModuleOptionsHook = &GetModuleOptionsFromData;
    // The sources' file names, unless the registry's binding gave them already.
    if (DebugInfoModuleFileNameHook == nullptr) DebugInfoModuleFileNameHook = &ModuleFileName;
    if (RegisterDebugInfoSourceClassFirstHook) RegisterDebugInfoSourceClassFirstHook(kELDebugInfoNativeClass);
}

void EDebugELStop() {}

}  // namespace tolvane::errorreport
