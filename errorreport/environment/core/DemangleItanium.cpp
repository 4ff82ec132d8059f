// A recursive-descent parser with backtracking over the subset of the
// Itanium C++ ABI grammar that names an entity. The rule "type" is not
// implemented: it always fails, so parameter lists, type template arguments,
// conversion operators and the type-based special names are never accepted,
// and a function's parameter types stop the parse after its name.
#include "DemangleItanium.h"

#include <array>
#include <cstddef>

#include "HandlingOffScope.h"

namespace tolvane::environment {
namespace {

struct TPair {
    std::u16string_view src;
    std::u16string_view dst;
};

// "St" has no text: it writes "std" alone.
constexpr std::array<TPair, 7> kStandardSubstitutions{{
    {u"St", u""},
    {u"Sa", u"allocator"},
    {u"Sb", u"basic_string"},
    {u"Ss", u"string"},
    {u"Si", u"istream"},
    {u"So", u"ostream"},
    {u"Sd", u"iostream"},
}};

constexpr std::array<TPair, 49> kOperatorNames{{
    {u"nw", u"new"},   {u"na", u"new[]"}, {u"dl", u"delete"}, {u"da", u"delete[]"},
    {u"ps", u"+"},     {u"ng", u"-"},     {u"ad", u"&"},      {u"de", u"*"},
    {u"co", u"~"},     {u"pl", u"+"},     {u"mi", u"-"},      {u"ml", u"*"},
    {u"dv", u"/"},     {u"rm", u"%"},     {u"an", u"&"},      {u"or", u"|"},
    {u"eo", u"^"},     {u"aS", u"="},     {u"pL", u"+="},     {u"mI", u"-="},
    {u"mL", u"*="},    {u"dV", u"/="},    {u"rM", u"%="},     {u"aN", u"&="},
    {u"oR", u"|="},    {u"eO", u"^="},    {u"ls", u"<<"},     {u"rs", u">>"},
    {u"lS", u"<<="},   {u"rS", u">>="},   {u"eq", u"=="},     {u"ne", u"!="},
    {u"lt", u"<"},     {u"gt", u">"},     {u"le", u"<="},     {u"ge", u">="},
    {u"nt", u"!"},     {u"aa", u"&&"},    {u"oo", u"||"},     {u"pp", u"++"},
    {u"mm", u"--"},    {u"cm", u","},     {u"pm", u"->*"},    {u"pt", u"->"},
    {u"cl", u"()"},    {u"ix", u"[]"},    {u"qu", u"?"},      {u"st", u"sizeof"},
    {u"sz", u"sizeof"},
}};

constexpr std::u16string_view kAnonymousNamespacePrefix = u"_GLOBAL__N_";

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsLower(char16_t c) { return c >= u'a' && c <= u'z'; }
bool IsUpper(char16_t c) { return c >= u'A' && c <= u'Z'; }
bool IsLetter(char16_t c) { return IsLower(c) || IsUpper(c); }

class TItaniumParser {
public:
    TItaniumParser(std::u16string_view in, std::u16string& out) : in_(in), out_(out) {}

    bool Run() {
        out_.clear();
        if (!MangledName() || aborted_) {
            out_.clear();
            return false;
        }
        const std::u16string_view rest = in_.substr(pos_);
        if (rest.empty() || IsCloneSuffix(rest)) return true;
        if (rest.front() == u'@') {
            Write(rest);
            return true;
        }
        return false;
    }

private:
    // The whole parse position: saved at the start of a rule and put back
    // when the rule fails. PrevName points into the input or into a
    // constant text, so the record holds no string of its own.
    struct TState {
        std::size_t pos;
        std::size_t outLength;
        std::u16string_view prevName;
        int nestLevel;
        bool append;
    };

    // Counts a rule entry against the budget and the depth limit; a parse
    // over either is aborted, and every rule fails from then on.
    class TRuleEntry {
    public:
        explicit TRuleEntry(TItaniumParser& p) : p_(p) {
            ++p_.depth_;
            if (++p_.steps_ > kItaniumStepBudget || p_.depth_ > kItaniumDepthLimit) p_.aborted_ = true;
        }
        ~TRuleEntry() { --p_.depth_; }
        TRuleEntry(const TRuleEntry&) = delete;
        TRuleEntry& operator=(const TRuleEntry&) = delete;
        bool Blocked() const { return p_.aborted_; }

