// Text and number helpers of the low-level services (see the header).
#include "ELowLevelText.h"

namespace tolvane::errorreport {

// Splits command lines, finds switches in them and normalizes small text and number values. The
// switch search builds on the splitter and on the ASCII upper-casing, so quotes are gone and case
// is ignored before names are compared.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine) {
    std::vector<std::u16string> parameters;
    std::size_t i = 0;
    const std::size_t n = commandLine.size();
    for (;;) {
        while (i < n && commandLine[i] <= u' ') ++i;
        if (i >= n) break;
        std::u16string parameter;
        bool quoted = false;
        // Quotes only toggle whether blanks end the parameter, so a"b c"d gives ab cd, and a lone
        // pair of quotes gives an empty parameter. An unclosed quote runs to the end.
        for (; i < n && (quoted || commandLine[i] > u' '); ++i) {
            if (commandLine[i] == u'"')
                quoted = !quoted;
            else
                parameter += commandLine[i];
        }
        parameters.push_back(std::move(parameter));
    }
    return parameters;
}

bool HasSwitchIn(std::u16string_view commandLine, std::u16string_view name) {
    const std::vector<std::u16string> parameters = SplitCommandLine(commandLine);
    const std::u16string wanted = UpperCaseAscii(name);
    // Parameter 0 is skipped, as it is the program's own name.
    for (std::size_t i = 1; i < parameters.size(); ++i) {
        const std::u16string_view parameter = parameters[i];
        if (parameter.starts_with(kSwitchPrefix) && UpperCaseAscii(parameter.substr(kSwitchPrefix.size())) == wanted)
            return true;
    }
    return false;
}

std::u16string CollapseControlChars(std::u16string_view s) {
    std::u16string result;
    result.reserve(s.size());
    bool inRun = false;
    for (char16_t c : s) {
        if (c < u' ') {
            // Only the first character of a run adds a space: a CR LF pair becomes one.
            if (!inRun) result += u' ';
            inRun = true;
        } else {
            result += c;
            inRun = false;
        }
    }
    return result;
}

std::u16string UpperCaseAscii(std::u16string_view s) {
    std::u16string result(s);
    for (char16_t& c : result)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return result;
}

bool IsKnownDataMagic(std::uint32_t value) noexcept {
    return value == 0x000FAB10u || value == 0x100FAB10u || value == 0x700FAB10u;
}

void NormalizeVersionNumber(std::uint16_t& version) noexcept {
    // 601 becomes 6001, while 603 stays as it is.
    if (version >= 600 && version <= 602) version = static_cast<std::uint16_t>(6000 + (version - 600));
}

}  // namespace tolvane::errorreport
