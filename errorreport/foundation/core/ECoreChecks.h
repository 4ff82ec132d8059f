// Platform-free tests of unit ECore: whether a file name is a report file,
// and whether an e-mail address is the placeholder that the default module
// options carry (the report dialogs keep only usable addresses).
#pragma once

#include <string_view>

namespace tolvane::errorreport {

// The domain of the placeholder e-mail address in the default options.
inline constexpr std::u16string_view kPlaceholderEMailDomain = u"example.org";
static_assert(kPlaceholderEMailDomain.size() == 11);

// The extension of Name (Name itself when it starts with "."), lower-cased,
// is ".el" or ".elf".
bool IsReportFileExt(std::u16string_view name);

// Address contains "@" and its last 12 characters, lower-cased, are "@" and
// the placeholder domain.
bool IsPlaceholderEMail(std::u16string_view address);
// Address contains "@" and is not the placeholder.
bool IsUsableEMail(std::u16string_view address);

}  // namespace tolvane::errorreport
