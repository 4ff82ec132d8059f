/*
 * Turns a mangled symbol into a unit name and a routine name, with dots as scope separators for
 * Borland and Microsoft names. UnmangleName clears the outputs, opens a THandlingOffScope and
 * hands over to UnmangleNameCore, which lets UnmangleBorland classify the text and then treats it
 * as a Borland, Microsoft or Itanium name. When a name can't be decoded, the unit is left empty
 * and the text itself becomes the routine. SplitUnitAndRoutine separately redistributes an already
 * readable qualifier and name, using the known namespaces first.
 */
#include "EUnmangling.h"

#include "DemangleItanium.h"
#include "EReleaseProfile.h"
#include "HandlingOffScope.h"
#include "KnownNamespaces.h"
#include "UnmangleBorland.h"

namespace tolvane::environment {
namespace {

constexpr std::u16string_view kScope = u"::";

std::u16string DotsForScopes(std::u16string_view text) {
    std::u16string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // At the last character substr returns a single character, which can't equal "::", so no
        // bounds check is needed. The extra step skips the second colon.
        if (text.substr(i, 2) == kScope) {
            result.push_back(u'.');
            ++i;
        } else {
            result.push_back(text[i]);
        }
    }
    return result;
}

// The first "::" of Text, or its second when it has one.
std::size_t SplitScope(std::u16string_view text) {
    // Allows a unit of up to two components: "A::B::C::D" splits at index 4 into "A::B" and
    // "C::D", "A::B" at index 1.
    const std::size_t first = text.find(kScope);
    if (first == std::u16string_view::npos) return first;
    const std::size_t second = text.find(kScope, first + kScope.size());
    return second == std::u16string_view::npos ? first : second;
}

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c; }

}  // namespace

// The result points into the caller's buffer and is valid only as long as that is.
std::u16string_view TrimBlanks(std::u16string_view text) {
    while (!text.empty() && text.front() <= u' ') text.remove_prefix(1);
    while (!text.empty() && text.back() <= u' ') text.remove_suffix(1);
    return text;
}

bool SplitKnownNamespace(std::u16string_view text, std::u16string& nameSpace, std::u16string& rest) {
    // Lowering keeps the length, so entry sizes measured on the copy also cut the original text,
    // whose case is preserved. Entries of the table must be in lower case and end in "::".
    std::u16string lower(text);
    for (char16_t& c : lower) c = AsciiLower(c);
    for (const std::u16string_view entry : kKnownNamespaces) {
        // Skipping entries as long as the text keeps rest from being empty. The colon test is a
        // cheap filter before the full prefix comparison, and the first matching entry in table
        // order wins.
        if (entry.size() >= lower.size() || lower[entry.size() - 2] != u':' || !lower.starts_with(entry)) continue;
        // The outputs must not be the string that text views, as this assignment would change it
        // before rest is read.
        nameSpace = text.substr(0, entry.size() - kScope.size());
        rest = text.substr(entry.size());
        return true;
    }
    return false;
}

