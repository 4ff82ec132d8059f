// The templates of the x86 disassembler (EDisAsm): one text per opcode in
// which placeholders stand for operands (#XYZ), expansions (@XY), marks for
// the second pass (%XY) and final text (^n). The 32-bit maps follow the
// IA-32 opcode maps with this program's conventions; the long-mode tables
// hold only what long mode decodes differently.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane::errorreport::disasm {

// One template, built at compile time: the mnemonic padded with blanks to
// eight characters (at least one blank before operands), then the operands.
class TTemplate {
public:
    // Leaves the text empty with length 0. Maps built with TMap m{} start out full of such
    // templates, so an index nobody assigns reads as "no entry", the same value as X.
    constexpr TTemplate() = default;
    // Builds the final text in one pass: mnemonic, blanks up to column 8, then the two operand
    // parts back to back. The third parameter lets a caller join two operand pieces at compile
    // time without a temporary string. It is read only when operands is not empty, so a text
    // passed in more alone is dropped.
    constexpr TTemplate(std::string_view mnemonic, std::string_view operands, std::string_view more = {}) {
        Append(mnemonic);
        if (!operands.empty()) {
            // The do-while gives one blank even when the mnemonic already fills the column. "add"
            // gets five blanks and ends at length 8; "cvttps2dq" has nine characters, gets one
            // blank and stops at 10. A plain while would glue the operands to such long names.
            do Append(" "); while (length_ < 8);
            Append(operands);
            Append(more);
        }
    }
    // A template written out whole (expansions, data lines).
    static constexpr TTemplate Raw(std::string_view text) {
        // Starts from an empty template and skips the column padding, so the text is stored
        // exactly as written. Templates that begin with an expansion or a mark depend on this, as
        // blanks added behind "@ga" would end up in the middle of the line.
        TTemplate t;
        t.Append(text);
        return t;
    }
    // The view points into this object's own array, so it must not outlive the template. The
    // static tables meet this; a view of a local template, as in G, has to be used up before the
    // function returns.
    constexpr std::string_view View() const { return {text_, length_}; }

private:
    // Writes from the current end, so the order of calls is the order of the text. The bound of 40
    // characters is enforced only during constant evaluation, where an index past the array is not
    // allowed; keep templates in constexpr objects so that a text that is too long stops the
    // build.
    constexpr void Append(std::string_view s) {
        for (char c : s) text_[length_++] = c;  // overflow is a compile-time error
    }
    // Not a C string: a text of 40 characters would leave no terminating zero, so read it through
    // View and never by pointer alone. The braces zero the array, which keeps the unused tail
    // defined in the constant tables.
    char text_[40]{};
    // Current end of the text and at the same time the marker for a missing entry: 0 means that
    // nothing was stored. An entry that should print as data therefore has to be D, which has the
    // two characters "%c", and not an empty template.
    std::uint8_t length_ = 0;
};

// Without operands the mnemonic stays unpadded, so M("ret") is three characters long and leaves no
// trailing blanks in the line.
constexpr TTemplate M(std::string_view mnemonic, std::string_view operands = {}) { return {mnemonic, operands}; }
// A mnemonic padded for operands that follow from another template (groups).
constexpr TTemplate G(std::string_view mnemonic) {
    // The lone "#" is a dummy operand that makes the constructor pad the mnemonic; without an
    // operand there would be no blanks at all. For "add" the text is then "add", five blanks and
    // "#", nine characters.
    TTemplate t = M(mnemonic, "#");
    // The view refers to the local t, which is still alive when Raw copies the characters below,
    // so nothing in the result points back here.
    const std::string_view v = t.View();
    // Cuts off the dummy and keeps the blanks: "add     #" becomes the eight characters "add
    // ". A row such as "@ga#Eb , #Ib " can then put its operands right behind the group's text,
    // and they land in the same column as those made by M.
    return TTemplate::Raw(v.substr(0, v.size() - 1));
}
// Short name for Raw in the tables, for entries whose mnemonic comes from an expansion or which
// carry their own blanks. Nothing is padded here, so a mnemonic written in such a text needs its
// blanks typed out, as in "@d push    @r0".
constexpr TTemplate R(std::string_view text) { return TTemplate::Raw(text); }
// A data line: the bytes read so far, nothing else decoded.
inline constexpr TTemplate D = TTemplate::Raw("%c");
// No entry (long-mode tables: the 32-bit template holds).
inline constexpr TTemplate X{};

using TMap = std::array<TTemplate, 256>;
using TGroup = std::array<TTemplate, 8>;

