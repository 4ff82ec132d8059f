// The module list under Wine: the process-wide list against the process's
// own memory map as Linux sees it (/proc/<pid>/maps through drive Z:),
// address lookup inside, below and between images, unloading and Cleanup,
// library data as a resource and appended to a file, version texts,
// compilation dates against the file's own header bytes, and the report
// table's layout, and the list kept whole while other threads load and
// unload libraries and build call stacks. The PE reader's attach mode on loaded system modules is
// checked against its file mode here too.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ECallStackWin.h"
#include "ELowLevel.h"
#include "ELowLevelModules.h"
#include "EModules.h"
#include "EStackTracing.h"
#include "EPEImageWin.h"
#include "EStrConsts.h"
#include "EToolsWin.h"
#include "Exception.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

std::u16string Lower(std::u16string s) {
    for (auto& c : s)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    return s;
}

std::u16string BaseName(std::u16string_view path) {
    const std::size_t slash = path.find_last_of(u"\\/");
    return Lower(std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1)));
}

std::string ReadWhole(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// This process's memory map as Linux lists it. Wine opens files in its
// server, so /proc/self names the server: the map is the one of a process
// of this program that has a file with a unique name mapped.
std::string OwnProcMaps() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::string marker = "modules_maps_marker_" + std::to_string(GetCurrentProcessId()) + "_" +
                               std::to_string(GetTickCount64()) + ".bin";
    const std::wstring markerPath = std::wstring(temp) + std::wstring(marker.begin(), marker.end());
    HANDLE file = CreateFileW(markerPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::vector<char> page(4096, 'm');
    DWORD written = 0;
    WriteFile(file, page.data(), 4096, &written, nullptr);
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    const void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    std::string found;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(L"Z:\\proc\\*", &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name.empty() || name.find_first_not_of(L"0123456789") != std::wstring::npos) continue;
            const std::string dir = "Z:\\proc\\" + std::string(name.begin(), name.end());
            if (ReadWhole(dir + "\\cmdline").find("environment_modules_tests") == std::string::npos) continue;
            std::string maps = ReadWhole(dir + "\\maps");
            if (maps.find(marker) != std::string::npos) {
                found = std::move(maps);
                break;
            }
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    if (view) UnmapViewOfFile(view);
    if (mapping) CloseHandle(mapping);
    CloseHandle(file);
    return found;
}

// The lowest mapped address of every .dll and .exe file of this process,
// by lower-case base name, as Linux lists the mappings.
std::map<std::u16string, std::uintptr_t> ProcMapsImages() {
    std::map<std::u16string, std::uintptr_t> images;
    std::istringstream maps(OwnProcMaps());
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        std::string range, perms, offset, dev, inode, path;
        in >> range >> perms >> offset >> dev >> inode;
        std::getline(in >> std::ws, path);
        if (path.size() < 4) continue;
        std::string ext = path.substr(path.size() - 4);
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (ext != ".dll" && ext != ".exe") continue;
        const std::uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const std::u16string name = BaseName(Utf8ToUtf16(path));
        auto [it, added] = images.emplace(name, start);
        if (!added) it->second = std::min(it->second, start);
    }
    return images;
}

TEST(EModules, ProcessListEqualsTheProcessMemoryMap) {
    TEmberModulesListEx* list = CurrentModulesList();
    ASSERT_NE(list, nullptr);
    const auto maps = ProcMapsImages();
    ASSERT_FALSE(maps.empty()) << "no memory map of this process under Z:\\proc";
    std::map<std::u16string, std::uintptr_t> ours;
    std::uintptr_t previous = 0;
    for (std::int32_t i = 0; i < list->Count(); ++i) {
        const TEmberModuleInfo& m = *list->LockedItem(i);
        EXPECT_GT(m.Handle, previous) << "sorted by handle, each once";
        previous = m.Handle;
        ours.emplace(BaseName(m.Name), m.Handle);
        EXPECT_GT(m.VirtualSize, 0u);
    }
    // Every image Linux maps from a file is listed at its lowest address,
    // and every listed module is mapped there.
    // (Files Wine maps as data only, such as its API-set schema, are no
    // module the system knows by name.)
    for (const auto& [name, base] : maps) {
        auto it = ours.find(name);
        if (it == ours.end()) {
            EXPECT_EQ(GetModuleHandleW(ToWide<wchar_t>(name).c_str()), nullptr) << Utf16ToUtf8(name);
            continue;
        }
        EXPECT_EQ(it->second, base) << Utf16ToUtf8(name);
    }
    EXPECT_GE(ours.size(), 5u);
    for (const auto& [name, handle] : ours) EXPECT_EQ(maps.count(name), 1u) << Utf16ToUtf8(name);
}

