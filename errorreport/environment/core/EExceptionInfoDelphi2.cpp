// The reader of generation 2: its own exception codes and 8-bit messages.
#include "EExceptionInfo.h"

namespace tolvane::errorreport {

namespace {

// Uses generation 2 throughout instead of detecting it. Without an object or an environment it
// returns early, so the adjusted address and the message step stand but version and type stay as
// they were.
void Read2(TExceptionReader& reader) {
    reader.FExceptionAddress = CallSiteOf(reader.FExceptionAddress);
    ReadAnsiMessage(reader);
    const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment();
    if (!reader.FExceptionObject || !env) return;
    reader.FVersion = 2;
    // Nonzero on purpose: GetObjectClassName detects the generation only when it gets 0.
    std::uint32_t generation = 2;
    reader.FExceptionType =
        TForeignClassLayouts(env->Memory(), env).GetObjectClassName(reader.FExceptionObject, generation).value_or(u"");
}

TExceptionReaderPtr CheckObject(std::uintptr_t object, std::uintptr_t address, const TExceptionRecordData* record) {
    return LanguageCheckObject(&TExceptionInfoDelphi2, object, address, record, 2, 2, &Read2);
}

TExceptionReaderPtr CheckRecord(const TExceptionRecordData& record) {
    // Both ends belong to the range, so exactly eight codes pass, 0x0EEDFACE and 0x0EEDFAD5 among
    // them.
    if (record.ExceptionCode < 0x0EEDFACE || record.ExceptionCode > 0x0EEDFAD5) return nullptr;
    return LanguageCheckRecord(&TExceptionInfoDelphi2, record);
}

}  // namespace

const TExceptionReaderClassDesc TExceptionInfoDelphi2{u"TExceptionInfoDelphi2", false, &CheckRecord, &CheckObject,
                                                      &LanguageIsChildClass, nullptr};

}  // namespace tolvane::errorreport
