// Turns a symbol name of the Itanium C++ ABI form ("_Z...", as GCC and its
// kin export them) into the qualified name of the entity for a call-stack
// line: namespaces, classes, operators, constructors and destructors, never
// parameter types. The symbol unmangling (UnmangleName) is its only caller.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::environment {

// A demangling ends, with False and an empty result, when it enters more
// rules than the budget or nests deeper than the limit: export names are
// outside input, and the backtracking grammar is exponential on some.
inline constexpr int kItaniumStepBudget = 20000;
inline constexpr int kItaniumDepthLimit = 256;

// True when the whole name was accepted (a clone suffix such as ".isra.0"
// is dropped, a version such as "@@GLIBCXX_3.4" is kept). False otherwise;
// Result may then still hold the qualified name of a function whose
// parameter types stopped the parse. The name is read up to its first zero
// character.
bool DemangleItaniumCore(std::u16string_view mangled, std::u16string& result);

// DemangleItaniumCore with exception reporting off for the calling thread.
bool DemangleItanium(std::u16string_view mangled, std::u16string& result);

}  // namespace tolvane::environment