TEST(EModules, AddressLookupInsideBelowAndBetweenImages) {
    TEmberModulesListEx* list = CurrentModulesList();
    ASSERT_NE(list, nullptr);
    const auto kernel = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(L"kernel32.dll"));
    const void* inside = reinterpret_cast<const void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount"));
    EXPECT_EQ(list->HandleOfAddress(inside), kernel);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(FindModuleOfAddress(inside)), kernel);  // through the hook
    EXPECT_EQ(list->HandleOfAddress(reinterpret_cast<const void*>(0x1000)), 0u);
    // The first byte after each image (when no other module starts there) is in a gap.
    std::int32_t gaps = 0;
    for (std::int32_t i = 0; i + 1 < list->Count(); ++i) {
        const TEmberModuleInfo& m = *list->LockedItem(i);
        const std::uintptr_t end = m.Handle + m.VirtualSize;
        if (list->LockedItem(i + 1)->Handle <= end) continue;
        EXPECT_EQ(list->HandleOfAddress(reinterpret_cast<const void*>(end)), 0u);
        EXPECT_EQ(list->HandleOfAddress(reinterpret_cast<const void*>(end - 1)), m.Handle);
        ++gaps;
    }
    EXPECT_GT(gaps, 0);
    // Each image's first and last byte, the last image's included, and the
    // ends of the address space.
    for (std::int32_t i = 0; i < list->Count(); ++i) {
        const TEmberModuleInfo& m = *list->LockedItem(i);
        if (m.Handle == 0) continue;
        EXPECT_EQ(list->HandleOfAddress(reinterpret_cast<const void*>(m.Handle)), m.Handle);
        EXPECT_EQ(list->HandleOfAddress(reinterpret_cast<const void*>(m.Handle + m.VirtualSize - 1)), m.Handle);
    }
    EXPECT_EQ(list->HandleOfAddress(nullptr), 0u);
    EXPECT_EQ(list->HandleOfAddress(reinterpret_cast<const void*>(UINTPTR_MAX)), 0u);
    EXPECT_EQ(list->ModuleInfoByHandle(0), nullptr);
}

TEST(EModules, ExtentsLookupGivesTheEntrysCodeAndData) {
    TEmberModulesListEx* list = CurrentModulesList();
    ASSERT_NE(list, nullptr);
    HMODULE lib = LoadLibraryW(ToWide<wchar_t>(Utf8ToUtf16(MODULES_FIXTURE_DLL)).c_str());
    ASSERT_NE(lib, nullptr);
    list->Refresh(false);
    const auto at = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
    std::int32_t checked = 0;
    bool fixture = false;
    for (std::int32_t i = 0; i < list->Count(); ++i) {
        TEmberModuleInfo m;
        {
            TEmberModulesListEx::TScopeLock lock(*list);
            m = *list->LockedItem(i);
        }
        if (m.Handle == 0) continue;
        SCOPED_TRACE(Utf16ToUtf8(m.Name));
        fixture = fixture || m.Handle == reinterpret_cast<std::uintptr_t>(lib);
        for (const std::uintptr_t a : {m.Handle, at(m.CodeBegin), m.Handle + m.VirtualSize - 1}) {
            TEmberModulesListEx::TExtents e;
            ASSERT_TRUE(list->ExtentsOfAddress(reinterpret_cast<const void*>(a), e));
            EXPECT_EQ(e.Handle, m.Handle);
            EXPECT_EQ(e.CodeBegin, at(m.CodeBegin));
            EXPECT_EQ(e.CodeEnd, at(m.CodeEnd));
            EXPECT_EQ(e.DataBegin, at(m.DataBegin));
            EXPECT_EQ(e.DataEnd, at(m.DataEnd));
        }
        ++checked;
    }
    EXPECT_TRUE(fixture) << "a module loaded since the list was made";
    EXPECT_GE(checked, 5);
    TEmberModulesListEx::TExtents none;
    EXPECT_FALSE(list->ExtentsOfAddress(reinterpret_cast<const void*>(0x1000), none));
    EXPECT_FALSE(list->ExtentsOfAddress(reinterpret_cast<const void*>(UINTPTR_MAX), none));
    FreeLibrary(lib);
}