// ---------------------------------------------------------------------------
// One-byte map
// ---------------------------------------------------------------------------
inline constexpr TMap kOneByteMap = {{
    // 00
    M("add", "#Eb , #Gb "), M("add", "#Ev , #Gv "), M("add", "#Gb , #Eb "), M("add", "#Gv , #Ev "),
    M("add", "al, #Hb "), M("add", "@eax, #Hv "), M("push", "es"), M("pop", "es"),
    M("or", "#Eb , #Gb "), M("or", "#Ev , #Gv "), M("or", "#Gb , #Eb "), M("or", "#Gv , #Ev "),
    M("or", "al, #Ib "), M("or", "@eax, #Iv "), M("push", "cs"), R("@c2"),
    // 10
    M("adc", "#Eb , #Gb "), M("adc", "#Ev , #Gv "), M("adc", "#Gb , #Eb "), M("adc", "#Gv , #Ev "),
    M("adc", "al, #Ib "), M("adc", "@eax, #Iv "), M("push", "ss"), M("pop", "ss"),
    M("sbb", "#Eb , #Gb "), M("sbb", "#Ev , #Gv "), M("sbb", "#Gb , #Eb "), M("sbb", "#Gv , #Ev "),
    M("sbb", "al, #Ib "), M("sbb", "@eax, #Iv "), M("push", "ds"), M("pop", "ds"),
    // 20
    M("and", "#Eb , #Gb "), M("and", "#Ev , #Gv "), M("and", "#Gb , #Eb "), M("and", "#Gv , #Ev "),
    M("and", "al, #Ib "), M("and", "@eax, #Iv "), R("@pe"), M("daa"),
    M("sub", "#Eb , #Gb "), M("sub", "#Ev , #Gv @m "), M("sub", "#Gb , #Eb "), M("sub", "#Gv , @m #Ev "),
    M("sub", "al, #Ib "), M("sub", "@eax, #Iv "), R("@pc"), M("das"),
    // 30
    M("xor", "#Eb , #Gb "), M("xor", "#Ev , #Gv "), M("xor", "#Gb , #Eb "), M("xor", "#Gv , #Ev "),
    M("xor", "al, #Ib "), M("xor", "@eax, #Iv "), R("@ps"), M("aaa"),
    M("cmp", "#Eb , #Gb "), M("cmp", "#Ev , #Gv "), M("cmp", "#Gb , #Eb "), M("cmp", "#Gv , #Ev "),
    M("cmp", "al, #Ib "), M("cmp", "@eax, #Iv "), R("@pd"), M("aas"),
    // 40
    M("inc", "@eax"), M("inc", "@ecx"), M("inc", "@edx"), M("inc", "@ebx"),
    M("inc", "@esp"), M("inc", "@ebp"), M("inc", "@esi"), M("inc", "@edi"),
    M("dec", "@eax"), M("dec", "@ecx"), M("dec", "@edx"), M("dec", "@ebx"),
    M("dec", "@esp"), M("dec", "@ebp"), M("dec", "@esi"), M("dec", "@edi"),
    // 50
    M("push", "@eax"), M("push", "@ecx"), M("push", "@edx"), M("push", "@ebx"),
    M("push", "@esp"), M("push", "@ebp"), M("push", "@esi"), M("push", "@edi"),
    M("pop", "@eax"), M("pop", "@ecx"), M("pop", "@edx"), M("pop", "@ebx"),
    M("pop", "@esp"), M("pop", "@ebp"), M("pop", "@esi"), M("pop", "@edi"),
    // 60
    M("pusha"), M("popa"), M("bound", "#Gv , #Ma "), M("arpl", "#Ew , #Gw "),
    R("@pf"), R("@pg"), R("@so"), R("@sa"),
    M("push", "#Iv "), M("imul", "#Gv , #Ev , #Iv "), M("push", "#Ib "), M("imul", "#Gv , #Ev , #Ib "),
    M("insb"), R("ins@o4"), M("outsb"), R("outs@o4"),
    // 70
    M("jo", "#Jbj"), M("jno", "#Jbj"), M("jb", "#Jbj"), M("jae", "#Jbj"),
    M("je", "#Jbj"), M("jne", "#Jbj"), M("jbe", "#Jbj"), M("ja", "#Jbj"),
    M("js", "#Jbj"), M("jns", "#Jbj"), M("jp", "#Jbj"), M("jnp", "#Jbj"),
    M("jl", "#Jbj"), M("jge", "#Jbj"), M("jle", "#Jbj"), M("jg", "#Jbj"),
    // 80
    R("@ga#Eb , #Ib "), R("@ga#Ev , #Iv "), R("@ga#Eb , #Ib "), R("@ga#Ev , #Hb "),
    M("test", "#Eb , #Gb "), M("test", "#Ev , #Gv "), M("xchg", "#Eb , #Gb "), M("xchg", "#Ev , #Gv "),
    M("mov", "#Eb , #Gb "), M("mov", "#Ev , #Gv "), M("mov", "#Gb , #Eb "), M("mov", "#Gv , #Ev "),
    M("mov", "#Ew , #Sw "), M("lea", "#Gv , #M  "), M("mov", "#Sw , #Ew "), R("@go"),
    // 90
    M("nop"), M("xchg", "@ecx, @eax"), M("xchg", "@edx, @eax"), M("xchg", "@ebx, @eax"),
    M("xchg", "@esp, @eax"), M("xchg", "@ebp, @eax"), M("xchg", "@esi, @eax"), M("xchg", "@edi, @eax"),
    R("c@o2@o4@e "), R("c@o4@o8"), M("call", "#Ap "), M("wait"),
    M("pushf"), M("popf"), M("sahf"), M("lahf"),
    // A0
    M("mov", "al, #Ob "), M("mov", "@eax, #Ov "), M("mov", "#Ob , al"), M("mov", "#Ov , @eax"),
    M("movsb"), R("movs@o4"), M("cmpsb"), R("cmps@o4"),
    M("test", "al, #Ib "), M("test", "@eax, #Iv "), M("stosb"), R("stos@o4"),
    M("lodsb"), R("lods@o4"), M("scasb"), R("scas@o4"),
    // B0
    M("mov", "al, #Ib "), M("mov", "cl, #Ib "), M("mov", "dl, #Ib "), M("mov", "bl, #Ib "),
    M("mov", "ah, #Ib "), M("mov", "ch, #Ib "), M("mov", "dh, #Ib "), M("mov", "bh, #Ib "),
    M("mov", "@eax, #Iv "), M("mov", "@ecx, #Iv "), M("mov", "@edx, #Iv "), M("mov", "@ebx, #Iv "),
    M("mov", "@esp, #Iv "), M("mov", "@ebp, #Iv "), M("mov", "@esi, #Iv "), M("mov", "@edi, #Iv "),
    // C0
    R("@gb#Eb , #Ib "), R("@gb#Ev , #Ib "), M("ret", "#Iw "), M("ret"),
    R("%c les     #Gv , #Mp "), M("lds", "#Gv , #Mp "), R("@gm"), R("@gn"),
    M("enter", "#Iw , #Ib "), M("leave"), M("ret", "#Iw "), M("ret"),
    M("int3"), M("int", "#Ib "), M("into"), M("iret"),
    // D0
    R("@gb#Eb , 1"), R("@gb#Ev , 1"), R("@gb#Eb , cl"), R("@gb#Ev , cl"),
    M("aam", "#Ib "), M("aad", "#Ib "), D, M("xlat"),
    R("@ca"), R("@cb"), R("@cc"), R("@cd"), R("@ce"), R("@cf"), R("@cg"), R("@ch"),
    // E0
    M("loopne", "#Jbj"), M("loope", "#Jbj"), M("loop", "#Jbj"), M("jcxz", "#Jbj"),
    M("in", "al, #Ib "), M("in", "@eax, #Ib "), M("out", "#Ib , al"), M("out", "#Ib , @eax"),
    M("call", "#Jvc"), M("jmp", "#Jvj"), M("jmp", "#Ap "), M("jmp", "#Jbj"),
    M("in", "al, dx"), M("in", "@eax, dx"), M("out", "dx, al"), M("out", "dx, @eax"),
    // F0
    M("lock"), D, M("repne"), M("rep"),
    M("hlt"), M("cmc"), R("@gc#Eb @h1"), R("@gc#Ev @h2"),
    M("clc"), M("stc"), M("cli"), M("sti"), M("cld"), M("std"), R("@gd@h3"), R("@ge@h4"),
}};

