// Where a C++ exception of another module was thrown (unit EExceptionHook):
// a module built without our hooks records none of its throws, so such an
// exception reaches this module's handlers without a raise address or a
// stack of its own. The hooks' vectored handler calls this at the first
// chance of every raise; for another module's throw it walks up from the
// system's raise past the C++ runtime's throw routines (found in the
// throwing module's symbol table) and records the first frame beyond them
// as the throw's address, which CaughtException then answers, and hands the
// frames from there on to the hook target while they are still there. In
// the 32-bit build the raise comes from the throwing module's terminate
// handler with the throw site's registers (see ThrowWrapper.cpp).
// Nothing trusts the raise: anyone may raise the code of a C++ throw.
#pragma once

#include <windows.h>

#include <cstdint>
#include <typeinfo>

#include "RaisedException.h"

namespace tolvane::errorreport {

// GCC's code for a throw, raised by the unwinder with the thrown object's
// header as the first parameter.
inline constexpr DWORD kCppThrowCode = kGccThrowCode;

// Record and Context of a first-chance exception. A throw of this module
// (its throw wrapper recorded it) costs a comparison and no read. Records
// nothing for other codes, for an exception_ptr raised again (the object's
// own throw counts), for throws of this module, for a header that cannot be
// read and for a module without a symbol table. False for a raise of the
// throw's code that no unwinder made: with another number of parameters
// than the unwinder's one (the header's address), or with a header that
// cannot be read, which the handler of every C++ frame on the way would
// fault on. In the 32-bit build, whose throws raise nothing while they look
// for a handler, every raise of the code is false and marked
// non-continuable: another module's throw handed on from its terminate
// (recorded at the context's address, its frames from there on: a raise
// from a throw site right after its call of that module's throw routines)
// and a forged one alike. In the 64-bit build a
// readable raise that no C++ runtime's throw routine made (forged, or of a
// module without a symbol table) is marked non-continuable: where nothing
// catches it, it is reported as unhandled and never returns to its raiser.
bool RecordOtherModulesThrow(EXCEPTION_RECORD& record, const CONTEXT& context) noexcept;

// Looks up the system's modules that the raise checks step over, once: the
// hooks' installation calls it before its lock and a report's locks are
// held (the look-up takes the loader lock, which comes first).
void BindThrowSiteModules() noexcept;

// What a raise of the C++ unwinder's code carries, read without trusting it.
struct TCppRaise {
    enum TKind {
        Forged,       // no unwinder raised it (see RecordOtherModulesThrow)
        Unknown,      // a header of no C++ exception: a forged raise, or another language's
        Cpp,          // a C++ exception of this module, or raised again from an exception_ptr
        OtherModule,  // a C++ exception that another module threw, recorded at its first chance
    };
    TKind Kind = Forged;
    const void* Object = nullptr;  // OtherModule: the thrown object,
    const std::type_info* Type = nullptr;  // its type from the header,
    const void* Address = nullptr;         // and where it was thrown
};
// Record must carry kCppThrowCode (else Forged). In the 64-bit build a
// header of this runtime's class is Cpp only for this module's throw or a
// raise that came from a C++ runtime's throw routines (judged from Context,
// the raise's registers; none: Unknown), else Unknown. In the 32-bit build
// it is Cpp only for this module's throw handed on from its terminate.
TCppRaise ReadCppRaise(const EXCEPTION_RECORD& record, const CONTEXT* context) noexcept;

}  // namespace tolvane::errorreport
