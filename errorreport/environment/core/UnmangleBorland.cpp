// The C++Builder name decoder. One decoder per call holds fixed buffers:
// the output text, the records of the arguments written so far (for
// back-references) and the modifier words of a virtual-table flag digit.
// A broken rule (an unexpected character, a code not in its table, output
// full, input ended) stops the decoding by throwing TStop, which
// UnmangleBorland catches; the partial output stays and the result code
// says how far it got.
//
// Text that has to move (a return type or calling convention placed before
// a name, the pointee of a member pointer, the element type of an array) is
// written at the end and rotated into place; every recorded position
// (name parts, argument records) moves with its text.
#include "UnmangleBorland.h"

#include <algorithm>
#include <array>
#include <memory>

#include "EUnmangling.h"

namespace tolvane::environment {
namespace {

struct TCode {
    std::u16string_view code;
    std::u16string_view text;
};

// Operator codes after "$b", compared exactly in this order.
constexpr std::array<TCode, 43> kOperatorCodes{{
    {u"add", u"+"},   {u"adr", u"&"},     {u"and", u"&"},   {u"asg", u"="},    {u"land", u"&&"},
    {u"lor", u"||"},  {u"call", u"()"},   {u"cmp", u"~"},   {u"fnc", u"()"},   {u"dec", u"--"},
    {u"dele", u"delete"}, {u"div", u"/"}, {u"eql", u"=="},  {u"geq", u">="},   {u"gtr", u">"},
    {u"inc", u"++"},  {u"ind", u"*"},     {u"leq", u"<="},  {u"lsh", u"<<"},   {u"lss", u"<"},
    {u"mod", u"%"},   {u"mul", u"*"},     {u"neq", u"!="},  {u"new", u"new"},  {u"not", u"!"},
    {u"or", u"|"},    {u"rand", u"&="},   {u"rdiv", u"/="}, {u"rlsh", u"<<="}, {u"rmin", u"-="},
    {u"rmod", u"%="}, {u"rmul", u"*="},   {u"ror", u"|="},  {u"rplu", u"+="},  {u"rrsh", u">>="},
    {u"rsh", u">>"},  {u"rxor", u"^="},   {u"subs", u"[]"}, {u"sub", u"-"},    {u"xor", u"^"},
    {u"arow", u"->"}, {u"nwa", u"new[]"}, {u"dla", u"delete[]"},
}};

// One-letter type codes; "Cs" and "Ci" are read apart.
constexpr std::array<TCode, 12> kBasicTypes{{
    {u"v", u"void"}, {u"c", u"char"},  {u"b", u"wchar_t"},   {u"s", u"short"},
    {u"o", u"bool"}, {u"e", u"..."},   {u"i", u"int"},       {u"l", u"long"},
    {u"j", u"long long"}, {u"f", u"float"}, {u"d", u"double"}, {u"g", u"long double"},
}};

// Calling conventions: "q" followed by one of these letters.
constexpr std::array<TCode, 8> kCallingConventions{{
    {u"c", u"__cdecl "}, {u"f", u"__fortran "}, {u"i", u"__interrupt "}, {u"p", u"__pascal "},
    {u"r", u"__fastcall "}, {u"s", u"__stdcall "}, {u"y", u"__syscall "}, {u"g", u"__saveregs "},
}};

// Words of the compiler's table symbols ("_$" and two capitals).
constexpr std::array<TCode, 5> kTableWords{{
    {u"CH", u"chtbl"}, {u"DC", u"odtbl"}, {u"EC", u"ectbl"}, {u"FL", u"frndl"}, {u"TL", u"thrwl"},
}};

// Templates whose arguments are values only.
constexpr std::array<std::u16string_view, 4> kValueTemplates{{u"Set", u"DynamicArray", u"SmallString", u"DelphiInterface"}};

constexpr std::size_t kNone = std::size_t(-1);

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
bool IsUpper(char16_t c) { return c >= u'A' && c <= u'Z'; }
bool IsAsciiLetter(char16_t c) { return IsUpper(c) || (c >= u'a' && c <= u'z'); }

std::u16string_view Lookup(std::u16string_view code, const auto& table) {
    for (const TCode& row : table)
        if (row.code == code) return row.text;
    return {};
}

struct TStop {};

struct TArgumentRecord {
    std::size_t start;
    std::size_t length;
};

class TBorlandDecoder {
public:
    TBorlandDecoder(std::u16string_view text, std::size_t limit) : text_(text), end_(text.size()), limit_(limit) {}