TEST(EModules, PlainListAddsOnlyWhileRefreshingTheProcessListAlways) {
    auto plain = CreateObject<TEmberModulesList>();
    const auto kernel = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(L"kernel32.dll"));
    EXPECT_EQ(plain->ModuleInfoByHandle(kernel), nullptr);
    plain->Refresh(true);
    ASSERT_NE(plain->ModuleInfoByHandle(kernel), nullptr);
    EXPECT_EQ(BaseName(plain->ModuleInfoByHandle(kernel)->Name), u"kernel32.dll");
    auto copy = CreateObject<TEmberModulesList>();
    copy->Assign(plain.get());
    EXPECT_EQ(copy->Count(), plain->Count());
    EXPECT_NE(CurrentModulesList()->ModuleInfoByHandle(kernel), nullptr);
}

TEST(EModules, UnloadedModuleKeepsItsEntryWithHandleZeroAtTheFront) {
    TEmberModulesListEx* list = CurrentModulesList();
    HMODULE lib = LoadLibraryW(ToWide<wchar_t>(Utf8ToUtf16(MODULES_FIXTURE_DLL)).c_str());
    ASSERT_NE(lib, nullptr);
    const auto handle = reinterpret_cast<std::uintptr_t>(lib);
    PEmberModuleInfoEx entry = list->ModuleInfoByHandleEx(handle);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->BaseInfo.Version, u"1.2.3.4");
    EXPECT_EQ(entry->BaseInfo.Description, u"Modules fixture | list test");
    EXPECT_EQ(entry->BaseInfo.ModuleType, mtLibrary);
    EXPECT_EQ(entry->ExtraInformation.EmberVersion, 7001);
    EXPECT_NE(entry->ExtraInformation.Options, nullptr);
    EXPECT_TRUE(ModuleHasELDataResource(lib));
    EXPECT_TRUE(IsModuleKnown(lib));
    const std::int32_t count = list->Count();
    ASSERT_TRUE(FreeLibrary(lib));
    list->Cleanup();
    EXPECT_EQ(list->Count(), count);
    EXPECT_EQ(list->LockedItem(0), &entry->BaseInfo);
    EXPECT_EQ(entry->BaseInfo.Handle, 0u);
    EXPECT_EQ(BaseName(entry->BaseInfo.Name), BaseName(Utf8ToUtf16(MODULES_FIXTURE_DLL)));
    EXPECT_EQ(list->HandleOfAddress(reinterpret_cast<const void*>(handle + 0x1000)), 0u);
}

