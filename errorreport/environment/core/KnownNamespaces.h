// The namespace paths of the runtime and component libraries of the
// C++Builder product line, lower case, "::" after every component. The
// known-namespace split of the symbol unmangling (SplitKnownNamespace)
// walks them in their stored order and takes the first that fits.
#pragma once

#include <array>
#include <string_view>

namespace tolvane::environment {

extern const std::array<std::u16string_view, 681> kKnownNamespaces;

}  // namespace tolvane::environment
