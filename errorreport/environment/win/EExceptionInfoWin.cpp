#include "EExceptionInfoWin.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <span>
#include <string_view>
#include <typeinfo>

#include "DemangleItanium.h"
#include "EExceptionInfoCppTypes.h"
#include "ELowLevelGuard.h"
#include "ELowLevelModules.h"
#include "ELowLevelProbes.h"
#include "EMemLeaksFilter.h"
#include "EModules.h"
#include "ESysInfoTexts.h"
#include "Exception.h"
#include "UnicodeText.h"

namespace tolvane::errorreport {

namespace {

// The own process's memory for any thread: readable and committed memory
// copied under the low-level guard (no per-thread cache).
class TSharedProcessMemory final : public TMemoryReader {
public:
    TSharedProcessMemory() noexcept : TMemoryReader(int(sizeof(void*))) {}
    bool Read(std::uintptr_t address, void* out, std::size_t size) const noexcept override {
        if (size == 0) return true;
        if (address + size < address) return false;
        const void* source = reinterpret_cast<const void*>(address);
        return QueryAccessibleSize(source, size, 0) == size && GuardedCopy(source, out, size);
    }
    bool IsReadable(std::uintptr_t address, std::size_t size) const noexcept override {
        return IsReadableMemory(reinterpret_cast<const void*>(address), size);
    }
    bool IsExecutable(std::uintptr_t address, std::size_t size) const noexcept override {
        return IsExecutableMemory(reinterpret_cast<const void*>(address), size);
    }
};

// Where a root exception keeps its header, counted from the object.
std::uintptr_t RootHeaderOffset() noexcept {
    static const std::uintptr_t offset = [] {
        const Exception probe(u"");
        return reinterpret_cast<std::uintptr_t>(&probe.Header()) - reinterpret_cast<std::uintptr_t>(&probe);
    }();
    return offset;
}

constexpr int kMaxNameLength = 256;

// A zero-terminated 8-bit name at Address, read without faulting: in
// pieces (each read asks the system about its region), so that a name just
// before an unreadable page is still read.
bool ReadName(const TMemoryReader& memory, std::uintptr_t address, std::string& name) {
    name.clear();
    std::uint8_t piece[64];
    while (name.size() < std::size_t(kMaxNameLength)) {
        const std::size_t want = std::min(sizeof piece, std::size_t(kMaxNameLength) - name.size());
        const std::size_t got = memory.ReadUpTo(address + name.size(), std::span(piece, want));
        if (got == 0) return false;
        for (std::size_t i = 0; i < got; ++i) {
            if (piece[i] == 0) return !name.empty();
            name.push_back(char(piece[i]));
        }
    }
    return false;
}

// The class descriptors of a root exception from its own class to TObject,
// read without faulting; False when the header or the chain is not one of
// this runtime.
bool RootClassChain(const TMemoryReader& memory, std::uintptr_t object, std::vector<std::string>& chain) {
    Exception::THeader header;
    if (object == 0 || !memory.Read(object + RootHeaderOffset(), &header, sizeof header) ||
        header.Signature != Exception::kSignature)
        return false;
    chain.clear();
    auto info = reinterpret_cast<std::uintptr_t>(header.Class);
    for (int i = 0; i < kMaxClassChain && info != 0; ++i) {
        TClassInfo descriptor;
        std::string name;
        if (!memory.Read(info, &descriptor, sizeof descriptor) ||
            !ReadName(memory, reinterpret_cast<std::uintptr_t>(descriptor.Name), name))
            return false;
        chain.push_back(name);
        if (descriptor.Parent == nullptr) return name == "TObject";
        info = reinterpret_cast<std::uintptr_t>(descriptor.Parent);
    }
    return false;
}

// What a guarded call takes from a live object (no allocation inside).
struct TRootFields {
    const Exception* Object;
    const char* ClassName = nullptr;
    const char16_t* Message = nullptr;
    std::size_t MessageLength = 0;
    std::int32_t HelpContext = 0;
    void* StackInfo = nullptr;
};

void ReadRootFields(void* data) noexcept {
    auto& f = *static_cast<TRootFields*>(data);
    f.ClassName = f.Object->ClassInfo().Name;
    f.Message = f.Object->Message().data();
    f.MessageLength = f.Object->Message().size();
    f.HelpContext = f.Object->HelpContext();
    f.StackInfo = f.Object->StackInfo();
}

struct TWhatFields {
    const std::exception* Object;
    char Text[1024];
};

void ReadWhat(void* data) noexcept {
    auto& f = *static_cast<TWhatFields*>(data);
    const char* text = f.Object->what();
    std::size_t n = 0;
    while (text && n + 1 < sizeof f.Text && text[n]) {
        f.Text[n] = text[n];
        ++n;
    }
    f.Text[n] = 0;
}

// Runs Proc on a live object under the guard; without the guard only when
// Size bytes of the object are readable.
bool CallOnObject(TGuardedProc proc, void* data, std::uintptr_t object, std::size_t size) noexcept {
    if (IsGuardInstalled()) return GuardedCall(proc, data);
    if (!IsReadableMemory(reinterpret_cast<const void*>(object), size)) return false;
    proc(data);
    return true;
}

// The type of a C++ object: the recorded one when it is a class type of
// this C++ library, else the one its virtual table names.
const std::type_info* ClassTypeOf(const TMemoryReader& memory, std::uintptr_t object, std::uintptr_t typeInfo) {
    const TClassTypeVTables kinds = ClassTypeVTables();
    auto isClassType = [&](std::uintptr_t type) {
        std::uintptr_t table = 0;
        if (type == 0 || !memory.ReadSlot(type, table)) return false;
        for (std::uintptr_t t : kinds.Table)
            if (t != 0 && t == table) return true;
        return false;
    };
    if (isClassType(typeInfo)) return reinterpret_cast<const std::type_info*>(typeInfo);
    std::uintptr_t vtable = 0;
    if (!memory.ReadSlot(object, vtable) || !IsReadableClassIn(memory, vtable, kinds)) return nullptr;
    std::uintptr_t type = 0;
    if (!memory.ReadSlot(vtable - sizeof(void*), type) || !isClassType(type)) return nullptr;
    return reinterpret_cast<const std::type_info*>(type);
}

std::u16string DemangledTypeName(std::string_view mangledName) {
    const std::u16string mangled = u"_Z" + Utf8ToUtf16(mangledName);
    std::u16string name;
    if (environment::DemangleItanium(mangled, name) && !name.empty()) return name;
    return Utf8ToUtf16(mangledName);
}

std::u16string DemangledTypeName(const std::type_info& type) { return DemangledTypeName(type.name()); }

// The what() of another module's object, called under the guard: its code
// is that module's, found through the object's own vtable (checked by
// FindCppExceptionPart). Only the text's address comes back; the text is
// read without faulting afterwards.
struct TForeignWhat {
    std::uintptr_t Object;
    std::uintptr_t Function;
    const char* Text = nullptr;
};

#if defined(__i386__)
using TWhatFunction = const char*(__attribute__((thiscall)) *)(const void* self);
#else
using TWhatFunction = const char* (*)(const void* self);
#endif

void CallForeignWhat(void* data) noexcept {
    auto& call = *static_cast<TForeignWhat*>(data);
    try {
        call.Text = reinterpret_cast<TWhatFunction>(call.Function)(reinterpret_cast<const void*>(call.Object));
    } catch (...) {
        call.Text = nullptr;
    }
}

// The longest what() text taken from an object, in bytes.
constexpr std::size_t kMaxWhat = 1023;

// Calls Use with the module's entry of the process-wide list, under the
// list's lock: another thread's refresh may delete the entry as soon as the
// lock is left. Nothing without a list or an entry.
template <class F>
void WithListedModule(std::uintptr_t module, F&& use) noexcept {
    TEmberModulesListEx* list = PeekCurrentModulesList();
    if (!list || module == 0) return;
    try {
        const TEmberModulesListEx::TScopeLock lock(*list);
        if (PEmberModuleInfo info = list->ModuleInfoByHandle(module)) use(*info);
    } catch (...) {
        // A module that cannot be read has no entry for the readers.
    }
}

class TProcessReaderEnvironment final : public TExceptionReaderEnvironment {
public:
    const TMemoryReader& Memory() const noexcept override { return memory_; }