// The names a refreshed list gives its modules are the system's long form of
// the loaded file's path, also where several modules share a folder and were
// loaded through a short or differently cased path.
TEST(EModules, NamesAreTheSystemsLongPathsOfTheLoadedFiles) {
    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring folder =
        std::wstring(temp) + L"tolvane modules long folder name " + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring source = ToWide<wchar_t>(Utf8ToUtf16(MODULES_FIXTURE_DLL));
    std::vector<std::wstring> files;
    for (const wchar_t* name :
         {L"\\Long Module Name One.dll", L"\\Long Module Name Two.dll", L"\\third.dll", L"\\Fourth Module.dll"}) {
        files.push_back(folder + name);
        ASSERT_TRUE(CopyFileW(source.c_str(), files.back().c_str(), FALSE));
    }
    // Through the short form, in capitals, one as it is and, in the same
    // folder, one with its file name in capitals.
    wchar_t shortPath[MAX_PATH] = {};
    const DWORD shortLength = GetShortPathNameW(files[0].c_str(), shortPath, MAX_PATH);
    std::wstring upper = files[1];
    for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
    const std::wstring loadAs[] = {shortLength > 0 && shortLength < MAX_PATH ? std::wstring(shortPath) : files[0],
                                   upper, files[2], folder + L"\\FOURTH MODULE.DLL"};
    std::vector<HMODULE> libraries;
    for (const std::wstring& name : loadAs) {
        HMODULE lib = LoadLibraryW(name.c_str());
        ASSERT_NE(lib, nullptr) << Utf16ToUtf8(FromWide<wchar_t>(name.c_str()));
        libraries.push_back(lib);
    }

    auto list = CreateObject<TEmberModulesList>();
    list->Refresh(true);
    int checked = 0;
    for (std::int32_t i = 0; i < list->Count(); ++i) {
        const TEmberModuleInfo& entry = *list->GetItem(i);
        wchar_t loaded[MAX_PATH] = {}, longPath[MAX_PATH] = {};
        const DWORD n = GetModuleFileNameW(reinterpret_cast<HMODULE>(entry.Handle), loaded, MAX_PATH);
        ASSERT_GT(n, 0u);
        const DWORD m = GetLongPathNameW(loaded, longPath, MAX_PATH);
        const std::wstring expected = m > 0 && m < MAX_PATH ? std::wstring(longPath, m) : std::wstring(loaded, n);
        EXPECT_EQ(entry.Name, FromWide<wchar_t>(expected.c_str()));
        ++checked;
    }
    EXPECT_GE(checked, 4);
    // The short form and the one loaded as it is name their files.
    for (std::size_t i : {0, 2}) {
        auto* entry = list->FindModuleInfoByHandle(reinterpret_cast<std::uintptr_t>(libraries[i]));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->Name, FromWide<wchar_t>(files[i].c_str()));
    }

    for (HMODULE lib : libraries) FreeLibrary(lib);
    for (const std::wstring& file : files) DeleteFileW(file.c_str());
    RemoveDirectoryW(folder.c_str());
}

TEST(EModules, VersionTextsOfFiles) {
    struct Row { const char* file; const char16_t* description; const char16_t* version; };
    const Row rows[] = {{MODULES_FIXTURE_DLL, u"Modules fixture | list test", u"1.2.3.4"},
                        {MODULES_ZERO_DLL, u"Zero version", u""},
                        {"Z:\\does\\not\\exist.dll", u"", u""}};
    for (const Row& r : rows) {
        std::u16string description = u"x", version = u"x";
        GetFileVersionInfoText(Utf8ToUtf16(r.file), description, version);
        EXPECT_EQ(description, r.description) << r.file;
        EXPECT_EQ(version, r.version) << r.file;
    }
}