    private:
        TItaniumParser& p_;
    };

    TState Save() const { return {pos_, out_.size(), prevName_, nestLevel_, append_}; }
    void Restore(const TState& s) {
        pos_ = s.pos;
        out_.resize(s.outLength);
        prevName_ = s.prevName;
        nestLevel_ = s.nestLevel;
        append_ = s.append;
    }

    // Runs one alternative; on failure the state is what it was before.
    template <class F>
    bool Try(F alternative) {
        const TState s = Save();
        if (alternative()) return true;
        Restore(s);
        return false;
    }

    char16_t Peek(std::size_t ahead = 0) const {
        return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : u'\0';
    }
    bool Skip(char16_t c) {
        if (Peek() != c) return false;
        ++pos_;
        return true;
    }
    bool Skip(std::u16string_view s) {
        if (in_.substr(pos_, s.size()) != s) return false;
        pos_ += s.size();
        return true;
    }

    void Write(std::u16string_view text) {
        if (!append_ || text.empty()) return;
        if (text.front() == u'<' && !out_.empty() && out_.back() == u'<') out_.push_back(u' ');
        if (IsLetter(text.front()) || text.front() == u'_') prevName_ = text;
        out_.append(text);
    }

    static bool IsCloneSuffix(std::u16string_view rest) {
        // One or more groups of "." letters "." digits.
        std::size_t i = 0;
        while (i < rest.size()) {
            if (rest[i++] != u'.') return false;
            const std::size_t letters = i;
            while (i < rest.size() && IsLetter(rest[i])) ++i;
            if (i == letters || i == rest.size() || rest[i++] != u'.') return false;
            const std::size_t digits = i;
            while (i < rest.size() && IsDigit(rest[i])) ++i;
            if (i == digits) return false;
        }
        return true;
    }

    // mangled-name: "_Z" encoding
    bool MangledName() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return Try([&] { return Skip(u"_Z") && Encoding(); });
    }

    // encoding: name [bare-function-type] | special-name. The form with
    // parameter types never succeeds (type always fails) and is not tried.
    bool Encoding() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return Name() || SpecialName();
    }