void SplitUnitAndRoutine(std::u16string_view fullText, std::u16string& qualifier, std::u16string& name) {
    std::u16string nameSpace, rest;
    // A name that is itself qualified gives its own unit.
    if (name.empty()) {
        name = std::move(qualifier);
        // A moved-from string has no specified content, so it is emptied explicitly.
        qualifier.clear();
    }
    if (SplitKnownNamespace(name, nameSpace, rest)) {
        qualifier = std::move(nameSpace);
        name = std::move(rest);
    } else if (const std::size_t p = SplitScope(name); p != std::u16string::npos) {
        // n views name, so the qualifier is taken first and the new name is built as a separate
        // string before it replaces the old one.
        const std::u16string_view n(name);
        qualifier = TrimBlanks(n.substr(0, p));
        name = std::u16string(TrimBlanks(n.substr(p + kScope.size())));
    }
    // A known namespace of qualifier and name together, else the qualifier's
    // first one or two components.
    if (!qualifier.empty() && !name.empty()) {
        if (SplitKnownNamespace(qualifier + u"." + name, nameSpace, rest)) {
            qualifier = std::move(nameSpace);
            name = std::move(rest);
        } else if (const std::size_t p = SplitScope(qualifier); p != std::u16string::npos) {
            const std::u16string_view q(qualifier);
            // The name must be built before the qualifier is shortened, since q views it.
            // Qualifier "A::B::C::D" with name "E" becomes "A::B" and "C::D::E".
            name = std::u16string(TrimBlanks(q.substr(p + kScope.size()))) + u"::" + name;
            qualifier = TrimBlanks(q.substr(0, p));
        }
    }
    // A template class stays with the routine.
    if (qualifier.find(u'<') != std::u16string::npos && qualifier.find(kScope) != std::u16string::npos) {
        // "N::T<int>" with "f" becomes "N" and "T<int>::f".
        const std::size_t p = qualifier.rfind(kScope);
        name = qualifier.substr(p + kScope.size()) + u"::" + name;
        qualifier.resize(p);
        // The last "::" may lie inside the template arguments. "T<a::b>" is first cut to "T<a" and
        // "b>::f"; the "<" left over shows this, and joining again gives "T<a::b>::f" with no
        // qualifier.
        if (qualifier.find(u'<') != std::u16string::npos) {
            name = qualifier + u"::" + name;
            qualifier.clear();
        }
    }
    if (!name.empty() && fullText.ends_with(kScope) && !name.ends_with(kScope)) name += kScope;
    if (name.empty() && qualifier.empty()) name = fullText;
}

void UnmangleNameCore(std::u16string_view mangled, std::u16string& unitName, std::u16string& routineName,
                      TUnDecorateName undecorate) {
    const std::u16string_view text = TrimBlanks(mangled);
    std::u16string fullText, qualifier, name;
    TUnmangleInfo info;
    switch (UnmangleBorland(text, fullText, qualifier, name, true, info)) {
        case urUnmangled:
        case urPartlyUnmangled:
            unitName = DotsForScopes(qualifier);
            routineName = DotsForScopes(name);
            // Constructors and destructors get the Delphi names appended to whatever name was
            // decoded.
            if (info.kind == ukConstructor) routineName += u".Create";
            if (info.kind == ukDestructor) routineName += u".Destroy";
            return;
        case urMicrosoftName: {
            std::u16string undecorated;
            // Without an undecorator, or when it fails, the routine is the input as it came,
            // blanks included.
            if (undecorate == nullptr || !undecorate(text, undecorated, kUndecorateNameOnly)) {
                unitName.clear();
                routineName = mangled;
                return;
            }
            const std::u16string dotted = DotsForScopes(undecorated);
            const std::size_t dot = dotted.find(u'.');
            // Only the first component becomes the unit: "A::B::C" gives "A" and "B.C". A dot at
            // position 0 would leave the unit empty, so such a name is kept whole.
            if (dot != std::u16string::npos && dot >= 1) {
                unitName = TrimBlanks(std::u16string_view(dotted).substr(0, dot));
                routineName = TrimBlanks(std::u16string_view(dotted).substr(dot + 1));
            } else {
                unitName.clear();
                routineName = TrimBlanks(dotted);
            }
            return;
        }
        case urItaniumName: {
            // The only place that sends names to the Itanium demangler (the
            // test host's release has none: the name stays as it is).
            std::u16string demangled;
            unitName.clear();
            // A demangler that reports failure but left some text still counts; only an empty
            // result falls back to the input.
            if (!errorreport::ReleaseProfile().UnmangleItaniumNames)
                routineName = mangled;
            else if (DemangleItanium(text, demangled) || !demangled.empty())
                routineName = TrimBlanks(demangled);
            else
                routineName = mangled;
            return;
        }
        default:
            unitName.clear();
            routineName = text;
            return;
    }
}

void UnmangleName(std::u16string_view mangled, std::u16string& unitName, std::u16string& routineName,
                  TUnDecorateName undecorate) {
    // Clearing comes first, so mangled must not view either output string.
    unitName.clear();
    routineName.clear();
    // Has to be a named object: its scope then lasts until UnmangleNameCore has returned, also
    // when that throws.
    const THandlingOffScope off;
    UnmangleNameCore(mangled, unitName, routineName, undecorate);
}

}  // namespace tolvane::environment
