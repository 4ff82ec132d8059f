// The reader of generations 3 to 11: exception objects whose message is an
// 8-bit string of the system ANSI code page.
#include "EExceptionInfo.h"

namespace tolvane::errorreport {

namespace {

void ReadAnsi(TExceptionReader& reader) {
    const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment();
    reader.FExceptionAddress = CallSiteOf(reader.FExceptionAddress);
    if (!reader.FExceptionObject || !env) return;
    const TMemoryReader& memory = env->Memory();
    const std::uintptr_t o = reader.FExceptionObject;
    const int slot = memory.SlotSize();
    std::uintptr_t message = 0;
    std::int32_t helpContext = 0;
    if (memory.ReadSlot(memory.Offset(o, slot), message))
        reader.FExceptionMessage = env->AnsiToText(ReadAnsiText(memory, message));
    if (memory.Read(memory.Offset(o, 2 * slot), &helpContext, 4)) reader.FExceptionHelpContext = helpContext;
    std::uint32_t generation = 0;
    reader.FExceptionType = TForeignClassLayouts(memory, env).GetObjectClassName(o, generation).value_or(u"");
    reader.FVersion = static_cast<std::uint8_t>(generation);
}

TExceptionReaderPtr CheckObject(std::uintptr_t object, std::uintptr_t address, const TExceptionRecordData* record) {
    return LanguageCheckObject(&TExceptionInfoDelphiANSI, object, address, record, 3, 11, &ReadAnsi);
}

TExceptionReaderPtr CheckRecord(const TExceptionRecordData& record) {
    if (!IsDelphiExceptionCode(record.ExceptionCode) || record.NumberParameters <= 1) return nullptr;
    return LanguageCheckRecord(&TExceptionInfoDelphiANSI, record);
}

}  // namespace

const TExceptionReaderClassDesc TExceptionInfoDelphiANSI{u"TExceptionInfoDelphiANSI", false, &CheckRecord,
                                                         &CheckObject, &LanguageIsChildClass, nullptr};

}  // namespace tolvane::errorreport
