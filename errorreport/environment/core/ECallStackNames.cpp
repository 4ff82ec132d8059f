/*
 * Turns the names of stack entries into a class and a method. ParseClassName first brings Delphi
 * and C++ spellings to one dotted form, cuts the unit and renames constructors and destructors,
 * then leaves the cut itself to SplitClassAndMethod, which relies on LastSplitDot. The two Extract
 * functions run the same parse and keep one half of its result.
 */
#include "ECallStackNames.h"

#include <algorithm>

#include "ESysInfoTexts.h"

namespace tolvane::errorreport {

namespace {

// The search goes on behind the inserted text, so a replacement is not scanned again. From must
// not be empty, since an empty text matches at each position.
void ReplaceAll(std::u16string& s, std::u16string_view from, std::u16string_view to) {
    for (std::size_t at = s.find(from); at != std::u16string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Index of the last '.' outside (), <> and {} groups; npos when none.
std::size_t LastSplitDot(std::u16string_view s) {
    std::size_t found = std::u16string_view::npos;
    // A stray closer, as in "operator>", leaves the depth at 0 instead of wrapping round. For
    // "ns.C<a.b>.m" the result is 9, because the dot at 6 lies at depth 1.
    std::size_t depth = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char16_t c = s[i];
        if (c == u'(' || c == u'<' || c == u'{') ++depth;
        else if ((c == u')' || c == u'>' || c == u'}') && depth > 0) --depth;
        else if (c == u'.' && depth == 0) found = i;
    }
    return found;
}

}  // namespace

std::u16string ComposeName(std::u16string_view className, std::u16string_view methodName) {
    if (className.empty()) return std::u16string(methodName);
    std::u16string result(className);
    result += u'.';
    result += methodName;
    return result;
}

std::u16string SplitClassAndMethod(std::u16string_view name, std::u16string& className) {
    className.clear();
    const std::size_t b = LastSplitDot(name);
    if (b == std::u16string_view::npos) return std::u16string(name);
    std::u16string method = TrimmedText(name.substr(b + 1));
    if (method.empty()) return std::u16string(name);
    className = TrimmedText(name.substr(0, b));
    return method;
}

bool SourceHasUnitInitialization(std::u16string_view sourceName) {
    const std::size_t slash = sourceName.find_last_of(u"\\/");
    const std::u16string_view file = slash == std::u16string_view::npos ? sourceName : sourceName.substr(slash + 1);
    const std::size_t dot = file.rfind(u'.');
    if (dot == std::u16string_view::npos) return true;
    const std::u16string_view ext = file.substr(dot);
    for (std::u16string_view pascal : {u".pas", u".dpr", u".dpk"})
        if (SameTextIgnoringCase(ext, pascal)) return true;
    return false;
}

std::u16string ParseClassName(std::u16string_view unitName, std::u16string_view name, std::u16string& className,
                              bool unitInitialization) {
    std::u16string s(name);
    std::replace(s.begin(), s.end(), u'@', u'_');
    ReplaceAll(s, u"::", u".");
    ReplaceAll(s, u", ", u",");
    ReplaceAll(s, u" >", u">");
    // "::" is already a dot here, so "Unit::C::m" loses its unit too. A name equal to the unit's
    // is not longer than it and stays whole.
    if (!unitName.empty() && s.size() > unitName.size() && s[unitName.size()] == u'.' &&
        SameTextIgnoringCase(std::u16string_view(s).substr(0, unitName.size()), unitName))
        s = TrimmedText(std::u16string_view(s).substr(unitName.size() + 1));

    className.clear();
    std::u16string method;
    if (s.empty() || s == u"." || s == u"..") {
        method = u"?";
    } else if (s.front() == u'.' || s.back() == u'.') {
        className = s.front() == u'.' ? TrimmedText(std::u16string_view(s).substr(1))
                                      : TrimmedText(std::u16string_view(s).substr(0, s.size() - 1));
    } else {
        // "C.~C" becomes "C.Destroy"; whatever follows the tilde is dropped.
        if (const std::size_t tilde = s.find(u".~"); tilde != std::u16string::npos) {
            s = s.substr(0, tilde + 1) + u"Destroy";
        } else if (const std::size_t p = s.rfind(u'.'); p != std::u16string::npos && p > 0) {
            // "A.B.B": the last two whole parts equal name a constructor.
            const std::size_t tailLength = s.size() - p - 1;
            // The first test keeps p - tailLength from wrapping. "A.B.B" has p = 3 and a tail of 1
            // that equals the part at 2, giving "A.B.Create"; "AB.B" fails because no dot stands
            // before the match.
            if (tailLength <= p && s.compare(p - tailLength, tailLength, s, p + 1, tailLength) == 0 &&
                (tailLength == p || s[p - tailLength - 1] == u'.'))
                s = s.substr(0, p + 1) + u"Create";
        }
        method = SplitClassAndMethod(s, className);
    }
    // In unit Main both "Main" and "Main.Main" arrive here as "Main" without a class.
    if (unitInitialization && className.empty() && !unitName.empty() && SameTextIgnoringCase(method, unitName))
        method = u"Initialization";
    return method;
}

std::u16string ExtractClassName(std::u16string_view name, std::u16string_view unitName) {
    std::u16string className;
    ParseClassName(unitName, name, className);
    return className;
}

std::u16string ExtractMethodName(std::u16string_view name, std::u16string_view unitName) {
    std::u16string className;
    return ParseClassName(unitName, name, className);
}

}  // namespace tolvane::errorreport