    int Decode(bool wantArguments, TUnmangleInfo& info);
    std::u16string_view Output() const { return {out_.data(), length_}; }
    std::u16string QualifierText() const;
    std::u16string NameText() const;

private:
    // Reading. Reading at or beyond the limit ends the decoding; past the
    // end of the current name it gives a zero character.
    char16_t At(std::size_t i) {
        if (i >= limit_) {
            inputEnded_ = true;
            throw TStop{};
        }
        return i < end_ ? text_[i] : u'\0';
    }
    char16_t Cur() { return At(idx_); }
    char16_t Peek(std::size_t ahead) { return At(idx_ + ahead); }
    bool Matches(std::u16string_view s) {
        for (std::size_t i = 0; i < s.size(); ++i)
            if (Peek(i) != s[i]) return false;
        return true;
    }
    void Expect(char16_t c) {
        if (Cur() != c) throw TStop{};
        ++idx_;
    }
    // The characters up to the next stop character (not consumed) or the end.
    std::u16string_view ReadUpTo(std::u16string_view stops) {
        const std::size_t from = idx_;
        for (char16_t c = Cur(); c != u'\0' && stops.find(c) == std::u16string_view::npos; c = Cur()) ++idx_;
        return text_.substr(from, idx_ - from);
    }
    // The characters up to a required "$", which is consumed.
    std::u16string_view ReadGroup() {
        const std::u16string_view group = ReadUpTo(u"$");
        Expect(u'$');
        return group;
    }

    // Writing.
    void Write(std::u16string_view s) {
        if (s.size() > kBorlandOutputSize - 1 - length_) {
            outputFull_ = true;
            throw TStop{};
        }
        std::copy(s.begin(), s.end(), out_.begin() + std::ptrdiff_t(length_));
        length_ += s.size();
    }
    // Copies earlier output to the end.
    void WriteCopy(std::size_t from, std::size_t count) {
        const std::u16string_view source(out_.data() + from, count);
        Write(source);  // the source lies before the end: the ranges do not overlap
    }
    void WriteDots();
    // Moves the text [middle, end) to position first; the text
    // [first, middle) follows it. Recorded positions move with their text.
    void Rotate(std::size_t first, std::size_t middle);
    void MarkSpecialName();
    void AddModifier(std::u16string_view word);

    // Decoding.
    void DecodeName(bool mainName);
    void DecodeComponent(bool mainName);
    void DecodeTemplate();
    void DecodeTemplateValue();
    void DecodeType(std::size_t namePosition = kNone, bool functionArgument = false);
    void DecodeFunctionType(std::size_t namePosition);
    void DecodeArguments();
    void DecodeBackReference();
    void DecodeQualifiedName();
    void CompleteName() {
        nameComplete_ = true;
        lastOffset_ = lastStart_ - nameStart_;
        previousEndOffset_ = previousEnd_ - nameStart_;
        nameLength_ = length_ - nameStart_;
    }
    void SetKind(bool mainName, int kind) {
        if (mainName) kind_ = kind;
    }

    std::u16string_view text_;
    std::size_t idx_ = 1;  // after the leading "@"
    std::size_t end_;
    std::size_t limit_;
    bool inputEnded_ = false;
    bool outputFull_ = false;

    std::array<char16_t, kBorlandOutputSize> out_{};
    std::size_t length_ = 0;

    std::array<TArgumentRecord, kBorlandArgumentRecords> arguments_{};
    std::size_t argumentCount_ = 0;

    std::array<char16_t, kBorlandModifierSize> modifier_{};
    std::size_t modifierLength_ = 0;