// A copy of the fixture library with a block appended: version word, N-2
// bytes, then N and the signature.
std::u16string AppendedCopy(const char* name, std::uint32_t blockLength, std::uint32_t storedLength, std::uint32_t magic) {
    std::ifstream in(MODULES_ZERO_DLL, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::string block(blockLength, '\0');
    if (blockLength >= 2) block[0] = 0x34, block[1] = 0x12;
    bytes += block;
    bytes.append(reinterpret_cast<const char*>(&storedLength), 4);
    bytes.append(reinterpret_cast<const char*>(&magic), 4);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::u16string path = FromWide<wchar_t>(temp) + Utf8ToUtf16(name);
    std::ofstream(Utf16ToUtf8(path), std::ios::binary) << bytes;
    return path;
}

TEST(EModules, AppendedLibraryDataNeedsAPlausibleLength) {
    struct Row { const char* name; std::uint32_t block, stored, magic; bool has; std::uint16_t version; };
    const Row rows[] = {{"el_ok.dll", 16, 16, 0x100FAB10, true, 0x1234},
                        {"el_magic0.dll", 16, 16, 0x000FAB10, true, 0x1234},
                        {"el_badmagic.dll", 16, 16, 0x200FAB10, false, 0},
                        {"el_short.dll", 1, 1, 0x700FAB10, true, 0},           // below 2
                        {"el_long.dll", 16, 0x7FFFFFF0, 0x700FAB10, true, 0},  // beyond the file
                        {"el_huge.dll", 16, 0xFFFFFFFF, 0x700FAB10, true, 0}};
    for (const Row& r : rows) {
        const std::u16string path = AppendedCopy(r.name, r.block, r.stored, r.magic);
        EXPECT_EQ(ModuleHasAppendedELData(nullptr, path), r.has) << r.name;
        EXPECT_EQ(GetModuleELDataVersion(reinterpret_cast<HMODULE>(0x10000), path), r.version) << r.name;
        DeleteFileW(ToWide<wchar_t>(path).c_str());
    }
    EXPECT_FALSE(ModuleHasAppendedELData(nullptr, u"Z:\\does\\not\\exist.dll"));
}

TEST(EModules, CompilationDateOfA64BitImageIsItsHeaderTimeStamp) {
    // The time stamp read from the file's bytes, not through the reader.
    HMODULE self = GetModuleHandleW(nullptr);
    const std::u16string file = GetModuleFileNameStr(self);
    std::ifstream in(Utf16ToUtf8(file).c_str(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::uint32_t lfanew, stamp;
    std::memcpy(&lfanew, &bytes[60], 4);
    std::memcpy(&stamp, &bytes[lfanew + 8], 4);
    double date = 0;
    const bool found = GetModuleCompilationDate(self, false, date);
    if (sizeof(void*) == 8 && stamp != 0) {
        EXPECT_TRUE(found);
        EXPECT_NEAR(date, 25569.0 + stamp / 86400.0, 1e-6);
    } else if (sizeof(void*) == 4 && !found) {
        // A 32-bit image never uses the header stamp: its resource directory's DOS stamp or nothing.
        EXPECT_EQ(date, 0);
    }
}

TEST(EModules, TableRowsAllHaveTheLengthOfTheSeparators) {
    BuildMessageTable();
    TEmberModulesListEx* list = CurrentModulesList();
    std::u16string text;
    GetModulesListText(list, u"Modules", text);
    std::vector<std::u16string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find(u"\r\n", at);
        ASSERT_NE(end, std::u16string::npos);
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], u"Modules");
    const std::size_t width = lines[1].size();
    EXPECT_EQ(lines[1], std::u16string(width, u'-'));
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].size(), width) << i;
    // The handle column holds the full address: 8 or 16 digits.
    EXPECT_EQ(lines[2].find(u'|', 1), 1 + 2 * sizeof(void*));
    EXPECT_TRUE(list->Formatter().CaptionHeader.empty());  // put back after the call
}

TEST(EModules, EmptyTablesAndCaptions) {
    BuildMessageTable();
    std::u16string text;
    GetModulesListText(nullptr, u"", text);
    EXPECT_EQ(text, u"");
    auto empty = CreateObject<TEmberModulesList>();
    empty->Formatter().Assign(nullptr);
    empty->Formatter().CaptionHeader = u"Head";
    empty->Formatter().Changed();
    // "Handle" is 6 wide but the column is as wide as an address; the others
    // as wide as their captions ("Name", "Description", "Version", "Size",
    // "Modified", "Path"), plus 8 separators.
    const std::size_t dashes = 2 * sizeof(void*) + 4 + 11 + 7 + 4 + 8 + 4 + 8;
    EXPECT_EQ(empty->ToString(), u"Head\r\n" + std::u16string(dashes, u'-') + u"\r\n");
    EXPECT_THROW(empty->Formatter().SetText(u"x"), EAssertionFailed);
    try {
        empty->Formatter().SetText(u"x");
    } catch (const EAssertionFailed& e) {
        EXPECT_NE(e.Message().find(u"Unsuppported"), std::u16string::npos);
    }
}