// ---------------------------------------------------------------------------
// Two-byte map (after 0F)
// ---------------------------------------------------------------------------
inline constexpr TMap kTwoByteMap = {{
    // 00
    R("@gf#Ew "), D, M("lar", "#Gv , #Ew "), M("lsl", "#Gv , #Ew "), D, D, M("clts"), D,
    M("invd"), M("wbinvd"), D, M("ud2"), D, D, D, D,
    // 10
    D, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D,
    // 20
    M("mov", "#Rd , #Cd "), M("mov", "#Rd , #Dd "), M("mov", "#Cd , #Rd "), M("mov", "#Dd , #Rd "),
    D, D, D, D, D, D, D, D, D, D, D, D,
    // 30
    M("wrmsr"), M("rdtsc"), M("rdmsr"), M("rdpmc"), D, D, D, D, D, D, D, D, D, D, D, D,
    // 40
    M("cmovo", "#Gv , #Ev "), M("cmovno", "#Gv , #Ev "), M("cmovb", "#Gv , #Ev "), M("cmovae", "#Gv , #Ev "),
    M("cmove", "#Gv , #Ev "), M("cmovne", "#Gv , #Ev "), M("cmovbe", "#Gv , #Ev "), M("cmova", "#Gv , #Ev "),
    M("cmovs", "#Gv , #Ev "), M("cmovns", "#Gv , #Ev "), M("cmovp", "#Gv , #Ev "), M("cmovnp", "#Gv , #Ev "),
    M("cmovl", "#Gv , #Ev "), M("cmovge", "#Gv , #Ev "), M("cmovle", "#Gv , #Ev "), M("cmovg", "#Gv , #Ev "),
    // 50
    D, D, D, D, D, D, D, D, D, D, D, D, D, D, D, D,
    // 60
    R("%c punpcklbw #Pq , #Qd "), R("%c punpcklwd #Pq , #Qd "), R("%c punpckldq #Pq , #Qd "),
    R("%c packsswb #Pq , #Qq "), R("%c pcmpgtb #Pq , #Qq "), R("%c pcmpgtw #Pq , #Qq "),
    R("%c pcmpgtd #Pq , #Qq "), R("%c packuswb #Pq , #Qq "), R("%c punpckhbw #Pq , #Qq "),
    R("%c punpckhwd #Pq , #Qq "), R("%c punpckhdq #Pq , #Qq "), R("%c packssdw #Pq , #Qq "),
    D, D, M("movd", "#Pd , #Ed "), M("movq", "#Pq , #Qq "),
    // 70
    D, R("@gg#Qq , #Ib "), R("@gh#Qq , #Ib "), R("@gi#Qq , #Ib "),
    M("pcmpeqb", "#Pq , #Qq "), M("pcmpeqw", "#Pq , #Qq "), M("pcmpeqd", "#Pq , #Qq "), M("emms"),
    D, D, D, D, D, D, M("movd", "#Ed , #Pd "), M("movq", "#Qq , #Pq "),
    // 80
    M("jo", "#Jvj"), M("jno", "#Jvj"), M("jb", "#Jvj"), M("jae", "#Jvj"),
    M("je", "#Jvj"), M("jne", "#Jvj"), M("jbe", "#Jvj"), M("ja", "#Jvj"),
    M("js", "#Jvj"), M("jns", "#Jvj"), M("jp", "#Jvj"), M("jnp", "#Jvj"),
    M("jl", "#Jvj"), M("jge", "#Jvj"), M("jle", "#Jvj"), M("jg", "#Jvj"),
    // 90
    M("seto", "#Eb "), M("setno", "#Eb "), M("setb", "#Eb "), M("setae", "#Eb "),
    M("sete", "#Eb "), M("setne", "#Eb "), M("setbe", "#Eb "), M("seta", "#Eb "),
    M("sets", "#Eb "), M("setns", "#Eb "), M("setp", "#Eb "), M("setnp", "#Eb "),
    M("setl", "#Eb "), M("setge", "#Eb "), M("setle", "#Eb "), M("setg", "#Eb "),
    // A0
    M("push", "fs"), M("pop", "fs"), M("cpuid"), M("bt", "#Ev , #Gv "),
    M("shld", "#Ev , #Gv , #Ib "), M("shld", "#Ev , #Gv , cl"), D, D,
    M("push", "gs"), M("pop", "gs"), M("rsm"), M("bts", "#Ev , #Gv "),
    M("shrd", "#Ev , #Gv , #Ib "), M("shrd", "#Ev , #Gv , cl"), D, M("imul", "#Gv , #Ev "),
    // B0
    M("cmpxchg", "#Eb , #Gb "), M("cmpxchg", "#Ev , #Gv "), M("lss", "#Gv , #Mp "), M("btr", "#Ev , #Gv "),
    M("lfs", "#Gv , #Mp "), M("lgs", "#Gv , #Mp "), M("movzx", "#Gv , @m #Eb "), M("movzx", "#Gv , @m #Ew "),
    D, M("ud1", "#Gv , #Ev "), R("@gk#Ev , #Ib "), M("btc", "#Ev , #Gv "),
    M("bsf", "#Gv , #Ev "), M("bsr", "#Gv , #Ev "), M("movsx", "#Gv , @m #Eb "), M("movsx", "#Gv , @m #Ew "),
    // C0
    M("xadd", "#Eb , #Gb "), M("xadd", "#Ev , #Gv "), D, D, D, D, D, R("@gj#Mq "),
    M("bswap", "@eax"), M("bswap", "@ecx"), M("bswap", "@edx"), M("bswap", "@ebx"),
    M("bswap", "@esp"), M("bswap", "@ebp"), M("bswap", "@esi"), M("bswap", "@edi"),
    // D0
    D, M("psrlw", "#Pq , #Qq "), M("psrld", "#Pq , #Qq "), M("psrlq", "#Pq , #Qq "),
    D, M("pmullw", "#Pq , #Qq "), D, D,
    M("psubusb", "#Pq , #Qq "), M("psubusw", "#Pq , #Qq "), D, M("pand", "#Pq , #Qq "),
    M("paddusb", "#Pq , #Qq "), M("paddusw", "#Pq , #Qq "), D, M("pandn", "#Pq , #Qq "),
    // E0
    D, M("psraw", "#Pq , #Qq "), M("psrad", "#Pq , #Qq "), D,
    D, M("pmulhw", "#Pq , #Qq "), D, D,
    M("psubsb", "#Pq , #Qq "), M("psubsw", "#Pq , #Qq "), D, M("por", "#Pq , #Qq "),
    M("paddsb", "#Pq , #Qq "), M("paddsw", "#Pq , #Qq "), D, M("pxor", "#Pq , #Qq "),
    // F0
    D, M("psllw", "#Pq , #Qq "), M("pslld", "#Pq , #Qq "), M("psllq", "#Pq , #Qq "),
    D, M("pmaddwd", "#Pq , #Qq "), D, D,
    M("psubb", "#Pq , #Qq "), M("psubw", "#Pq , #Qq "), M("psubd", "#Pq , #Qq "), D,
    M("paddb", "#Pq , #Qq "), M("paddw", "#Pq , #Qq "), M("paddd", "#Pq , #Qq "), D,
}};

