// Classifies an export name by the compiler that mangled it and turns
// C++Builder names ("@Unit@Class@Method$qqrv") into C++ text, with the
// qualifier and last component split into unit and routine. The symbol
// unmangling (UnmangleNameCore) calls it for every name and dispatches on
// its result code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::environment {

// Result codes of UnmangleBorland.
enum TUnmangleResult : int {
    urUnmangled = 0,         // a C++Builder name, decoded
    urPlainName = 1,         // not mangled
    urMicrosoftName = 2,     // "?..." for the platform's undecorator
    urItaniumName = 3,       // "_Z..." for the Itanium demangler
    urNotUnmangled = 4,      // not decodable; the texts are empty
    urPartlyUnmangled = 5,   // decoded as far as the input allowed
};

// What a decoded name denotes.
enum TUnmangleKind : int {
    ukNothingSpecial = 0,
    ukFunction = 1,
    ukConstructor = 2,
    ukDestructor = 3,
    ukOperator = 4,
    ukConversionOperator = 5,
    ukData = 6,
    ukThunk = 7,
    ukTypeDescriptor = 8,
    ukVirtualTable = 9,
    ukVirtualDestructorThunk = 10,
    ukDataThunk = 11,
};

// Flag bits of TUnmangleInfo.
inline constexpr std::uint32_t ufSpecialName = 1;     // a leading word ("__linkproc__", ...) is not part of the name
inline constexpr std::uint32_t ufHasArguments = 2;    // an argument list was decoded

struct TUnmangleInfo {
    int kind = ukNothingSpecial;
    std::uint32_t flags = 0;
};

// Sizes of the decoder's fixed buffers and the limits on its input.
inline constexpr std::size_t kBorlandOutputSize = 8192;   // output holds at most one character less
inline constexpr std::size_t kBorlandArgumentRecords = 250;
inline constexpr std::size_t kBorlandModifierSize = 256;
inline constexpr std::size_t kBorlandMaxNameLength = 254;
inline constexpr std::size_t kBorlandPartLength = 1024;   // longest Name and Qualifier taken as recorded

// The classification of every export name: one of urUnmangled (a
// C++Builder name, to be decoded), urPlainName, urMicrosoftName,
// urItaniumName or urNotUnmangled. Reads the name up to its first zero.
int ClassifyMangledName(std::u16string_view name);

// Classifies Mangled and, for a C++Builder name, decodes it: FullText the
// whole C++ text, Qualifier and Name split into unit and routine by the
// symbol unmangling's rules (still with "::"), Info the kind. Returns a
// TUnmangleResult; the texts are empty unless it is urUnmangled or
// urPartlyUnmangled. Never throws; reads the name up to its first zero.
int UnmangleBorland(std::u16string_view mangled, std::u16string& fullText, std::u16string& qualifier,
                    std::u16string& name, bool wantArguments, TUnmangleInfo& info);

}  // namespace tolvane::environment