// The function RVA that a loaded module's own export table holds for Name,
// read straight from memory; -1 when no export has that name.
std::int64_t LoadedExportRva(HMODULE module, const std::string& name) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& exports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto* dir = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + exports.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + dir->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(base + dir->AddressOfNameOrdinals);
    const auto* functions = reinterpret_cast<const DWORD*>(base + dir->AddressOfFunctions);
    for (DWORD i = 0; i < dir->NumberOfNames; ++i)
        if (name == reinterpret_cast<const char*>(base + names[i])) return functions[ordinals[i]];
    return -1;
}

TEST(EModules, AttachedSystemModulesReadAsTheirFiles) {
    InstallWin32PeImageHost();
    for (const wchar_t* name : {L"kernel32.dll", L"ntdll.dll", L"user32.dll"}) {
        HMODULE module = LoadLibraryW(name);
        ASSERT_NE(module, nullptr);
        TELPeImage attached, file;
        attached.AttachLoadedModule(reinterpret_cast<std::uintptr_t>(module), {});
        file.SetFileName(attached.FileName());
        ASSERT_EQ(attached.Status(), stOk);
        ASSERT_EQ(file.Status(), stOk);
        EXPECT_TRUE(attached.AttachedImage());
        TELPeExportFuncList& a = attached.ExportList();
        TELPeExportFuncList& f = file.ExportList();
        ASSERT_EQ(a.Count(), f.Count());
        ASSERT_GT(a.Count(), 10);
        for (std::int32_t i = 0; i < a.Count(); ++i) {
            EXPECT_EQ(a.Items(i).Name(), f.Items(i).Name());
            // The 32-bit Wine clears the entries of kernel32's forwards to its
            // 16-bit kernel in memory, at times: the attached image reads
            // what memory holds.
            if (f.Items(i).IsForwarded() && LoadedExportRva(module, Utf16ToUtf8(f.Items(i).Name())) == 0) {
                EXPECT_EQ(a.Items(i).AddressOrForwardStr(), u"00000000") << Utf16ToUtf8(f.Items(i).Name());
                continue;
            }
            EXPECT_EQ(a.Items(i).AddressOrForwardStr(), f.Items(i).AddressOrForwardStr());
        }
        // A non-forwarded export's address in the loaded module is what the loader gives.
        for (std::int32_t i = 0; i < a.Count(); ++i)
            if (!a.Items(i).IsForwarded()) {
                const std::string n = Utf16ToUtf8(a.Items(i).Name());
                EXPECT_EQ(a.Items(i).MappedAddress(), reinterpret_cast<std::uintptr_t>(GetProcAddress(module, n.c_str()))) << n;
                break;
            }
        const TImageSectionHeader* text = nullptr;
        ASSERT_TRUE(attached.GetSectionHeader(u".text", text));
        EXPECT_EQ(ModuleSectionHeader(module, u".text"), text);
        FreeLibrary(module);
    }
}

// The table's lines between its first and last separator: False when a
// row is not as wide as the separators (a row of an entry that came or
// went while the widths were measured).
bool TableIsWhole(const std::u16string& text, std::string& why) {
    std::vector<std::u16string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find(u"\r\n", at);
        if (end == std::u16string::npos) return why = "unterminated line", false;
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    if (lines.size() < 4) return why = "fewer than four lines", false;
    const std::size_t width = lines.front().size();
    if (lines.front() != std::u16string(width, u'-') || lines.back() != lines.front()) return why = "no separators", false;
    for (const std::u16string& line : lines)
        if (line.size() != width || (line.front() != u'|' && line.front() != u'-'))
            return why = "torn row: " + Utf16ToUtf8(line), false;
    return true;
}