    bool Name() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return NestedName() || LocalName() || Try([&] { return UnscopedTemplateName() && TemplateArgs(); }) ||
               UnscopedName();
    }

    // nested-name: "N" [r] [V] [K] prefix "E"
    bool NestedName() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return Try([&] {
            if (!Skip(u'N')) return false;
            Skip(u'r');
            Skip(u'V');
            Skip(u'K');
            const int outerNestLevel = nestLevel_;
            nestLevel_ = 0;
            const bool prefix = Prefix();
            nestLevel_ = outerNestLevel;
            return prefix && Skip(u'E');
        });
    }

    // One or more components, then optional template arguments after which
    // more components may follow. "::" goes before each component inside
    // the nested name; a trailing one the prefix wrote is taken back.
    bool Prefix() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        const std::size_t start = out_.size();
        int components = 0;
        while (PrefixComponent()) ++components;
        if (components == 0) return false;
        while (TemplateArgs()) {
            int more = 0;
            while (PrefixComponent()) ++more;
            if (more == 0) break;
        }
        if (out_.size() >= start + 2 && out_.compare(out_.size() - 2, 2, u"::") == 0) out_.resize(out_.size() - 2);
        return true;
    }

    bool PrefixComponent() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        const bool ok = Try([&] {
            if (nestLevel_ > 0) Write(u"::");
            return TemplateParam() || Substitution() || UnscopedName();
        });
        if (ok && nestLevel_ >= 0) ++nestLevel_;
        return ok;
    }

    // local-name: "Z" encoding "E" name [discriminator] | "Z" encoding "Es" [discriminator]
    bool LocalName() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return Try([&] {
                   if (!Skip(u'Z') || !Encoding() || !Skip(u'E')) return false;
                   Write(u"::");
                   if (!Name()) return false;
                   Discriminator();
                   return true;
               }) ||
               Try([&] {
                   if (!Skip(u'Z') || !Encoding() || !Skip(u"Es")) return false;
                   Discriminator();
                   return true;
               });
    }

    // unscoped-name: unqualified-name | "St" unqualified-name
    bool UnscopedName() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return UnqualifiedName() || Try([&] {
                   if (!Skip(u"St")) return false;
                   Write(u"std");
                   Write(u"::");
                   return UnqualifiedName();
               });
    }

    bool UnscopedTemplateName() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return UnscopedName() || Substitution();
    }

    // unqualified-name: operator-name | ctor-dtor-name | source-name | "L" source-name [discriminator]
    bool UnqualifiedName() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return OperatorName() || CtorDtorName() || SourceName() || Try([&] {
                   if (!Skip(u'L') || !SourceName()) return false;
                   Discriminator();
                   return true;
               });
    }

    // A decimal length n, then n characters.
    bool SourceName() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return Try([&] {
            if (!IsDigit(Peek())) return false;
            std::size_t length = 0;
            while (IsDigit(Peek())) {
                length = length * 10 + std::size_t(Peek() - u'0');
                if (length > in_.size()) return false;  // more than the text holds
                ++pos_;
            }
            if (length > in_.size() - pos_) return false;
            const std::u16string_view text = in_.substr(pos_, length);
            pos_ += length;
            if (length > kAnonymousNamespacePrefix.size() && text.starts_with(kAnonymousNamespacePrefix))
                Write(u"(anonymous namespace)");
            else
                Write(text);
            return true;
        });
    }

    // operator-name: "cv" type | "v" digit source-name | a two-letter code
    bool OperatorName() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        if (Try([&] { return Skip(u"cv") && Type(); })) return true;
        if (Try([&] {
                if (!Skip(u'v') || !IsDigit(Peek())) return false;
                ++pos_;
                return SourceName();
            }))
            return true;
        const char16_t first = Peek(), second = Peek(1);
        if (!IsLower(first) || !IsLetter(second)) return false;
        const std::u16string_view code = in_.substr(pos_, 2);
        for (const TPair& op : kOperatorNames) {
            if (op.src != code) continue;
            pos_ += 2;
            Write(u"operator");
            if (IsLower(op.dst.front())) Write(u" ");
            Write(op.dst);
            return true;
        }
        return false;
    }

    // ctor-dtor-name: "C" 1|2|3 | "D" 0|1|2
    bool CtorDtorName() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        const char16_t kind = Peek(), variant = Peek(1);
        if (kind == u'C' && variant >= u'1' && variant <= u'3') {
            pos_ += 2;
            Write(prevName_);
            return true;
        }
        if (kind == u'D' && variant >= u'0' && variant <= u'2') {
            pos_ += 2;
            Write(u"~");
            Write(prevName_);
            return true;
        }
        return false;
    }

    // template-param: "T_" | "T" number "_"
    bool TemplateParam() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return Try([&] {
            if (!Skip(u'T')) return false;
            if (!Skip(u'_') && !(Number() && Skip(u'_'))) return false;
            Write(u"?");
            return true;
        });
    }

    // substitution: "S_" | "S" [0-9A-Z]+ "_" | a standard substitution
    bool Substitution() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        if (Peek() != u'S') return false;
        if (Peek(1) == u'_') {
            pos_ += 2;
            Write(u"?");
            return true;
        }
        std::size_t i = 1;
        while (IsDigit(Peek(i)) || IsUpper(Peek(i))) ++i;
        if (i > 1 && Peek(i) == u'_') {
            pos_ += i + 1;
            Write(u"?");
            return true;
        }
        const std::u16string_view code = in_.substr(pos_, 2);
        for (const TPair& row : kStandardSubstitutions) {
            if (row.src != code) continue;
            pos_ += 2;
            Write(u"std");
            if (!row.dst.empty()) {
                Write(u"::");
                Write(row.dst);
            }
            return true;
        }
        return false;
    }

    // template-args: "I" template-arg+ "E"; nothing is written inside, "<>" after.
    bool TemplateArgs() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return Try([&] {
            if (!Skip(u'I')) return false;
            const bool outerAppend = append_;
            append_ = false;
            int args = 0;
            while (TemplateArg()) ++args;
            append_ = outerAppend;
            if (args == 0 || !Skip(u'E')) return false;
            Write(u"<>");
            return true;
        });
    }

    // template-arg: "I" template-arg* "E" | type | expr-primary | "X" expression "E"
    bool TemplateArg() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return Try([&] {
                   if (!Skip(u'I')) return false;
                   while (TemplateArg()) {
                   }
                   return Skip(u'E');
               }) ||
               Type() || ExprPrimary() || Try([&] { return Skip(u'X') && Expression() && Skip(u'E'); });
    }

    // expr-primary: "L" type ... | "L" mangled-name "E" | "LZ" encoding "E"
    bool ExprPrimary() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return Try([&] { return Skip(u'L') && Type(); }) ||
               Try([&] { return Skip(u'L') && MangledName() && Skip(u'E'); }) ||
               Try([&] { return Skip(u"LZ") && Encoding() && Skip(u'E'); });
    }

    // expression: template-param | expr-primary | operator-name with three,
    // two or one operands | "st" type | "sr" type ...
    bool Expression() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return TemplateParam() || ExprPrimary() ||
               Try([&] { return OperatorName() && Expression() && Expression() && Expression(); }) ||
               Try([&] { return OperatorName() && Expression() && Expression(); }) ||
               Try([&] { return OperatorName() && Expression(); }) || Try([&] { return Skip(u"st") && Type(); }) ||
               Try([&] { return Skip(u"sr") && Type(); });
    }

    bool SpecialName() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        const auto typeAfter = [&](std::u16string_view lead, std::u16string_view kinds) {
            return Try([&] {
                if (!Skip(lead) || kinds.find(Peek()) == std::u16string_view::npos) return false;
                ++pos_;
                return Type();
            });
        };
        return typeAfter(u"T", u"VTIS") ||
               Try([&] { return Skip(u"Tc") && CallOffset() && CallOffset() && Encoding(); }) ||
               Try([&] { return Skip(u"GV") && Name(); }) ||
               Try([&] { return Skip(u'T') && CallOffset() && Encoding(); }) ||
               Try([&] { return Skip(u"TC") && Type(); }) || typeAfter(u"T", u"FJ") ||
               Try([&] { return Skip(u"GR") && Name(); }) || Try([&] { return Skip(u"GA") && Encoding(); }) ||
               Try([&] {
                   if (!Skip(u'T') || (Peek() != u'h' && Peek() != u'v')) return false;
                   ++pos_;
                   return CallOffset() && Encoding();
               });
    }

    // call-offset: "h" number "_" | "v" number "_" number "_"
    bool CallOffset() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return Try([&] { return Skip(u'h') && Number() && Skip(u'_'); }) ||
               Try([&] { return Skip(u'v') && Number() && Skip(u'_') && Number() && Skip(u'_'); });
    }

    // The grammar's type is not implemented: it always fails.
    bool Type() {
        TRuleEntry e(*this);
        return false;
    }

    // number: ["n"] digit+
    bool Number() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return Try([&] {
            Skip(u'n');
            if (!IsDigit(Peek())) return false;
            while (IsDigit(Peek())) ++pos_;
            return true;
        });
    }

    // discriminator: "_" number
    bool Discriminator() {
        TRuleEntry e(*this);
        if (e.Blocked()) return false;
        return Try([&] { return Skip(u'_') && Number(); });
    }

    std::u16string_view in_;
    std::u16string& out_;
    std::size_t pos_ = 0;
    std::u16string_view prevName_;
    int nestLevel_ = -1;
    bool append_ = true;
    int steps_ = 0;
    int depth_ = 0;
    bool aborted_ = false;
};

}  // namespace

bool DemangleItaniumCore(std::u16string_view mangled, std::u16string& result) {
    const std::size_t zero = mangled.find(u'\0');
    if (zero != std::u16string_view::npos) mangled = mangled.substr(0, zero);
    try {
        return TItaniumParser(mangled, result).Run();
    } catch (...) {  // out of memory: no result, as for any failure
        result.clear();
        return false;
    }
}

bool DemangleItanium(std::u16string_view mangled, std::u16string& result) {
    const THandlingOffScope off;
    return DemangleItaniumCore(mangled, result);
}

}  // namespace tolvane::environment