    std::uintptr_t ModuleOfAddress(std::uintptr_t address) const noexcept override {
        return reinterpret_cast<std::uintptr_t>(FindModuleOfAddress(reinterpret_cast<const void*>(address)));
    }

    bool IsModuleImage(std::uintptr_t address) const noexcept override {
        if (address == 0) return false;
        if (ModuleOfAddress(address) != 0) return true;
        // A module loaded after the module list was made.
        MEMORY_BASIC_INFORMATION mbi{};
        return VirtualQuery(reinterpret_cast<const void*>(address), &mbi, sizeof mbi) == sizeof mbi &&
               mbi.State == MEM_COMMIT && mbi.Type == MEM_IMAGE;
    }

    // By the image's headers; data the headers call read-only must also be
    // so now (no page of it writable).
    TImagePlace ImagePlace(std::uintptr_t address, std::size_t size) const noexcept override {
        MEMORY_BASIC_INFORMATION mbi{};
        if (address == 0 || size == 0 ||
            VirtualQuery(reinterpret_cast<const void*>(address), &mbi, sizeof mbi) != sizeof mbi ||
            mbi.State != MEM_COMMIT || mbi.Type != MEM_IMAGE)
            return {};
        TImagePlace place{reinterpret_cast<std::uintptr_t>(mbi.AllocationBase), TImageSectionKind::None};
        place.Kind = ImageSectionKind(memory_, place.Module, address, size);
        if (place.Kind != TImageSectionKind::ReadOnlyData) return place;
        constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        for (std::uintptr_t at = address; at - address < size;) {
            if (VirtualQuery(reinterpret_cast<const void*>(at), &mbi, sizeof mbi) != sizeof mbi ||
                mbi.State != MEM_COMMIT || (mbi.Protect & PAGE_GUARD) != 0 ||
                reinterpret_cast<std::uintptr_t>(mbi.AllocationBase) != place.Module)
                return {};
            if ((mbi.Protect & kWritable) != 0) return {place.Module, TImageSectionKind::WritableData};
            at = reinterpret_cast<std::uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
        }
        return place;
    }