// ---------------------------------------------------------------------------
// Opcode-extension groups (by the ModRM reg field): a to j, k for the bit
// tests of 0F BA, l for the MXCSR loads and stores of 0F AE (long mode), m
// and n for the moves C6 and C7 (reg 0; reg 7 is xabort and xbegin with the
// ModRM byte F8 only, "@t" + letter; the others are reserved), o for the pop
// of 8F (reg 0; the others are reserved).
// ---------------------------------------------------------------------------
inline constexpr std::array<TGroup, 15> kGroups = {{
    /* a 80-83 */ {G("add"), G("or"), G("adc"), G("sbb"),
                   G("and"), G("sub"), G("xor"), G("cmp")},
    /* b shifts */ {G("rol"), G("ror"), G("rcl"), G("rcr"),
                    G("shl"), G("shr"), D, G("sar")},
    /* c F6 F7 */ {G("test"), D, G("not"), G("neg"),
                   G("mul"), G("imul"), G("div"), G("idiv")},
    /* d FE */ {G("inc"), G("dec"), D, D, D, D, D, D},
    /* e FF */ {G("inc"), G("dec"), G("call"), G("call"),
                G("jmp"), G("jmp"), G("push"), D},
    /* f 0F 00 */ {G("sldt"), G("str"), G("lldt"), G("ltr"),
                   G("verr"), G("verw"), D, D},
    /* g 0F 71 */ {D, D, G("psrlw"), D, G("psraw"), D, G("psllw"), D},
    /* h 0F 72 */ {D, D, G("psrld"), D, G("psrad"), D, G("pslld"), D},
    /* i 0F 73 */ {D, D, G("psrlq"), D, D, D, G("psllq"), D},
    /* j 0F C7 */ {D, G("cmpxchg8b"), D, D, D, D, D, D},
    /* k 0F BA */ {D, D, D, D, G("bt"), G("bts"), G("btr"), G("btc")},
    /* l 0F AE */ {D, D, G("ldmxcsr"), G("stmxcsr"), D, D, D, D},
    /* m C6 */ {M("mov", "#Eb , #Ib "), D, D, D, D, D, D, R("@ta")},
    /* n C7 */ {M("mov", "#Ev , #Iv "), D, D, D, D, D, D, R("@tb")},
    /* o 8F */ {M("pop", "#Ev "), D, D, D, D, D, D, D},
}};

// C6 F8 and C7 F8.
inline constexpr TTemplate kXAbort = M("xabort", "#Ib ");
// The operand is a displacement relative to the next instruction that leads to the fallback code,
// just like that of the near jmp E9, and so it uses the same placeholder. Its size follows the
// operand size.
inline constexpr TTemplate kXBegin = M("xbegin", "#Jvj");

// Operand-suffix groups 1 to 4 (by the ModRM reg field; a missing entry is empty).
inline constexpr std::array<TGroup, 4> kSuffixGroups = {{
    /* 1 F6 */ {R(", #Ib "), X, X, X, R(", al"), R(", al"), X, X},
    /* 2 F7 */ {R(", #Iv "), X, X, X, X, X, X, X},
    /* 3 FE */ {R("#Eb "), R("#Eb "), X, X, X, X, X, X},
    /* 4 FF */ {R("#Ev "), R("#Ev "), R("#Ev "), R("#Ep "), R("#Ev "), R("#Ep "), R("#Ev "), X},
}};

// ---------------------------------------------------------------------------
// FPU escapes D8 to DF: 8 memory forms (by reg), then 64 register forms (by
// ModRM - C0), built from one row description per reg value.
// ---------------------------------------------------------------------------
enum class TFpuForm : std::uint8_t { Data, Sti, St0Sti, StiSt0, Names };

// Describes the eight register forms that share one value of the ModRM reg field. The form decides
// which fields count: Sti, St0Sti and StiSt0 use the mnemonic, Names uses the list, and Data uses
// neither, which is why the tables leave the mnemonic empty for the last two.
struct TFpuRow {
    // Common to the eight rm values of the row, which then differ only in the stack register
    // printed.
    std::string_view mnemonic;
    // Also fixes the operand order. St0Sti makes st(0) the destination, StiSt0 makes it the
    // source, and Sti prints a single operand.
    TFpuForm form;
    std::array<std::string_view, 8> names{};  // TFpuForm::Names: one per rm, empty = data line
};

using TEscape = std::array<TTemplate, 72>;

// Builds the template for one rm value i, which must lie in 0 to 7 because it indexes both the
// register names and the row's list. The row {"fsub", St0Sti} with i = 3 gives "fsub    st(0),
// st(3)".
constexpr TTemplate FpuRegister(const TFpuRow& row, int i) {
    constexpr std::string_view kSt[8] = {"st(0)", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)"};
    switch (row.form) {
        case TFpuForm::Sti: return M(row.mnemonic, kSt[i]);
        // The fixed first operand goes in as operands and the register as more, so the constructor
        // joins them to "st(0), st(3)" without building a string.
        case TFpuForm::St0Sti: return TTemplate(row.mnemonic, "st(0), ", kSt[i]);
        // The register comes first here because these forms write their result to st(i). The
        // mirrored order of St0Sti would name the wrong destination.
        case TFpuForm::StiSt0: return TTemplate(row.mnemonic, kSt[i], ", st(0)");
        // For rows where rm selects a different instruction instead of a stack register, such as
        // D9 E0 fchs and D9 E1 fabs.
        case TFpuForm::Names: {
            const std::string_view name = row.names[std::size_t(i)];
            // Unassigned encodings become a data line. This test has to come before the split: an
            // empty name would otherwise produce an empty template, which means "no entry" and not
            // "data".
            if (name.empty()) return D;
            // A name may carry a fixed operand after a blank. "fnstsw ax" is split into "fnstsw"
            // and "ax" and padded to "fnstsw  ax", so the operand lines up with those of other
            // instructions. Only the first blank counts; the rest is taken over as the operand
            // text.
            const std::size_t blank = name.find(' ');
            if (blank == std::string_view::npos) return M(name);
            return M(name.substr(0, blank), name.substr(blank + 1));
        }
        // Takes the Data rows, and also any form added to the enumeration without a case of its
        // own, which then prints as data.
        default: return D;
    }
}