// Two threads load and unload the fixture libraries and make the list take
// them in and drop them again, while two others build their own call stacks
// (each frame's module looked up in the list), read the list's table and
// look up the modules the stacks run in. Every stack frame names the module
// of its handle as the list named it before, and every table is whole.
TEST(EModules, ListStaysWholeWhileLibrariesComeAndGo) {
    ELowLevelStart();  // the global lock the list takes
    EStackTracingStart();
    ECallStackStart();
    BuildMessageTable();
    TEmberModulesListEx* list = CurrentModulesList();
    ASSERT_NE(list, nullptr);
    std::map<std::uintptr_t, std::u16string> names;
    list->Lock();
    for (std::int32_t i = 0; i < list->Count(); ++i)
        if (const PEmberModuleInfo m = list->GetItem(i); m->Handle != 0) names.emplace(m->Handle, m->Name);
    list->Unlock();
    const auto kernel = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(L"kernel32.dll"));
    ASSERT_EQ(names.count(kernel), 1u);

    std::atomic<int> loadersLeft{2};
    std::atomic<int> loads{0}, stacks{0}, tables{0};
    std::vector<std::string> faults[4];
    auto loader = [&](const char* file, std::vector<std::string>& found) {
        const std::wstring name = ToWide<wchar_t>(Utf8ToUtf16(file));
        for (int round = 0; round < 20; ++round) {
            HMODULE lib = LoadLibraryW(name.c_str());
            if (!lib) {
                found.push_back("cannot load " + std::string(file));
                break;
            }
            if (!list->ModuleInfoByHandleEx(reinterpret_cast<std::uintptr_t>(lib))) found.push_back("not listed when loaded");
            FreeLibrary(lib);
            list->Refresh(false);  // the unloaded library's entry goes
            loads.fetch_add(1);
        }
        loadersLeft.fetch_sub(1);
    };
    auto reader = [&](std::vector<std::string>& found) {
        do {
            TOwnedStackList stack(new TGenericStackList(7));
            stack->AfterConstruction();
            BuildForThread(*stack, GetCurrentThread(), 0, 0, 0x1F, false, false, 1u << 7, nullptr);
            if (stack->Entries().empty()) found.push_back("empty stack");
            for (const auto& e : stack->Entries()) {
                const TELLocationInfo& l = e->Location;
                const auto it = names.find(l.Module);
                if (l.Module == 0 && l.ModuleName.empty()) continue;  // outside every listed image
                if (it == names.end()) found.push_back("frame in an unknown module " + std::to_string(l.Module));
                else if (l.ModuleName != it->second) found.push_back("frame names " + Utf16ToUtf8(l.ModuleName));
            }
            stacks.fetch_add(1);
            std::string why;
            if (!TableIsWhole(list->ToString(), why)) found.push_back(why);
            tables.fetch_add(1);
            const PEmberModuleInfo k = list->FindModuleInfoByHandle(kernel);
            if (!k || k->Handle != kernel) found.push_back("kernel32 not found by handle");
        } while (loadersLeft.load() > 0);
    };
    std::thread threads[] = {std::thread(loader, MODULES_FIXTURE_DLL, std::ref(faults[0])),
                             std::thread(loader, MODULES_ZERO_DLL, std::ref(faults[1])),
                             std::thread(reader, std::ref(faults[2])), std::thread(reader, std::ref(faults[3]))};
    for (std::thread& t : threads) t.join();
    for (const auto& found : faults) {
        EXPECT_TRUE(found.empty()) << found.size() << " faults, the first: " << found.front();
    }
    EXPECT_EQ(loads.load(), 40);
    EXPECT_GT(stacks.load(), 0);
    // Both libraries are gone from the list again.
    list->Lock();
    for (std::int32_t i = 0; i < list->Count(); ++i) {
        const std::u16string base = BaseName(list->GetItem(i)->Name);
        if (list->GetItem(i)->Handle == 0) continue;
        EXPECT_NE(base, BaseName(Utf8ToUtf16(MODULES_FIXTURE_DLL)));
        EXPECT_NE(base, BaseName(Utf8ToUtf16(MODULES_ZERO_DLL)));
    }
    list->Unlock();
}

}  // namespace
