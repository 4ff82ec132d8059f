// The reader of generation 2: its own exception codes and 8-bit messages.
#include "EExceptionInfo.h"

namespace tolvane::errorreport {

namespace {

void Read2(TExceptionReader& reader) {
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
    reader.FVersion = 2;
    std::uint32_t generation = 2;
    reader.FExceptionType = TForeignClassLayouts(memory, env).GetObjectClassName(o, generation).value_or(u"");
}

TExceptionReaderPtr CheckObject(std::uintptr_t object, std::uintptr_t address, const TExceptionRecordData* record) {
    return LanguageCheckObject(&TExceptionInfoDelphi2, object, address, record, 2, 2, &Read2);
}

TExceptionReaderPtr CheckRecord(const TExceptionRecordData& record) {
    if (record.ExceptionCode < 0x0EEDFACE || record.ExceptionCode > 0x0EEDFAD5) return nullptr;
    return LanguageCheckRecord(&TExceptionInfoDelphi2, record);
}

}  // namespace

const TExceptionReaderClassDesc TExceptionInfoDelphi2{u"TExceptionInfoDelphi2", false, &CheckRecord, &CheckObject,
                                                      &LanguageIsChildClass, nullptr};

}  // namespace tolvane::errorreport