    TReaderModuleEntry ModuleEntry(std::uintptr_t module) const noexcept override {
        TReaderModuleEntry entry;
        WithListedModule(module, [&](TEmberModuleInfo& info) {
            entry = {true, info.DelphiVersion, info.ClassReader};
        });
        return entry;
    }
    void SetModuleDelphiVersion(std::uintptr_t module, std::int32_t generation) const noexcept override {
        WithListedModule(module, [&](TEmberModuleInfo& info) { info.DelphiVersion = generation; });
    }
    void SetModuleClassReader(std::uintptr_t module, const void* readerClass) const noexcept override {
        WithListedModule(module, [&](TEmberModuleInfo& info) { info.ClassReader = readerClass; });
    }

    std::u16string ModuleFileName(std::uintptr_t module) const override {
        return LockedModuleFileName(reinterpret_cast<HMODULE>(module));
    }

    bool CommittedModuleFileName(std::uintptr_t address, std::u16string& name) const override {
        MEMORY_BASIC_INFORMATION mbi{};
        if (VirtualQuery(reinterpret_cast<const void*>(address), &mbi, sizeof mbi) != sizeof mbi ||
            mbi.State != MEM_COMMIT)
            return false;
        // From the process's module list: a report may hold the facility's
        // locks, which come after the loader lock.
        name = ProcessModuleFileName(static_cast<HMODULE>(mbi.AllocationBase));
        return !name.empty();
    }

    std::u16string AnsiToText(std::string_view bytes) const override {
        if (bytes.empty()) return {};
        const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), nullptr, 0);
        std::wstring wide(std::size_t(n > 0 ? n : 0), L'\0');
        if (n > 0) MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), wide.data(), n);
        return FromWide(std::wstring_view(wide));
    }

    bool ReadNativeException(std::uintptr_t object, std::uintptr_t typeInfo,
                             TNativeExceptionFacts& facts) const override {
        if (object == 0) return false;
        std::vector<std::string> chain;
        if (RootClassChain(memory_, object, chain)) {
            TRootFields fields{reinterpret_cast<const Exception*>(object)};
            if (!CallOnObject(&ReadRootFields, &fields, object, sizeof(Exception))) return false;
            facts.Root = true;
            std::string name;
            facts.ClassName = ReadName(memory_, reinterpret_cast<std::uintptr_t>(fields.ClassName), name)
                                  ? Utf8ToUtf16(name)
                                  : Utf8ToUtf16(chain.front());
            facts.Message.clear();
            if (fields.MessageLength < (1u << 20)) {
                facts.Message.resize(fields.MessageLength);
                if (!memory_.Read(reinterpret_cast<std::uintptr_t>(fields.Message), facts.Message.data(),
                                  fields.MessageLength * 2))
                    facts.Message.clear();
            }
            facts.HelpContext = fields.HelpContext;
            facts.Mark = reinterpret_cast<std::uintptr_t>(fields.StackInfo);
            return true;
        }
        const std::type_info* type = ClassTypeOf(memory_, object, typeInfo);
        void* adjusted = reinterpret_cast<void*>(object);
        if (!type) return ReadOtherModulesException(object, typeInfo, facts);
        if (!typeid(std::exception).__do_catch(type, &adjusted, 1)) return false;
        TWhatFields fields{static_cast<const std::exception*>(adjusted), {}};
        if (!CallOnObject(&ReadWhat, &fields, object, sizeof(std::exception))) return false;
        facts.Root = false;
        facts.ClassName = DemangledTypeName(*type);
        facts.Message = Utf8ToUtf16(fields.Text);
        facts.HelpContext = 0;
        facts.Mark = 0;
        return true;
    }

    bool NativeInheritsFrom(std::uintptr_t object, std::u16string_view className) const override {
        std::vector<std::string> chain;
        if (RootClassChain(memory_, object, chain)) {
            for (const std::string& name : chain)
                if (SameTextIgnoringCase(Utf8ToUtf16(name), className)) return true;
            return false;
        }
        if (const std::type_info* type = ClassTypeOf(memory_, object, 0))
            return SameTextIgnoringCase(DemangledTypeName(*type), className);
        const std::uintptr_t other = OtherModulesType(CppTypeOfObject(*this, object));
        return other && SameTextIgnoringCase(DemangledTypeName(ReadCppType(*this, other).MangledName), className);
    }

    void DescribeReader(const void* reader, std::u16string_view message) const override {
        char text[256];
        const std::wstring wide = ToWide(message);
        const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), int(std::min<std::size_t>(wide.size(), 255)), text,
                                          255, nullptr, nullptr);
        SetBlockInfo(const_cast<void*>(reader), std::string_view(text, std::size_t(n > 0 ? n : 0)));
    }

