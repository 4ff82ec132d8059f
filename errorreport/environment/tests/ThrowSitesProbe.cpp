// Throws the root exception class, std::out_of_range from std::string::at
// and an int, and prints for each what the throw hook saw and what the
// readers made of its language record, one line per throw:
//   <case> <hook object ok 0/1> <hook type ok 0/1> <byte at call site, hex>
//   <call site as an offset into the program, hex> <reader's class name> <type>
// check_throw_sites.py names the call sites with addr2line.
#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "EExceptionInfoWin.h"
#include "ELowLevelGuard.h"
#include "EModules.h"
#include "Exception.h"
#include "RaisedException.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

EXCEPTION_RECORD gThrown{};
void Hook(const EXCEPTION_RECORD& record) noexcept { gThrown = record; }

__attribute__((noinline)) void ThrowRootException() { throw EConvertError(u"probe"); }
__attribute__((noinline)) void ThrowFromLibrary() { (void)std::string("ab").at(9); }
__attribute__((noinline)) void ThrowPlainInt() { throw 7; }

void Report(const char* name, const void* object, const std::type_info& type) {
    const auto reader = ExceptionReaderFromRecord(RecordData(gThrown));
    const std::uintptr_t site = reader ? reader->ExceptionAddress() : 0;
    // The language reader points at the call; the default reader keeps the
    // record's address (the return address), so take the call site from it.
    const std::uintptr_t call = gThrown.ExceptionInformation[0] - 5;
    const auto base = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
    std::printf("%s %d %d %02X %llX %s %s\n", name,
                gThrown.ExceptionInformation[1] == reinterpret_cast<ULONG_PTR>(object),
                gThrown.ExceptionInformation[2] == reinterpret_cast<ULONG_PTR>(&type),
                *reinterpret_cast<const unsigned char*>(call), static_cast<unsigned long long>(call - base),
                reader ? Utf16ToUtf8(reader->ReaderClass()->Name).c_str() : "none",
                reader ? Utf16ToUtf8(reader->ExceptionType()).c_str() : "none");
    if (reader && reader->ReaderClass() != &TDefaultExceptionInfoReader && site != call)
        std::printf("%s call site %llX differs from the reader's %llX\n", name, static_cast<unsigned long long>(call),
                    static_cast<unsigned long long>(site));
}

}  // namespace

int main() {
    InstallLowLevelGuard();
    (void)CurrentModulesList();
    EExceptionInfoWinStart();
    ThrowHook = &Hook;
    try {
        ThrowRootException();
    } catch (const EConvertError& e) {
        Report("root", &e, typeid(EConvertError));
    }
    try {
        ThrowFromLibrary();
    } catch (const std::out_of_range& e) {
        Report("library", &e, typeid(std::out_of_range));
    }
    try {
        ThrowPlainInt();
    } catch (const int& e) {
        Report("int", &e, typeid(int));
    }
    ThrowHook = nullptr;
    EExceptionInfoWinStop();
    std::fflush(stdout);
    return 0;
}
