// The reader of generations 3 to 11: exception objects whose message is an
// 8-bit string of the system ANSI code page.
#include "EExceptionInfo.h"

namespace tolvane::errorreport {

namespace {

// Starts with generation 0 so that GetObjectClassName detects it from the object's class and hands
// it back. If the class pointer can't be read, the type becomes empty and the version 0.
void ReadAnsi(TExceptionReader& reader) {
    reader.FExceptionAddress = CallSiteOf(reader.FExceptionAddress);
    ReadAnsiMessage(reader);
    const TExceptionReaderEnvironment* env = ExceptionReaderEnvironment();
    if (!reader.FExceptionObject || !env) return;
    std::uint32_t generation = 0;
    reader.FExceptionType =
        TForeignClassLayouts(env->Memory(), env).GetObjectClassName(reader.FExceptionObject, generation).value_or(u"");
    // Must follow the name lookup, which fills generation. The narrowing loses nothing, since
    // GetClassDelphiVersion returns 8 bits.
    reader.FVersion = static_cast<std::uint8_t>(generation);
}

TExceptionReaderPtr CheckObject(std::uintptr_t object, std::uintptr_t address, const TExceptionRecordData* record) {
    return LanguageCheckObject(&TExceptionInfoDelphiANSI, object, address, record, 3, 11, &ReadAnsi);
}

TExceptionReaderPtr CheckRecord(const TExceptionRecordData& record) {
    // Declines a record with fewer than two parameters even when its code is a Delphi one; nullptr
    // means not accepted.
    if (!IsDelphiExceptionCode(record.ExceptionCode) || record.NumberParameters <= 1) return nullptr;
    return LanguageCheckRecord(&TExceptionInfoDelphiANSI, record);
}

}  // namespace

const TExceptionReaderClassDesc TExceptionInfoDelphiANSI{u"TExceptionInfoDelphiANSI", false, &CheckRecord,
                                                         &CheckObject, &LanguageIsChildClass, nullptr};

}  // namespace tolvane::errorreport
