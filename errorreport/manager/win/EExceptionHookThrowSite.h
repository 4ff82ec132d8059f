// Where a C++ exception of another module was thrown (unit EExceptionHook):
// a module built without our hooks records none of its throws, so such an
// exception reaches this module's handlers without a raise address. The
// hooks' vectored handler calls this at the first chance of every raise; it
// walks up from the system's raise past the C++ runtime's throw routines
// (found in the throwing module's symbol table) and records the first frame
// beyond them as the throw's address, which CaughtException then answers.
#pragma once

#include <windows.h>

namespace tolvane::errorreport {

// Record and Context of a first-chance exception. Records nothing for other
// codes, for an exception_ptr raised again (the object's own throw counts),
// for throws of this module (its throw wrapper records them), for a module
// without a symbol table, and in the 32-bit build (whose throws raise no
// system exception).
void RecordOtherModulesThrow(const EXCEPTION_RECORD& record, const CONTEXT& context) noexcept;

}  // namespace tolvane::errorreport