// Flattens one escape byte into 72 slots: slots 0 to 7 hold the memory forms by reg, slots 8 to 71
// the register forms by ModRM - C0. For D9 E8 the offset is 28 hex, or 40, so the slot is 48; that
// is row 5, rm 0, "fld1".
constexpr TEscape Escape(const TGroup& memory, const std::array<TFpuRow, 8>& rows) {
    // The two loops below fill the 8 + 64 slots completely, so no empty template remains and an
    // undefined encoding has to be given as D or Data in the tables.
    TEscape e{};
    // With a memory operand the rm field belongs to the address, so reg alone selects the
    // instruction and one slot per reg value is enough.
    for (int reg = 0; reg < 8; ++reg) e[std::size_t(reg)] = memory[std::size_t(reg)];
    // The index 8 + reg * 8 + i equals 8 + (ModRM - C0), because a register form has both mod bits
    // set and reg sits just above the three rm bits. D9 E1 has reg 4 and rm 1, hence slot 41,
    // "fabs".
    for (int reg = 0; reg < 8; ++reg)
        for (int i = 0; i < 8; ++i) e[std::size_t(8 + reg * 8 + i)] = FpuRegister(rows[std::size_t(reg)], i);
    return e;
}

using enum TFpuForm;

// Ordered by escape byte, D8 first, matching the letters a to h of the "@c" expansions in the
// one-byte map; inserting or moving a block shifts the others. In DC and DE the register rows 4 to
// 7 swap the plain and reversed forms against the memory rows: DC E9 is "fsub    st(1), st(0)",
// although reg 5 with memory is fsubr. This follows the processor's encoding and must not be
// evened out.
inline constexpr std::array<TEscape, 8> kFpuEscapes = {{
    // D8
    Escape({M("fadd", "#Md "), M("fmul", "#Md "), M("fcom", "#Md "), M("fcomp", "#Md "),
            M("fsub", "#Md "), M("fsubr", "#Md "), M("fdiv", "#Md "), M("fdivr", "#Md ")},
           {{{"fadd", Sti}, {"fmul", St0Sti}, {"fcom", Sti}, {"fcomp", Sti},
             {"fsub", St0Sti}, {"fsubr", St0Sti}, {"fdiv", St0Sti}, {"fdivr", St0Sti}}}),
    // D9
    Escape({M("fld", "#Md "), D, M("fst", "#Md "), M("fstp", "#Md "),
            M("fldenv", "#M  "), M("fldcw", "#Mw "), M("fnstenv", "#M  "), M("fnstcw", "#Mw ")},
           {{{"fld", Sti}, {"fxch", Sti},
             {"", Names, {"fnop", "", "", "", "", "", "", ""}},
             {"", Data},
             {"", Names, {"fchs", "fabs", "", "", "ftst", "fxam", "", ""}},
             {"", Names, {"fld1", "fldl2t", "fldl2e", "fldpi", "fldlg2", "fldln2", "fldz", ""}},
             {"", Names, {"f2xm1", "fyl2x", "fptan", "fpatan", "fxtract", "fprem1", "fdecstp", "fincstp"}},
             {"", Names, {"fprem", "fyl2xp1", "fsqrt", "fsincos", "frndint", "fscale", "fsin", "fcos"}}}}),
    // DA
    Escape({M("fiadd", "#Md "), M("fimul", "#Md "), M("ficom", "#Md "), M("ficomp", "#Md "),
            M("fisub", "#Md "), M("fisubr", "#Md "), M("fidiv", "#Md "), M("fidivr", "#Md ")},
           {{{"fcmovb", St0Sti}, {"fcmove", St0Sti}, {"fcmovbe", St0Sti}, {"fcmovu", St0Sti},
             {"", Data}, {"", Names, {"", "fucompp", "", "", "", "", "", ""}}, {"", Data}, {"", Data}}}),
    // DB
    Escape({M("fild", "#Md "), M("fisttp", "#Md "), M("fist", "#Md "), M("fistp", "#Md "),
            D, M("fld", "#Mt "), D, M("fstp", "#Mt ")},
           {{{"fcmovnb", St0Sti}, {"fcmovne", St0Sti}, {"fcmovnbe", St0Sti}, {"fcmovnu", St0Sti},
             {"", Names, {"", "", "fnclex", "fninit", "", "", "", ""}},
             {"fucomi", St0Sti}, {"fcomi", St0Sti}, {"", Data}}}),
    // DC
    Escape({M("fadd", "#Mq "), M("fmul", "#Mq "), M("fcom", "#Mq "), M("fcomp", "#Mq "),
            M("fsub", "#Mq "), M("fsubr", "#Mq "), M("fdiv", "#Mq "), M("fdivr", "#Mq ")},
           {{{"fadd", StiSt0}, {"fmul", StiSt0}, {"", Data}, {"", Data},
             {"fsubr", StiSt0}, {"fsub", StiSt0}, {"fdivr", StiSt0}, {"fdiv", StiSt0}}}),
    // DD
    Escape({M("fld", "#Mq "), M("fisttp", "#Mq "), M("fst", "#Mq "), M("fstp", "#Mq "),
            M("frstor", "#M  "), D, M("fnsave", "#M  "), M("fnstsw", "#Mw ")},
           {{{"ffree", Sti}, {"", Data}, {"fst", Sti}, {"fstp", Sti},
             {"fucom", Sti}, {"fucomp", Sti}, {"", Data}, {"", Data}}}),
    // DE
    Escape({M("fiadd", "#Mw "), M("fimul", "#Mw "), M("ficom", "#Mw "), M("ficomp", "#Mw "),
            M("fisub", "#Mw "), M("fisubr", "#Mw "), M("fidiv", "#Mw "), M("fidivr", "#Mw ")},
           {{{"faddp", StiSt0}, {"fmulp", StiSt0}, {"", Data}, {"", Names, {"", "fcompp", "", "", "", "", "", ""}},
             {"fsubrp", StiSt0}, {"fsubp", StiSt0}, {"fdivrp", StiSt0}, {"fdivp", StiSt0}}}),
    // DF
    Escape({M("fild", "#Mw "), M("fisttp", "#Mw "), M("fist", "#Mw "), M("fistp", "#Mw "),
            M("fbld", "#Mt "), M("fild", "#Mq "), M("fbstp", "#Mt "), M("fistp", "#Mq ")},
           {{{"", Data}, {"", Data}, {"", Data}, {"", Data},
             {"", Names, {"fnstsw ax", "", "", "", "", "", "", ""}},
             {"fucomip", St0Sti}, {"fcomip", St0Sti}, {"", Data}}}),
}};