    int kind_ = ukNothingSpecial;
    std::uint32_t flags_ = 0;

    // Positions in the output, recorded while the main name is decoded:
    // where the name proper starts (after the leading word of a special
    // name), the start of the last component, and the start and end of the
    // component before it. Once the name is complete its text only moves
    // as a whole (a calling convention or return type goes before it), so
    // its parts are kept as offsets from its start.
    std::size_t nameStart_ = 0;
    std::size_t lastStart_ = 0;
    std::size_t previousStart_ = 0;
    std::size_t previousEnd_ = 0;
    int separators_ = 0;
    bool nameComplete_ = false;
    std::size_t lastOffset_ = 0;
    std::size_t previousEndOffset_ = 0;
    std::size_t nameLength_ = 0;
};

void TBorlandDecoder::Rotate(std::size_t first, std::size_t middle) {
    const std::size_t last = length_;
    if (first >= middle || middle >= last) return;
    std::rotate(out_.begin() + std::ptrdiff_t(first), out_.begin() + std::ptrdiff_t(middle),
                out_.begin() + std::ptrdiff_t(last));
    const auto move = [&](std::size_t& p) {
        if (p < first || p >= last) return;
        p = p < middle ? p + (last - middle) : p - (middle - first);
    };
    move(nameStart_);
    for (std::size_t i = 0; i < argumentCount_; ++i) move(arguments_[i].start);
}

void TBorlandDecoder::MarkSpecialName() {
    if (flags_ & ufSpecialName) return;
    flags_ |= ufSpecialName;
    const std::u16string_view out = Output();
    const std::size_t blank = out.find(u' ');
    nameStart_ = blank == std::u16string_view::npos ? length_ : blank + 1;
    for (std::size_t* p : {&lastStart_, &previousStart_, &previousEnd_}) *p = std::max(*p, nameStart_);
}

// The modifier words of a virtual-table flag digit, joined by ", ".
void TBorlandDecoder::AddModifier(std::u16string_view word) {
    const std::u16string_view separator = modifierLength_ > 0 ? u", " : u"";
    if (modifierLength_ + separator.size() + word.size() > modifier_.size()) return;
    for (std::u16string_view part : {separator, word}) {
        std::copy(part.begin(), part.end(), modifier_.begin() + std::ptrdiff_t(modifierLength_));
        modifierLength_ += part.size();
    }
}

void TBorlandDecoder::WriteDots() {
    constexpr std::u16string_view kDots = u"...";
    if (kBorlandOutputSize - 1 - length_ >= kDots.size()) {
        Write(kDots);
    } else {
        for (std::size_t i = length_ >= 3 ? length_ - 3 : 0; i < length_; ++i) out_[i] = u'.';
    }
}

// Components separated by "@"; the name ends at anything else.
void TBorlandDecoder::DecodeName(bool mainName) {
    for (;;) {
        DecodeComponent(mainName);
        if (Cur() != u'@') return;
        ++idx_;
        if (mainName) {
            previousStart_ = lastStart_;
            previousEnd_ = length_;
            ++separators_;
        }
        Write(u"::");
        if (mainName) lastStart_ = length_;
    }
}

void TBorlandDecoder::DecodeComponent(bool mainName) {
    const char16_t c = Cur();
    if (IsDigit(c)) {
        // A virtual-table flag digit: its character code carries the flags.
        ++idx_;
        SetKind(mainName, ukVirtualTable);
        const unsigned bits = unsigned(c) - 47;
        modifierLength_ = 0;
        if (unsigned(c) % 2 == 0) AddModifier(u"huge");
        if (bits & 2) AddModifier(u"fastthis");
        if (bits & 4) AddModifier(u"rtti");
        const char16_t next = Cur();
        if (next != u'\0' && next != u'$' && next != u'@') throw TStop{};
        return;
    }
    if (c == u'#' && Matches(u"#$cf$@")) {
        idx_ += 6;
        Write(u"__vdflg__ ");
        if (mainName) MarkSpecialName();
        DecodeComponent(mainName);
        return;
    }
    if (c == u'@') {
        if (Matches(u"@$cf$@")) {
            idx_ += 6;
            Write(u"__vdflg__ ");
        } else {
            idx_ += 1;
            Write(u"__linkproc__ ");
        }
        if (mainName) MarkSpecialName();
        DecodeComponent(mainName);
        return;
    }
    if (c == u'$') {
        const char16_t what = Peek(1);
        if (what == u'b') {
            if (Matches(u"$bctr$") || Matches(u"$bdtr$")) {
                SetKind(mainName, Peek(2) == u'c' ? ukConstructor : ukDestructor);
                idx_ += 5;  // the "$" that follows starts the arguments
                return;
            }
            idx_ += 2;
            const std::u16string_view op = Lookup(ReadUpTo(u"$"), kOperatorCodes);
            if (op.empty()) throw TStop{};
            Write(u"operator ");
            Write(op);
            SetKind(mainName, ukOperator);
            return;
        }
        if (what == u'o') {
            idx_ += 2;
            Write(u"operator ");
            DecodeType();
            SetKind(mainName, ukConversionOperator);
            return;
        }
        if (what == u'x' && (Peek(2) == u'p' || Peek(2) == u't') && Peek(3) == u'$') {
            idx_ += 4;
            Write(u"__tpdsc__ ");
            if (mainName) MarkSpecialName();
            DecodeType();
            SetKind(mainName, ukTypeDescriptor);
            return;
        }
        if (what == u'v' && Peek(2) == u's' && (Peek(3) == u'f' || Peek(3) == u'n')) {
            idx_ += 4;
            Write(u"__vdthk__");
            SetKind(mainName, ukVirtualDestructorThunk);
            return;
        }
        if ((what == u'v' || what == u'd') && Peek(2) == u'c' && IsDigit(Peek(3)) && Peek(4) == u'$') {
            idx_ += 5;
            const char16_t h = Cur();
            if (h == u'\0') throw TStop{};
            ++idx_;
            const std::u16string_view g1 = ReadGroup();
            const std::u16string_view g2 = ReadGroup();
            const std::u16string_view g3 = ReadGroup();
            Write(u"__thunk__ [");
            Write(std::u16string_view(&h, 1));
            for (std::u16string_view g : {g1, g2, g3}) {
                Write(u",");
                Write(g);
            }
            Write(u"]");
            SetKind(mainName, what == u'v' ? ukThunk : ukDataThunk);
            return;
        }
        return;  // an empty component: the name ends here
    }
    if (c == u'_' && Peek(1) == u'$' && IsUpper(Peek(2)) && IsUpper(Peek(3))) {
        const std::u16string_view pair = text_.substr(idx_ + 2, 2);
        idx_ += 2;
        Write(u"__");
        Write(Lookup(pair, kTableWords));
        Write(u"__ ");
        if (mainName) MarkSpecialName();
        ReadGroup();  // the capitals up to "$"
        Expect(u'@');
        DecodeComponent(mainName);
        return;
    }
    if (c == u'%') {
        ++idx_;
        DecodeTemplate();
        return;
    }
    // Written as it is read: a name cut off by the limit keeps what was read.
    for (char16_t ch = Cur(); ch != u'\0' && ch != u'@' && ch != u'$'; ch = Cur()) {
        Write(std::u16string_view(&ch, 1));
        ++idx_;
    }
}

// "%" name "$" arguments "%": the name, then the arguments in "<" ">".
void TBorlandDecoder::DecodeTemplate() {
    const std::u16string_view name = ReadGroup();
    const bool valuesOnly = std::find(kValueTemplates.begin(), kValueTemplates.end(), name) != kValueTemplates.end();
    Write(name);
    Write(u"<");
    for (bool first = true;; first = false) {
        const char16_t c = Cur();
        if (c == u'%') {
            ++idx_;
            break;
        }
        if (c == u'\0') throw TStop{};
        if (!first) Write(u", ");
        if (c == u'$') {
            ++idx_;
            DecodeTemplateValue();
        } else if (valuesOnly) {
            DecodeTemplateValue();
        } else {
            DecodeType();
        }
    }
    Write(u">");
}

// A template value: one letter for its kind, then its text; it ends with "$".
void TBorlandDecoder::DecodeTemplateValue() {
    const char16_t kind = Cur();
    ++idx_;
    switch (kind) {
        case u'T':
            Write(u"<type ");
            DecodeType();
            Write(u">");
            Expect(u'$');
            return;
        case u'i': {
            // The value's type, then its digits.
            const std::size_t typeStart = length_;
            DecodeType();
            const bool isBool = Output().substr(typeStart) == u"bool";
            length_ = typeStart;
            Expect(u'$');
            const std::u16string_view digits = ReadGroup();
            if (isBool)
                Write(digits.find_first_not_of(u'0') == std::u16string_view::npos ? u"false" : u"true");
            else
                Write(digits);
            return;
        }
        case u'e':
        case u'g':
        case u'j':
            Write(ReadGroup());
            return;
        case u'm': {
            const std::u16string_view cls = ReadGroup();
            const std::u16string_view member = ReadGroup();
            Write(cls);
            Write(u"::*");
            Write(member);
            return;
        }
        default:
            throw TStop{};
    }
}

// Modifiers, then a basic or compound type. NamePosition is where a
// function type puts its calling convention and return type (the start of
// the type itself unless a name stands there).
void TBorlandDecoder::DecodeType(std::size_t namePosition, bool functionArgument) {
    // Modifier words in their order; "const" and "volatile" go after a
    // compound type.
    struct TModifier {
        std::u16string_view word;
        bool cv;
    };
    std::array<TModifier, 16> modifiers{};
    std::size_t modifierCount = 0;
    for (;;) {
        const char16_t c = Cur();
        TModifier m;
        if (c == u'u')
            m = {u"unsigned ", false};
        else if (c == u'z')
            m = {u"signed ", false};
        else if (c == u'x')
            m = {u"const ", true};
        else if (c == u'w')
            m = {u"volatile ", true};
        else if (c == u'y' && (Peek(1) == u'f' || Peek(1) == u'n'))
            m = {u"__closure ", false};
        else
            break;
        idx_ += c == u'y' ? 2 : 1;
        if (modifierCount == modifiers.size()) throw TStop{};
        modifiers[modifierCount++] = m;
    }

    const char16_t c = Cur();
    std::u16string_view basic;
    if (c == u'C' && (Peek(1) == u's' || Peek(1) == u'i')) {
        basic = Peek(1) == u's' ? u"char16_t" : u"char32_t";
        idx_ += 2;
    } else if (c != u'\0') {
        basic = Lookup(std::u16string_view(&c, 1), kBasicTypes);
        if (!basic.empty()) ++idx_;
    }
    if (!basic.empty()) {
        if (functionArgument && c == u'v' && modifierCount == 0) return;  // void is left out
        for (std::size_t i = 0; i < modifierCount; ++i) Write(modifiers[i].word);
        Write(basic);
        return;
    }

    for (std::size_t i = 0; i < modifierCount; ++i)
        if (!modifiers[i].cv) Write(modifiers[i].word);
    const std::size_t typeStart = length_;
    switch (c) {
        case u'p':
        case u'r':
        case u'h':
            ++idx_;
            DecodeType();
            Write(c == u'p' ? u" *" : c == u'r' ? u" &" : u" &&");
            break;
        case u'M': {
            // The class comes first in the name, last in the text.
            ++idx_;
            const std::size_t classStart = length_;
            DecodeType();
            const std::size_t pointeeStart = length_;
            DecodeType();
            Write(u" ");
            Rotate(classStart, pointeeStart);
            Write(u"::*");
            break;
        }
        case u'a': {
            // Dimension groups, then the element type, which goes first.
            const std::size_t groupsStart = length_;
            do {
                ++idx_;
                std::u16string_view digits = ReadGroup();
                if (digits.find_first_not_of(u"0123456789") != std::u16string_view::npos) throw TStop{};
                if (!digits.empty() && digits.front() == u'0') digits.remove_prefix(1);
                Write(u"[");
                Write(digits);
                Write(u"]");
            } while (Cur() == u'a');
            const std::size_t elementStart = length_;
            DecodeType();
            Rotate(groupsStart, elementStart);
            break;
        }
        case u'q':
            ++idx_;
            DecodeFunctionType(namePosition == kNone ? typeStart : namePosition);
            break;
        default:
            if (!IsDigit(c)) throw TStop{};
            DecodeQualifiedName();
            break;
    }
    for (std::size_t i = 0; i < modifierCount; ++i)
        if (modifiers[i].cv) {
            Write(u" ");
            Write(modifiers[i].word.substr(0, modifiers[i].word.size() - 1));
        }
}

// Calling conventions, "(" arguments ")", and after "$" a return type; the
// calling convention and the return type go before the name.
void TBorlandDecoder::DecodeFunctionType(std::size_t namePosition) {
    const std::size_t conventionStart = length_;
    while (Cur() == u'q') {
        const char16_t code = Peek(1);
        const std::u16string_view convention = Lookup(std::u16string_view(&code, 1), kCallingConventions);
        if (convention.empty()) break;
        idx_ += 2;
        Write(convention);
    }
    Rotate(namePosition, conventionStart);
    Write(u"(");
    DecodeArguments();
    Write(u")");
    if (Cur() == u'$') {
        ++idx_;
        const std::size_t returnStart = length_;
        DecodeType();
        Write(u" ");
        Rotate(namePosition, returnStart);
    }
}

// Arguments up to "$", "%" or the end, separated by ", ".
void TBorlandDecoder::DecodeArguments() {
    for (bool first = true;; first = false) {
        const char16_t c = Cur();
        if (c == u'$' || c == u'%' || c == u'\0') return;
        if (!first) Write(u", ");
        const std::size_t start = length_;
        if (c == u'x' || c == u'w') {
            ++idx_;
            Write(c == u'x' ? u"const " : u"volatile ");
        }
        if (Cur() == u't')
            DecodeBackReference();
        else
            DecodeType(kNone, true);
        if (argumentCount_ < arguments_.size()) arguments_[argumentCount_++] = {start, length_ - start};
    }
}

// "t" and one character: the text of an earlier argument, counted from 1
// ("1".."9", then "a" for 10 and upwards).
void TBorlandDecoder::DecodeBackReference() {
    ++idx_;
    const char16_t k = Cur();
    ++idx_;
    std::size_t index;
    if (IsDigit(k))
        index = std::size_t(k - u'0');
    else if (k >= u'a' && k <= u'z')
        index = std::size_t(k - 87);
    else
        throw TStop{};
    if (index == 0 || index > argumentCount_) throw TStop{};
    const TArgumentRecord& r = arguments_[index - 1];
    if (r.length == 0 || r.start + r.length > length_) throw TStop{};
    WriteCopy(r.start, r.length);
}

// A decimal length n: the next n characters are a qualified name.
void TBorlandDecoder::DecodeQualifiedName() {
    std::size_t n = 0;
    while (IsDigit(Cur())) {
        n = std::min<std::size_t>(n * 10 + std::size_t(Cur() - u'0'), kBorlandOutputSize);
        ++idx_;
    }
    const std::size_t outerEnd = end_;
    const std::size_t nameEnd = std::min(idx_ + n, outerEnd);
    end_ = nameEnd;
    DecodeName(false);
    end_ = outerEnd;
    idx_ = std::max(idx_, nameEnd);
}

int TBorlandDecoder::Decode(bool wantArguments, TUnmangleInfo& info) {
    try {
        DecodeName(true);
        if (kind_ == ukConstructor || kind_ == ukDestructor) {
            if (kind_ == ukDestructor) Write(u"~");
            if (separators_ > 0)
                WriteCopy(previousStart_, previousEnd_ - previousStart_);
            else
                Write(u"unknown");
        }
        CompleteName();
        if (Cur() == u'$' && wantArguments) {
            const char16_t next = Peek(1);
            if (next != u'q' && next != u'w' && next != u'x') throw TStop{};
            ++idx_;
            DecodeType(nameStart_);
            flags_ |= ufHasArguments;
            if (kind_ == ukNothingSpecial) kind_ = ukFunction;
        }
        if (kind_ == ukNothingSpecial) {
            kind_ = ukData;
        } else if (modifierLength_ > 0) {
            Write(u" (");
            Write({modifier_.data(), modifierLength_});
            Write(u")");
        }
    } catch (const TStop&) {
        if (!nameComplete_) CompleteName();
        if (idx_ < text_.size()) WriteDots();
    }
    info.kind = kind_;
    info.flags = flags_;
    if (outputFull_) return urNotUnmangled;
    return inputEnded_ ? urPartlyUnmangled : urUnmangled;
}

std::u16string TBorlandDecoder::QualifierText() const {
    const std::u16string_view out = Output();
    if (previousEndOffset_ <= kBorlandPartLength)
        return std::u16string(out.substr(nameStart_, previousEndOffset_));
    std::u16string_view text = TrimBlanks(out.substr(0, nameStart_ + previousEndOffset_));
    const std::size_t blank = text.rfind(u' ');
    if (blank != std::u16string_view::npos) text.remove_prefix(blank + 1);
    return std::u16string(text);
}

std::u16string TBorlandDecoder::NameText() const {
    const std::u16string_view out = Output();
    const std::size_t start = std::min(nameStart_ + lastOffset_, out.size());
    const std::size_t length = nameLength_ >= lastOffset_ ? nameLength_ - lastOffset_ : kNone;
    return std::u16string(length <= kBorlandPartLength ? out.substr(start, length) : out.substr(start));
}

}  // namespace

int ClassifyMangledName(std::u16string_view name) {
    name = name.substr(0, name.find(u'\0'));
    if (name.empty()) return urPlainName;
    const char16_t first = name.front();
    if (first == u'?') return urMicrosoftName;
    if (first == u'@') return urUnmangled;
    if (IsAsciiLetter(first) || first == u'_') {
        const auto oneToNine = [](char16_t c) { return c >= u'1' && c <= u'9'; };
        if (name.size() > 4 && name.starts_with(u"_Z") && (oneToNine(name[3]) || oneToNine(name[2])))
            return urItaniumName;
        return urPlainName;
    }
    return urNotUnmangled;
}

int UnmangleBorland(std::u16string_view mangled, std::u16string& fullText, std::u16string& qualifier,
                    std::u16string& name, bool wantArguments, TUnmangleInfo& info) {
    fullText.clear();
    qualifier.clear();
    name.clear();
    info = {};
    const int code = ClassifyMangledName(mangled);
    if (code != urUnmangled) return code;
    const std::u16string_view text = mangled.substr(0, mangled.find(u'\0'));
    if (text.size() > kBorlandMaxNameLength) return urNotUnmangled;

    // "@" name "@" digits is a plain name (a register-convention decoration).
    const std::u16string_view rest = text.substr(1);
    const std::size_t at = rest.rfind(u'@');
    if (at != std::u16string_view::npos && at > 0 && at + 1 < rest.size() &&
        rest.find_first_not_of(u"0123456789", at + 1) == std::u16string_view::npos)
        return urPlainName;

    const std::size_t limit = text.size() == 254 ? 250 : text.size() == 253 ? 231 : kBorlandOutputSize;
    try {
        // The decoder's buffers are fixed arrays; it lives on the heap, once
        // per call, so that a small thread stack is not at risk.
        auto decoder = std::make_unique<TBorlandDecoder>(text, limit);
        const int result = decoder->Decode(wantArguments, info);
        if (result == urNotUnmangled) return result;
        fullText = decoder->Output();
        qualifier = decoder->QualifierText();
        name = decoder->NameText();
        SplitUnitAndRoutine(fullText, qualifier, name);
        return result;
    } catch (...) {  // out of memory: not decoded
        fullText.clear();
        qualifier.clear();
        name.clear();
        return urNotUnmangled;
    }
}

}  // namespace tolvane::environment
