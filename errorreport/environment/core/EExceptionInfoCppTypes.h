// C++ exception objects of any module (unit EExceptionInfo): the type
// information of GCC's C++ ABI as a module's C++ library lays it out (a
// type-information object whose own class is one of the library's
// type-information classes, then the mangled name; a class type with its
// bases), read through a memory reader without trusting any of it. Another
// module's C++ library has type-information classes of its own, which this
// module's library does not know; they are told apart by their names. The
// Win32 readers' environment names another module's exception object with
// it and finds its std::exception part, whose what() it then asks; tests
// give it byte fixtures in either pointer width.
#pragma once

#include <cstdint>
#include <string>

#include "EExceptionInfo.h"

namespace tolvane::errorreport {

// The kinds of type information, by the class of the type-information
// object (__cxxabiv1::__class_type_info and its kin).
enum class TCppTypeKind {
    None,           // not type information of a C++ library
    Class,          // a class without bases
    SingleBase,     // a class with one public, non-virtual base at offset 0
    MultipleBases,  // any other class with bases
    Other,          // a fundamental, pointer, enumeration, array or function type
};

struct TCppType {
    TCppTypeKind Kind = TCppTypeKind::None;
    std::string MangledName;  // as the type information holds it, without a leading '*'
};

// Reads the type information at TypeInfo. Every part of it (the object, the
// vtable of its class, that class's own type information and both names)
// must lie in a module's image (IsModuleImage) and be readable; a name has 1 to
// 1023 printable characters. Kind None when any of it is not so.
TCppType ReadCppType(const TExceptionReaderEnvironment& env, std::uintptr_t typeInfo);

// The type information of a polymorphic object: its vtable lies in a module,
// the offset to the top is 0 and the type information there reads as a
// class (ReadCppType). 0 otherwise.
std::uintptr_t CppTypeOfObject(const TExceptionReaderEnvironment& env, std::uintptr_t object);

// The std::exception part of an object of the class type at TypeInfo, and
// the what() that its vtable holds, when the class is std::exception or
// derives from it (through virtual bases too). Found only when the part's
// vtable lies in a read-only section of the module that holds the type
// information, says that the part lies at that offset in an object of
// exactly that type, and holds in its what() slot an address of that
// module's executable code.
struct TCppExceptionPart {
    std::uintptr_t Object = 0;  // the address of the std::exception part
    std::uintptr_t What = 0;    // the code of its what()
};
bool FindCppExceptionPart(const TExceptionReaderEnvironment& env, std::uintptr_t object, std::uintptr_t typeInfo,
                          TCppExceptionPart& part);

// The mangled name of std::exception.
inline constexpr const char* kStdExceptionName = "St9exception";

}  // namespace tolvane::errorreport