// ---------------------------------------------------------------------------
// Long mode. Expansions of its own: "@w " a REX prefix (the byte just read),
// "@d " the default 64-bit operand size of stack and near-branch operations,
// "@r"/"@b" + digit the register of that number (extended by REX.B) at the
// operand size / as a byte register, "@l" + letter the lock, rep and repne
// prefixes, "@z" + letter a mnemonic chosen by operand or address size, "@k"
// + letter an accumulator of at most 32 bits. Operands V and W
// are XMM registers (reg field; r/m field or memory), type x 16 bytes, type y
// an immediate of the operand size that is 8 bytes with REX.W.
// ---------------------------------------------------------------------------

// One-byte templates that differ in long mode (X: the 32-bit one holds).
inline constexpr TMap kLongOneByteMap = {{
    // 00
    X, X, X, X, X, X, D, D, X, X, X, X, X, X, D, X,
    // 10
    X, X, X, X, X, X, D, D, X, X, X, X, X, X, D, D,
    // 20
    X, X, X, X, X, X, X, D, X, X, X, X, X, X, X, D,
    // 30
    X, X, X, X, X, X, X, D, X, X, X, X, X, X, X, D,
    // 40
    R("@w "), R("@w "), R("@w "), R("@w "), R("@w "), R("@w "), R("@w "), R("@w "),
    R("@w "), R("@w "), R("@w "), R("@w "), R("@w "), R("@w "), R("@w "), R("@w "),
    // 50
    R("@d push    @r0"), R("@d push    @r1"), R("@d push    @r2"), R("@d push    @r3"),
    R("@d push    @r4"), R("@d push    @r5"), R("@d push    @r6"), R("@d push    @r7"),
    R("@d pop     @r0"), R("@d pop     @r1"), R("@d pop     @r2"), R("@d pop     @r3"),
    R("@d pop     @r4"), R("@d pop     @r5"), R("@d pop     @r6"), R("@d pop     @r7"),
    // 60
    D, D, D, M("movsxd", "#Gv , #Ed "), X, X, X, X,
    R("@d push    #Iv "), X, R("@d push    #Ib "), X, X, R("@zI"), X, R("@zO"),
    // 70
    X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X,
    // 80
    X, X, D, X, X, X, X, X, X, X, X, X, X, X, X, R("@d pop     #Ev "),
    // 90
    X, M("xchg", "@r1, @eax"), M("xchg", "@r2, @eax"), M("xchg", "@r3, @eax"),
    M("xchg", "@r4, @eax"), M("xchg", "@r5, @eax"), M("xchg", "@r6, @eax"), M("xchg", "@r7, @eax"),
    R("@zA"), R("@zB"), D, X, X, X, X, X,
    // A0
    X, X, X, X, X, X, X, X, X, X, X, X, X, X, X, X,
    // B0
    M("mov", "@b0, #Ib "), M("mov", "@b1, #Ib "), M("mov", "@b2, #Ib "), M("mov", "@b3, #Ib "),
    M("mov", "@b4, #Ib "), M("mov", "@b5, #Ib "), M("mov", "@b6, #Ib "), M("mov", "@b7, #Ib "),
    M("mov", "@r0, #Iy "), M("mov", "@r1, #Iy "), M("mov", "@r2, #Iy "), M("mov", "@r3, #Iy "),
    M("mov", "@r4, #Iy "), M("mov", "@r5, #Iy "), M("mov", "@r6, #Iy "), M("mov", "@r7, #Iy "),
    // C0
    X, X, X, X, D, D, X, X, X, X, X, X, X, X, D, X,
    // D0
    X, X, X, X, D, D, D, X, X, X, X, X, X, X, X, X,
    // E0
    X, X, X, R("@zJ#Jbj"), X, M("in", "@kax, #Ib "), X, M("out", "#Ib , @kax"),
    X, X, D, X, X, M("in", "@kax, dx"), X, M("out", "dx, @kax"),
    // F0
    R("@ll"), X, R("@ln"), R("@lr"), X, X, X, X, X, X, X, X, X, X, X, X,
}};

// 90 with REX.B exchanges r8 with the accumulator.
inline constexpr TTemplate kLongXchgR8 = M("xchg", "@r0, @eax");

// Group e (FF) in long mode: near call, near jump and push take 64-bit operands.
inline constexpr TGroup kLongGroupE = {G("inc"), G("dec"), R("@d call    "), G("call"),
                                       R("@d jmp     "), G("jmp"), R("@d push    "), D};

