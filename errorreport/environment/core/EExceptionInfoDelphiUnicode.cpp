// The reader of the newest generation (12 and later, UTF-16 messages), which
// also reads the exception objects of this program's own C++ runtime: the
// root exception class (class name, message, help context, stack
// information) and other std::exception objects (type name and what()).
#include "EExceptionInfo.h"
#include "EReleaseProfile.h"

#include "Format.h"

namespace tolvane::errorreport {

namespace {

void ReadUnicode(TExceptionReader& reader) {
    const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment();
    reader.FExceptionAddress = CallSiteOf(reader.FExceptionAddress);
    if (reader.FExceptionObject && env) {
        const TMemoryReader& memory = env->Memory();
        const TForeignClassLayouts layouts(memory, env);
        const std::uintptr_t o = reader.FExceptionObject;
        std::uint32_t generation = 0;
        reader.FExceptionType = layouts.GetObjectClassName(o, generation).value_or(u"");
        const int slot = memory.SlotSize();
        if (reader.FExceptionType == u"_TExitDllException" && ReleaseProfile().ExitDllExceptionCase) {
            std::int32_t exitCode = 0;
            (void)memory.Read(memory.Offset(o, slot), &exitCode, 4);
            reader.FExceptionMessage = Format(u"_TExitDllException, ExitCode: %d", exitCode);
        } else {
            // Class pointer, FMessage, FHelpContext, FInnerException, FStackInfo.
            std::uintptr_t message = 0, stackInfo = 0;
            std::int32_t helpContext = 0;
            if (memory.ReadSlot(memory.Offset(o, slot), message))
                reader.FExceptionMessage = ReadWideText(memory, message);
            if (memory.Read(memory.Offset(o, 2 * slot), &helpContext, 4)) reader.FExceptionHelpContext = helpContext;
            if (memory.ReadSlot(memory.Offset(o, 4 * slot), stackInfo)) reader.FExceptionMark = stackInfo;
        }
    }
    reader.FVersion = 16;
}

TExceptionReaderPtr CheckObject(std::uintptr_t object, std::uintptr_t address, const TExceptionRecordData* record) {
    const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment();
    if (!env || object == 0) return nullptr;
    // An object of the own runtime.
    TNativeExceptionFacts facts;
    const std::uintptr_t typeInfo = record && record->NumberParameters > 2 ? record->ExceptionInformation[2] : 0;
    if (env->ReadNativeException(object, typeInfo, facts)) {
        TExceptionReaderPtr reader = MakeLanguageReader(&TExceptionInfoDelphiUnicode, object, address, record);
        reader->FExceptionAddress = CallSiteOf(reader->FExceptionAddress);
        reader->FExceptionType = facts.ClassName;
        reader->FExceptionMessage = facts.Message;
        reader->FExceptionHelpContext = facts.HelpContext;
        reader->FExceptionMark = facts.Mark;
        reader->FVersion = 16;
        return reader;
    }
    return LanguageCheckObject(&TExceptionInfoDelphiUnicode, object, address, record, 12, 255, &ReadUnicode);
}

TExceptionReaderPtr CheckRecord(const TExceptionRecordData& record) {
    if (!IsDelphiExceptionCode(record.ExceptionCode) || record.NumberParameters <= 1) return nullptr;
    return LanguageCheckRecord(&TExceptionInfoDelphiUnicode, record);
}

// Native: an object of the own runtime's root class, whose published
// properties the filters can read through its class descriptor.
bool IsNative(std::uintptr_t object) {
    const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment();
    TNativeExceptionFacts facts;
    return env && object && env->ReadNativeException(object, 0, facts) && facts.Root;
}

}  // namespace

const TExceptionReaderClassDesc TExceptionInfoDelphiUnicode{
    u"TExceptionInfoDelphiUnicode", false, &CheckRecord, &CheckObject, &LanguageIsChildClass, &IsNative};

}  // namespace tolvane::errorreport
