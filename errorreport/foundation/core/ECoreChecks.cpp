/*
 * Classifies file names by extension and e-mail addresses by their ending, with letter case
 * ignored for ASCII only, so that the user's locale has no influence.
 */
#include "ECoreChecks.h"

#include <string>

namespace tolvane::errorreport {

namespace {

std::u16string LowerAscii(std::u16string_view text) {
    std::u16string lower(text);
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return lower;
}

// The extension with its dot: the part from the last "." that follows the
// last path or drive delimiter; empty without one.
std::u16string_view Extension(std::u16string_view name) {
    // Searching for the dot and the delimiters together shows which comes last: "a.b.elf" gives
    // ".elf", while "dir.el/file" stops at the "/" and has no extension.
    const std::size_t at = name.find_last_of(u".\\/:");
    return at != std::u16string_view::npos && name[at] == u'.' ? name.substr(at) : std::u16string_view();
}

}  // namespace

bool IsReportFileExt(std::u16string_view name) {
    const std::u16string extension = LowerAscii(name.starts_with(u'.') ? name : Extension(name));
    return extension == u".el" || extension == u".elf";
}

bool IsPlaceholderEMail(std::u16string_view address) {
    if (address.find(u'@') == std::u16string_view::npos) return false;
    // The 11 characters of the domain and the "@" make 12. Including the "@" keeps out longer
    // domains that merely end in the same letters.
    const std::size_t tail = kPlaceholderEMailDomain.size() + 1;
    if (address.size() < tail) return false;
    const std::u16string last = LowerAscii(address.substr(address.size() - tail));
    return last[0] == u'@' && std::u16string_view(last).substr(1) == kPlaceholderEMailDomain;
}

bool IsUsableEMail(std::u16string_view address) {
    return address.find(u'@') != std::u16string_view::npos && !IsPlaceholderEMail(address);
}

}  // namespace tolvane::errorreport