// Two-byte templates that differ in long mode, without a mandatory prefix.
inline constexpr TMap kLongTwoByteMap = [] {
    // Starts with no entries, so an index not assigned below falls back to the 32-bit two-byte
    // map. The near jumps 80 to 8F, for instance, are not repeated here.
    TMap m{};
    // The 32-bit map has data lines for 05 and 07, so both system call instructions need entries
    // of their own.
    m[0x05] = M("syscall");
    m[0x07] = M("sysret");
    // The long nop used as padding between functions and loops. It has a ModRM byte and often a
    // displacement that must be consumed as well: 0F 1F 44 00 00 is one instruction of five bytes.
    // As a data line it would end early, and the decoding of the following code would start in its
    // middle.
    m[0x1F] = M("nop", "#Ev ");
    // Goes on to group l, where reg selects the instruction: 0F AE 5D FC has reg 3 and is stmxcsr,
    // while reg values other than 2 and 3 give a data line. The operand is the 4-byte MXCSR image
    // in memory.
    m[0xAE] = R("@gl#Md ");
    // Moves to and from control and debug registers are 64 bits wide in long mode even without
    // REX.W. The general register is therefore typed q here, where the 32-bit map has d.
    m[0x20] = M("mov", "#Rq , #Cd ");
    m[0x21] = M("mov", "#Rq , #Dd ");
    m[0x22] = M("mov", "#Cd , #Rq ");
    m[0x23] = M("mov", "#Dd , #Rq ");
    // From here on the unprefixed forms work on packed singles. Load and store are separate
    // opcodes that differ in direction, so 11 names the r/m operand first while the XMM register
    // stays in the reg field.
    m[0x10] = M("movups", "#Vx , #Wx ");
    m[0x11] = M("movups", "#Wx , #Vx ");
    m[0x12] = M("movlps", "#Vx , #Wq ");
    m[0x13] = M("movlps", "#Wq , #Vx ");
    m[0x14] = M("unpcklps", "#Vx , #Wx ");
    m[0x15] = M("unpckhps", "#Vx , #Wx ");
    m[0x16] = M("movhps", "#Vx , #Wq ");
    m[0x17] = M("movhps", "#Wq , #Vx ");
    m[0x28] = M("movaps", "#Vx , #Wx ");
    m[0x29] = M("movaps", "#Wx , #Vx ");
    // The source is an MMX register or 8 bytes of memory, hence Q and not W. The two conversions
    // at 2C and 2D go the other way and have the MMX register as destination.
    m[0x2A] = M("cvtpi2ps", "#Vx , #Qq ");
    m[0x2B] = M("movntps", "#Wx , #Vx ");
    m[0x2C] = M("cvttps2pi", "#Pq , #Wq ");
    m[0x2D] = M("cvtps2pi", "#Pq , #Wq ");
    // A scalar compare although no prefix is present: it reads just the lowest single, so the
    // memory operand is 4 bytes and not 16.
    m[0x2E] = M("ucomiss", "#Vx , #Wd ");
    m[0x2F] = M("comiss", "#Vx , #Wd ");
    // The sign bits go to a general register, named by the reg field; G in place of V keeps it
    // from being printed as an XMM register.
    m[0x50] = M("movmskps", "#Gd , #Wx ");
    m[0x51] = M("sqrtps", "#Vx , #Wx ");
    m[0x52] = M("rsqrtps", "#Vx , #Wx ");
    m[0x53] = M("rcpps", "#Vx , #Wx ");
    m[0x54] = M("andps", "#Vx , #Wx ");
    m[0x55] = M("andnps", "#Vx , #Wx ");
    m[0x56] = M("orps", "#Vx , #Wx ");
    m[0x57] = M("xorps", "#Vx , #Wx ");
    m[0x58] = M("addps", "#Vx , #Wx ");
    m[0x59] = M("mulps", "#Vx , #Wx ");
    // Widens two singles to two doubles, so it reads 8 bytes. The conversion at 5B keeps the
    // element size and reads the full 16.
    m[0x5A] = M("cvtps2pd", "#Vx , #Wq ");
    m[0x5B] = M("cvtdq2ps", "#Vx , #Wx ");
    m[0x5C] = M("subps", "#Vx , #Wx ");
    m[0x5D] = M("minps", "#Vx , #Wx ");
    m[0x5E] = M("divps", "#Vx , #Wx ");
    m[0x5F] = M("maxps", "#Vx , #Wx ");
    // The trailing immediate byte selects the comparison. It has to be part of the template, as
    // the instruction would otherwise come out one byte short; the same holds for the shuffle at
    // C6.
    m[0xC2] = M("cmpps", "#Vx , #Wx , #Ib ");
    m[0xC6] = M("shufps", "#Vx , #Wx , #Ib ");
    // The register number sits in the low three bits of the opcode. The "@r" forms are needed
    // because REX.B extends it, which the fixed names of the 32-bit map cannot show: 49 0F C9 has
    // r = 1 and means r9.
    for (int r = 0; r < 8; ++r) {
        // The digit is part of the expansion's text, so the eight names are listed and picked by
        // index rather than put together from a number.
        constexpr std::string_view kReg[8] = {"@r0", "@r1", "@r2", "@r3", "@r4", "@r5", "@r6", "@r7"};
        m[std::size_t(0xC8 + r)] = M("bswap", kReg[r]);
    }
    // The lambda runs during compilation, which allows assignment by opcode instead of a list of
    // 256 entries, and turns a text that is too long or an index outside the map into a build
    // error.
    return m;
}();

// Two-byte templates with the mandatory prefixes 66, F3 and F2 (long mode).
inline constexpr TMap kSse66Map = [] {
    // The prefix 66 is part of the opcode here and mostly turns packed singles into packed
    // doubles: 0F 58 is addps, 66 0F 58 is addpd. Opcodes not listed stay empty, so they remain
    // distinct from a data line.
    TMap m{};
    m[0x10] = M("movupd", "#Vx , #Wx ");
    m[0x11] = M("movupd", "#Wx , #Vx ");
    m[0x12] = M("movlpd", "#Vx , #Wq ");
    m[0x13] = M("movlpd", "#Wq , #Vx ");
    m[0x14] = M("unpcklpd", "#Vx , #Wx ");
    m[0x15] = M("unpckhpd", "#Vx , #Wx ");
    m[0x16] = M("movhpd", "#Vx , #Wq ");
    m[0x17] = M("movhpd", "#Wq , #Vx ");
    m[0x28] = M("movapd", "#Vx , #Wx ");
    m[0x29] = M("movapd", "#Wx , #Vx ");
    m[0x2A] = M("cvtpi2pd", "#Vx , #Qq ");
    m[0x2B] = M("movntpd", "#Wx , #Vx ");
    // Two doubles fill 16 bytes, hence type x, where the unprefixed conversions at 2C and 2D read
    // two singles and have type q.
    m[0x2C] = M("cvttpd2pi", "#Pq , #Wx ");
    m[0x2D] = M("cvtpd2pi", "#Pq , #Wx ");
    // The scalar compare of doubles, so 8 bytes where the unprefixed form reads 4.
    m[0x2E] = M("ucomisd", "#Vx , #Wq ");
    m[0x2F] = M("comisd", "#Vx , #Wq ");
    m[0x50] = M("movmskpd", "#Gd , #Wx ");
    m[0x51] = M("sqrtpd", "#Vx , #Wx ");
    // Slots 52 and 53 before this stay empty on purpose: the reciprocal and reciprocal square root
    // estimates exist for singles only.
    m[0x54] = M("andpd", "#Vx , #Wx ");
    m[0x55] = M("andnpd", "#Vx , #Wx ");
    m[0x56] = M("orpd", "#Vx , #Wx ");
    m[0x57] = M("xorpd", "#Vx , #Wx ");
    m[0x58] = M("addpd", "#Vx , #Wx ");
    m[0x59] = M("mulpd", "#Vx , #Wx ");
    // Narrows two doubles and therefore reads 16 bytes; the opposite conversion under the same
    // opcode without prefix reads 8.
    m[0x5A] = M("cvtpd2ps", "#Vx , #Wx ");
    m[0x5B] = M("cvtps2dq", "#Vx , #Wx ");
    m[0x5C] = M("subpd", "#Vx , #Wx ");
    m[0x5D] = M("minpd", "#Vx , #Wx ");
    m[0x5E] = M("divpd", "#Vx , #Wx ");
    m[0x5F] = M("maxpd", "#Vx , #Wx ");
    // The name depends on the operand size: movd for 4 bytes, movq with REX.W for 8. It is
    // therefore chosen while decoding and not fixed here. The 66 selects the instruction and does
    // not make the operand 16 bits wide.
    m[0x6E] = R("@zC#Vx , #Ev ");
    m[0x6F] = M("movdqa", "#Vx , #Wx ");
    // The store of the pair: the general register or memory is the destination and comes first,
    // though the XMM register is still taken from the reg field. With the prefix F3 the same
    // opcode is a movq load between XMM operands.
    m[0x7E] = R("@zC#Ev , #Vx ");
    m[0x7F] = M("movdqa", "#Wx , #Vx ");
    m[0xC2] = M("cmppd", "#Vx , #Wx , #Ib ");
    m[0xC6] = M("shufpd", "#Vx , #Wx , #Ib ");
    // This and the next have no MMX form, so the 32-bit map holds data lines at these two opcodes.
    m[0x6C] = M("punpcklqdq", "#Vx , #Wx ");
    m[0x6D] = M("punpckhqdq", "#Vx , #Wx ");
    // Opcode 70 is a different shuffle under each prefix: pshufd here, pshufhw with F3 and pshuflw
    // with F2. Each takes an immediate byte with the selection.
    m[0x70] = M("pshufd", "#Vx , #Wx , #Ib ");
    m[0xD4] = M("paddq", "#Vx , #Wx ");
    // Stores the low 8 bytes of the register, hence type q. The matching load is not in this map
    // but under F3 0F 7E.
    m[0xD6] = M("movq", "#Wq , #Vx ");
    m[0xD7] = M("pmovmskb", "#Gd , #Wx ");
    // Without the prefix this opcode works on MMX registers, so the entry exists to switch the
    // operands to XMM. 66 0F EF C0 is the common way to clear a register, "pxor    xmm0, xmm0".
    m[0xEF] = M("pxor", "#Vx , #Wx ");
    m[0xF4] = M("pmuludq", "#Vx , #Wx ");
    m[0xFB] = M("psubq", "#Vx , #Wx ");
    return m;
}();