private:
    // Type information of another module's C++ library: 0 for this
    // module's own (its objects are read by its own runtime above).
    std::uintptr_t OtherModulesType(std::uintptr_t typeInfo) const noexcept {
        return typeInfo && ModuleOfAddress(typeInfo) != reinterpret_cast<std::uintptr_t>(ThisModuleHandle()) ? typeInfo
                                                                                                           : 0;
    }

    // An object of another module's C++ runtime: named by its type (the
    // recorded one, else the one its vtable names), with the what() text of
    // its std::exception part when it has one.
    bool ReadOtherModulesException(std::uintptr_t object, std::uintptr_t typeInfo, TNativeExceptionFacts& facts) const {
        std::uintptr_t type = OtherModulesType(typeInfo);
        TCppType read = ReadCppType(*this, type);
        if (read.Kind == TCppTypeKind::None) {
            type = OtherModulesType(CppTypeOfObject(*this, object));
            read = ReadCppType(*this, type);
        }
        if (read.Kind == TCppTypeKind::None) return false;
        facts.Root = false;
        facts.ClassName = DemangledTypeName(read.MangledName);
        facts.Message.clear();
        facts.HelpContext = 0;
        facts.Mark = 0;
        TCppExceptionPart part;
        if (FindCppExceptionPart(*this, object, type, part) && IsGuardInstalled()) {
            TForeignWhat call{part.Object, part.What};
            if (GuardedCall(&CallForeignWhat, &call) && call.Text != nullptr)
                facts.Message = Utf8ToUtf16(ReadWhatText(reinterpret_cast<std::uintptr_t>(call.Text)));
        }
        return true;
    }

    // What() gave: the text up to its end, at most kMaxWhat bytes of it.
    std::string ReadWhatText(std::uintptr_t address) const {
        std::string text;
        std::uint8_t piece[128];
        while (text.size() < kMaxWhat) {
            const std::size_t got = memory_.ReadUpTo(memory_.Offset(address, std::intptr_t(text.size())), piece);
            for (std::size_t i = 0; i < got && text.size() < kMaxWhat; ++i) {
                if (piece[i] == 0) return text;
                text.push_back(static_cast<char>(piece[i]));
            }
            if (got < sizeof piece) break;
        }
        return text;
    }

    TSharedProcessMemory memory_;
};

}  // namespace

TExceptionRecordData RecordData(const EXCEPTION_RECORD& record) noexcept {
    TExceptionRecordData data;
    data.ExceptionCode = record.ExceptionCode;
    data.ExceptionFlags = record.ExceptionFlags;
    data.ExceptionRecord = reinterpret_cast<std::uintptr_t>(record.ExceptionRecord);
    data.ExceptionAddress = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
    data.NumberParameters = record.NumberParameters;
    const DWORD count = record.NumberParameters < 15 ? record.NumberParameters : 15;
    for (DWORD i = 0; i < count; ++i) data.ExceptionInformation[i] = record.ExceptionInformation[i];
    return data;
}

const TExceptionReaderEnvironment& ProcessReaderEnvironment() noexcept {
    static const TProcessReaderEnvironment environment;
    return environment;
}

void EExceptionInfoWinStart() {
    SetExceptionReaderEnvironment(&ProcessReaderEnvironment());
    EExceptionInfoStart();
}

void EExceptionInfoWinStop() noexcept {
    // The readers and their environment stay: the memory filter's leak
    // report, made after every unit has stopped, reads its exception
    // objects through them. They hold nothing that needs releasing.
}

}  // namespace tolvane::errorreport