inline constexpr TMap kSseF3Map = [] {
    // F3 mostly selects the scalar single forms, whose memory operand is 4 bytes (type d) although
    // the register is an XMM register. The entries with type x are the exceptions.
    TMap m{};
    m[0x10] = M("movss", "#Vx , #Wd ");
    m[0x11] = M("movss", "#Wd , #Vx ");
    // Duplicates elements of a whole register, so it reads 16 bytes despite the prefix; the same
    // goes for movshdup at 16.
    m[0x12] = M("movsldup", "#Vx , #Wx ");
    m[0x16] = M("movshdup", "#Vx , #Wx ");
    // The integer source is 4 bytes, or 8 with REX.W, under one and the same mnemonic, so only the
    // operand shows the size: F3 48 0F 2A C0 converts from rax.
    m[0x2A] = M("cvtsi2ss", "#Vx , #Ev ");
    // Here the general register is the destination and takes its size from REX.W, while the memory
    // source stays at 4 bytes. 2C truncates; 2D rounds by the mode set in MXCSR.
    m[0x2C] = M("cvttss2si", "#Gv , #Wd ");
    m[0x2D] = M("cvtss2si", "#Gv , #Wd ");
    m[0x51] = M("sqrtss", "#Vx , #Wd ");
    m[0x52] = M("rsqrtss", "#Vx , #Wd ");
    m[0x53] = M("rcpss", "#Vx , #Wd ");
    m[0x58] = M("addss", "#Vx , #Wd ");
    m[0x59] = M("mulss", "#Vx , #Wd ");
    m[0x5A] = M("cvtss2sd", "#Vx , #Wd ");
    // A packed conversion of four singles, so 16 bytes. It shares opcode 5B with cvtdq2ps (no
    // prefix) and cvtps2dq (66).
    m[0x5B] = M("cvttps2dq", "#Vx , #Wx ");
    m[0x5C] = M("subss", "#Vx , #Wd ");
    m[0x5D] = M("minss", "#Vx , #Wd ");
    m[0x5E] = M("divss", "#Vx , #Wd ");
    m[0x5F] = M("maxss", "#Vx , #Wd ");
    m[0x6F] = M("movdqu", "#Vx , #Wx ");
    // The load that belongs to the store 66 0F D6. It reads 8 bytes, so the type is q where the
    // other entries of this map have d or x.
    m[0x7E] = M("movq", "#Vx , #Wq ");
    m[0x70] = M("pshufhw", "#Vx , #Wx , #Ib ");
    m[0x7F] = M("movdqu", "#Wx , #Vx ");
    m[0xC2] = M("cmpss", "#Vx , #Wd , #Ib ");
    return m;
}();

inline constexpr TMap kSseF2Map = [] {
    // F2 mostly selects the scalar double forms with 8 bytes of memory (type q). The logical
    // opcodes 54 to 57 have no scalar form and stay empty, as they do in the F3 map.
    TMap m{};
    // Shares its name with the 4-byte string move of the one-byte map (A5); the operands tell the
    // two apart in the output. The same holds for cmpsd at C2 and the string compare A7.
    m[0x10] = M("movsd", "#Vx , #Wq ");
    m[0x11] = M("movsd", "#Wq , #Vx ");
    // Reads one double and writes it to both halves, so the source is 8 bytes, unlike movsldup in
    // the F3 map, which reads 16.
    m[0x12] = M("movddup", "#Vx , #Wq ");
    // As with F3, the integer side has type v and grows to 8 bytes with REX.W; the double side
    // stays at 8 bytes in the two conversions below.
    m[0x2A] = M("cvtsi2sd", "#Vx , #Ev ");
    m[0x2C] = M("cvttsd2si", "#Gv , #Wq ");
    m[0x2D] = M("cvtsd2si", "#Gv , #Wq ");
    m[0x51] = M("sqrtsd", "#Vx , #Wq ");
    m[0x58] = M("addsd", "#Vx , #Wq ");
    m[0x59] = M("mulsd", "#Vx , #Wq ");
    m[0x5A] = M("cvtsd2ss", "#Vx , #Wq ");
    m[0x5C] = M("subsd", "#Vx , #Wq ");
    m[0x5D] = M("minsd", "#Vx , #Wq ");
    m[0x5E] = M("divsd", "#Vx , #Wq ");
    m[0x5F] = M("maxsd", "#Vx , #Wq ");
    // Works on the whole register and so has type x, an exception among the 8-byte operands of
    // this map.
    m[0x70] = M("pshuflw", "#Vx , #Wx , #Ib ");
    m[0xC2] = M("cmpsd", "#Vx , #Wq , #Ib ");
    return m;
}();

}  // namespace tolvane::errorreport::disasm
