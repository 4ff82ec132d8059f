// Golden texts of the disassembler: the documented edge cases and the
// program's conventions in "$" notation, with the callbacks each line makes,
// what happens at the end of the buffer, and the long-mode forms. Agreement
// with objdump and capstone over whole maps is the oracle's job
// (disasm_oracle.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EDisAsm.h"

using namespace tolvane::errorreport;

namespace {

std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> bytes;
    for (int v : values) bytes.push_back(std::uint8_t(v));
    return bytes;
}

// Every callback, in order, as one line of text; a replacement when asked.
struct TRecorder {
    std::vector<std::string> calls;
    std::string replaceAddress;  // OnAddressRef puts this in place of the text when set

    static std::string Hex(TCodeAddress a) {
        char b[24];
        std::snprintf(b, sizeof b, "%llX", static_cast<unsigned long long>(a));
        return b;
    }
    static void Jump(void* p, TCodeAddress at, TCodeAddress target, std::string& r) {
        static_cast<TRecorder*>(p)->calls.push_back("jump " + Hex(at) + " " + Hex(target) + " " + r);
    }
    static void Call(void* p, TCodeAddress at, TCodeAddress target, std::string& r) {
        static_cast<TRecorder*>(p)->calls.push_back("call " + Hex(at) + " " + Hex(target) + " " + r);
    }
    static void Address(void* p, TCodeAddress at, TCodeAddress ref, std::string& r) {
        auto* self = static_cast<TRecorder*>(p);
        self->calls.push_back("address " + Hex(at) + " " + Hex(ref) + " " + r);
        if (!self->replaceAddress.empty()) r = self->replaceAddress;
    }
    static void Ref(void* p, const TdaRef& ref, int size, std::string& r) {
        static_cast<TRecorder*>(p)->calls.push_back(
            "ref " + std::to_string(ref.MultiplyReg1) + "*" + std::to_string(int(ref.ARegister1)) + " " +
            std::to_string(ref.MultiplyReg2) + "*" + std::to_string(int(ref.ARegister2)) + " " + Hex(ref.Immediate) +
            " size " + std::to_string(size) + " " + r);
    }
    static void Immediate(void* p, TCodeAddress at, int size, bool sign, std::string& r) {
        static_cast<TRecorder*>(p)->calls.push_back("immediate " + Hex(at) + " " + std::to_string(size) +
                                                    (sign ? " signed " : " unsigned ") + r);
    }

    TDisAsm Make(bool longMode) {
        TDisAsm d;
        d.OnJumpInstr = Jump;
        d.OnCallInstr = Call;
        d.OnAddressRef = Address;
        d.OnRef = Ref;
        d.OnImmediateData = Immediate;
        d.Param = this;
        d.LongMode = longMode;
        return d;
    }
};

struct TGolden {
    std::vector<std::uint8_t> bytes;
    std::string text;
    int size;
};

void ExpectGolden(bool longMode, const std::vector<TGolden>& cases, TCodeAddress address = 0x401000) {
    TDisAsm d;
    d.LongMode = longMode;
    for (const auto& c : cases) {
        int size = -1;
        const std::string text = d.GetInstruction(c.bytes, address, size);
        EXPECT_EQ(text, c.text) << c.text;
        EXPECT_EQ(size, c.size) << c.text;
    }
}

TEST(DisAsm32, DecodesTheDocumentedEdgeCases) {
    TDisAsm d;
    d.LongMode = false;
    const auto code = Bytes({0x55, 0x8B, 0xEC});
    int size = 0;
    EXPECT_EQ(d.GetInstruction(code, 0x401000, size), "push    ebp");
    EXPECT_EQ(size, 1);
    EXPECT_EQ(d.GetInstruction(std::span(code).subspan(1), 0x401001, size), "mov     ebp, esp");
    EXPECT_EQ(size, 2);

    ExpectGolden(false, {
        {Bytes({0x8B, 0x45, 0xF8}), "mov     eax, [ebp-$08]", 3},
        {Bytes({0xC6, 0x45, 0xF8, 0x01}), "mov     byte ptr [ebp-$08], $01", 4},
        {Bytes({0x66, 0x40}), "inc     ax", 2},
        {Bytes({0x66, 0xB8, 0x34, 0x12}), "mov     ax, $1234", 4},
        {Bytes({0x64, 0xA1, 0, 0, 0, 0}), "mov     eax, dword ptr fs:[$0000]", 6},
        {Bytes({0xD6}), "DB      $D6  //", 1},
        {Bytes({0xF0}), "lock", 1},
        {Bytes({0xF0, 0x01, 0x08}), "lock", 1},
        {Bytes({0xF3, 0xA5}), "rep", 1},
    });
}

TEST(DisAsm32, FollowsTheProgramsConventions) {
    ExpectGolden(false, {
        // ADD 04, 05 and 83 show their immediates signed, the other rows unsigned.
        {Bytes({0x04, 0x05}), "add     al, +$05", 2},
        {Bytes({0x05, 0xF8, 0xFF, 0xFF, 0xFF}), "add     eax, -$00000008", 5},
        {Bytes({0x83, 0xC0, 0xFF}), "add     eax, -$01", 3},
        {Bytes({0x83, 0x7D, 0x08, 0x00}), "cmp     dword ptr [ebp+$08], +$00", 4},
        {Bytes({0x2D, 0x08, 0, 0, 0}), "sub     eax, $00000008", 5},
        {Bytes({0x81, 0xE1, 0xFF, 0, 0, 0}), "and     ecx, $000000FF", 6},
        // SUB 29/2B and the extending moves always show the size of their memory operand.
        {Bytes({0x29, 0x45, 0xF8}), "sub     dword ptr [ebp-$08], eax", 3},
        {Bytes({0x2B, 0x45, 0xF8}), "sub     eax, dword ptr [ebp-$08]", 3},
        {Bytes({0x01, 0x45, 0xF8}), "add     [ebp-$08], eax", 3},
        {Bytes({0x0F, 0xB6, 0x45, 0xF8}), "movzx   eax, byte ptr [ebp-$08]", 4},
        {Bytes({0x0F, 0xBF, 0xC1}), "movsx   eax, cx", 3},
        // Size-dependent mnemonics.
        {Bytes({0x98}), "cwde ", 1},
        {Bytes({0x66, 0x98}), "cbw ", 2},
        {Bytes({0x99}), "cdq", 1},
        {Bytes({0x66, 0x99}), "cwd", 2},
        {Bytes({0x6D}), "insd", 1},
        {Bytes({0x66, 0xA5}), "movsw", 2},
        {Bytes({0xAA}), "stosb", 1},
        // F6: test takes an immediate, mul and imul show al.
        {Bytes({0xF6, 0xC3, 0x05}), "test    bl, $05", 3},
        {Bytes({0xF6, 0xE3}), "mul     bl, al", 2},
        {Bytes({0xF6, 0x6D, 0x08}), "imul    byte ptr [ebp+$08], al", 3},
        {Bytes({0xF7, 0xC1, 0x01, 0, 0, 0}), "test    ecx, $00000001", 6},
        {Bytes({0xF7, 0xD8}), "neg     eax", 2},
        // FPU forms written in full; D8 fadd, fcom, fcomp name only st(i).
        {Bytes({0xD8, 0xC1}), "fadd    st(1)", 2},
        {Bytes({0xD8, 0xD1}), "fcom    st(1)", 2},
        {Bytes({0xD8, 0xC9}), "fmul    st(0), st(1)", 2},
        {Bytes({0xDC, 0xC1}), "fadd    st(1), st(0)", 2},
        {Bytes({0xDE, 0xE9}), "fsubp   st(1), st(0)", 2},
        {Bytes({0xD9, 0xCB}), "fxch    st(3)", 2},
        {Bytes({0xD9, 0xD0}), "fnop", 2},
        {Bytes({0xDF, 0xE0}), "fnstsw  ax", 2},
        {Bytes({0xDD, 0x45, 0xF8}), "fld     qword ptr [ebp-$08]", 3},
        {Bytes({0xDB, 0x2D, 0, 0x10, 0x40, 0}), "fld     tbyte ptr [$401000]", 6},
        {Bytes({0xD9, 0x20}), "fldenv  [eax]", 2},
        {Bytes({0xD9, 0xD1}), "DB      $D9, $D1  //", 2},
        // pusha/popa whatever the size, jcxz, ret for near and far.
        {Bytes({0x66, 0x60}), "pusha", 2},
        {Bytes({0x61}), "popa", 1},
        {Bytes({0xE3, 0x05}), "jcxz    +$05", 2},
        {Bytes({0xC3}), "ret", 1},
        {Bytes({0xCB}), "ret", 1},
        {Bytes({0xCA, 0x08, 0x00}), "ret     $0008", 3},
        // Addressing forms.
        {Bytes({0x8D, 0x04, 0x85, 0, 0x10, 0x40, 0}), "lea     eax, [$401000+eax*4]", 7},
        {Bytes({0x8B, 0x44, 0x24, 0x08}), "mov     eax, [esp+$08]", 4},
        {Bytes({0x8B, 0x84, 0x24, 0xF8, 0xFF, 0xFF, 0xFF}), "mov     eax, [esp+$FFFFFFF8]", 7},
        {Bytes({0x8B, 0x4C, 0xB3, 0xFC}), "mov     ecx, [ebx+esi*4-$04]", 4},
        {Bytes({0x67, 0x8B, 0x46, 0x08}), "mov     eax, [bp+$08]", 4},
        {Bytes({0x67, 0x8B, 0x06, 0x34, 0x12}), "mov     eax, [$1234]", 5},
        {Bytes({0x67, 0xA1, 0x34, 0x12}), "mov     eax, dword ptr [$1234]", 4},
        {Bytes({0x2E, 0x64, 0x8B, 0x00}), "mov     eax, fs:[eax]", 4},
        {Bytes({0x8C, 0x18}), "mov     word ptr [eax], ds", 2},
        {Bytes({0x66, 0x89, 0x08}), "mov     [eax], cx", 3},
        {Bytes({0xFF, 0x18}), "call    [eax]", 2},
        {Bytes({0x9A, 0x78, 0x56, 0x34, 0x12, 0x00, 0x10}), "call    $12345678", 7},
        // With 66 the far pointer's offset has 2 bytes, as the instruction's length has.
        {Bytes({0x66, 0x9A, 0x34, 0x12, 0x00, 0x10}), "call    $1234", 6},
        {Bytes({0x66, 0xEA, 0x34, 0x12, 0x00, 0x10, 0x90}), "jmp     $1234", 6},
        {Bytes({0x0F, 0x20, 0xC0}), "mov     eax, C0", 3},
        {Bytes({0x0F, 0x6F, 0xC1}), "movq    MM0, MM1", 3},
        {Bytes({0x0F, 0x71, 0xD0, 0x04}), "psrlw   MM0, $04", 4},
        {Bytes({0x0F, 0xC7, 0x0E}), "cmpxchg8b qword ptr [esi]", 3},
        {Bytes({0x0F, 0xBA, 0xE0, 0x03}), "bt      eax, $03", 4},
        {Bytes({0x0F, 0xC8}), "bswap   eax", 2},
        {Bytes({0x0F, 0x84, 0x10, 0, 0, 0}), "je      +$00000010", 6},
        {Bytes({0xC8, 0x10, 0x00, 0x01}), "enter   $0010, $01", 4},
    });
}

TEST(DisAsm32, WritesDataLinesForWhatItDoesNotDecode) {
    ExpectGolden(false, {
        // les and the MMX unpack/pack rows: the data line with the decoded text as comment.
        {Bytes({0xC4, 0x06}), "DB      $C4, $06  // les     eax, [esi]", 2},
        {Bytes({0x0F, 0x60, 0xC1}), "DB      $0F, $60, $C1  // punpcklbw MM0, MM1", 3},
        // Undecoded opcodes and reserved entries: the whole instruction as
        // the length decoder measures it (F6 /1 has no immediate there).
        {Bytes({0xF1, 0x90}), "DB      $F1  //", 1},
        {Bytes({0x0F, 0xFF, 0x00}), "DB      $0F, $FF, $00  //", 3},
        {Bytes({0x0F, 0x01, 0x05, 0, 0, 0, 0}), "DB      $0F, $01, $05, $00, $00, $00, $00  //", 7},
        {Bytes({0xF6, 0x4D, 0x08, 0x05}), "DB      $F6, $4D, $08  //", 3},
        {Bytes({0xFF, 0xFF}), "DB      $FF, $FF  //", 2},
        {Bytes({0xFE, 0x10}), "DB      $FE, $10  //", 2},
        {Bytes({0xD0, 0x30}), "DB      $D0, $30  //", 2},
        {Bytes({0x66, 0x0F, 0xD6, 0x44, 0x24, 0x18}), "DB      $66, $0F, $D6, $44, $24, $18  //", 6},
        {Bytes({0x0F, 0xAE, 0x5C, 0x24, 0x04}), "DB      $0F, $AE, $5C, $24, $04  //", 5},
        {Bytes({0x0F, 0x1F, 0x44, 0x00, 0x00}), "DB      $0F, $1F, $44, $00, $00  //", 5},
        // C6 and C7 move only with reg 0; reg 7 is xabort and xbegin with ModRM F8 alone.
        {Bytes({0xC6, 0x08, 0x05}), "DB      $C6, $08, $05  //", 3},
        {Bytes({0xC7, 0xD0, 1, 2, 3, 4}), "DB      $C7, $D0, $01, $02, $03, $04  //", 6},
        {Bytes({0xC6, 0xF9, 0x05}), "DB      $C6, $F9, $05  //", 3},
        {Bytes({0xC7, 0x78, 0x04, 1, 2, 3, 4}), "DB      $C7, $78, $04, $01, $02, $03, $04  //", 7},
        // Refused by the length decoder too: the bytes read so far.
        {Bytes({0x0F, 0x0F, 0xC1, 0x9E}), "DB      $0F, $0F  //", 2},
        // A read past the buffer ends the instruction as a data line of what was read.
        {Bytes({0x8B, 0x45}), "DB      $8B, $45  //", 2},
        {Bytes({0xE8, 0x00, 0x00}), "DB      $E8, $00, $00  //", 3},
        {Bytes({0x66}), "DB      $66  //", 1},
        {{}, "", 0},
    });
    // Fifteen bytes at most: a sixteenth would be needed.
    std::vector<std::uint8_t> prefixes(16, 0x3E);
    prefixes.push_back(0x90);
    TDisAsm d;
    d.LongMode = false;
    int size = 0;
    const std::string text = d.GetInstruction(prefixes, 0, size);
    EXPECT_EQ(size, 15);
    EXPECT_EQ(text.substr(0, 13), "DB      $3E, ");
    EXPECT_TRUE(text.ends_with("$3E  //")) << text;
}

TEST(DisAsm32, TheListingKeepsToTheInstructionsAfterDataLines) {
    // Decoded one after another, as the assembler section does: each line
    // starts where objdump starts an instruction (objdump -D -b binary
    // -m i386 of these bytes: movq, stmxcsr, xbegin, xabort, retf, retf 4,
    // nop DWORD PTR [eax+eax*1+0x0], mov BYTE PTR [eax], 5, nop).
    const std::vector<std::uint8_t> code = Bytes({
        0x66, 0x0F, 0xD6, 0x44, 0x24, 0x18,  // movq qword ptr [esp+0x18], xmm0
        0x0F, 0xAE, 0x5C, 0x24, 0x04,        // stmxcsr dword ptr [esp+4]
        0xC7, 0xF8, 0x10, 0x00, 0x00, 0x00,  // xbegin
        0xC6, 0xF8, 0x05,                    // xabort 5
        0xCB, 0xCA, 0x04, 0x00,              // far returns
        0x0F, 0x1F, 0x44, 0x00, 0x00,        // multi-byte nop
        0xC6, 0x00, 0x05, 0x90,
    });
    const struct {
        std::size_t at;
        std::string text;
    } expected[] = {
        {0, "DB      $66, $0F, $D6, $44, $24, $18  //"},
        {6, "DB      $0F, $AE, $5C, $24, $04  //"},
        {11, "xbegin  +$00000010"},
        {17, "xabort  $05"},
        {20, "ret"},
        {21, "ret     $0004"},
        {24, "DB      $0F, $1F, $44, $00, $00  //"},
        {29, "mov     byte ptr [eax], $05"},
        {32, "nop"},
    };
    TRecorder recorder;
    TDisAsm d = recorder.Make(false);
    std::size_t at = 0;
    for (const auto& e : expected) {
        ASSERT_EQ(at, e.at) << e.text;
        int size = 0;
        EXPECT_EQ(d.GetInstruction(std::span(code).subspan(at), 0x401000 + at, size), e.text);
        at += std::size_t(size);
    }
    EXPECT_EQ(at, code.size());
    // The jump callback gets xbegin's fallback address.
    EXPECT_EQ(recorder.calls[0], "jump 40100D 401021 +$00000010");
}

TEST(DisAsm32, CallsTheCallbacksInOrderWithTheCodesOwnAddresses) {
    TRecorder r;
    TDisAsm d = r.Make(false);
    int size = 0;

    // FF 15: OnAddressRef then OnRef; the replacement stays unchanged inside the brackets.
    r.replaceAddress = "Import#MessageBoxW@8";
    EXPECT_EQ(d.GetInstruction(Bytes({0xFF, 0x15, 0x00, 0x10, 0x40, 0x00}), 0x00402000, size),
              "call    dword ptr [Import#MessageBoxW@8]");
    EXPECT_EQ(size, 6);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0], "address 402002 401000 $401000");
    EXPECT_EQ(r.calls[1], "ref 0*0 0*0 401000 size 4 [Import#MessageBoxW@8]");
    r.replaceAddress.clear();
    r.calls.clear();

    // E8 with a zero displacement: the target is the next instruction.
    EXPECT_EQ(d.GetInstruction(Bytes({0xE8, 0, 0, 0, 0}), 0x00401000, size), "call    +$00000000");
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0], "call 401001 401005 +$00000000");
    r.calls.clear();

    // A short jump back; the target wraps within 32 bits.
    EXPECT_EQ(d.GetInstruction(Bytes({0xEB, 0xFE}), 0x00401000, size), "jmp     -$02");
    EXPECT_EQ(r.calls.at(0), "jump 401001 401000 -$02");
    r.calls.clear();

    // A memory operand with base, index and displacement: the effective-address record.
    EXPECT_EQ(d.GetInstruction(Bytes({0x8B, 0x4C, 0xB3, 0xFC}), 0x401000, size), "mov     ecx, [ebx+esi*4-$04]");
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0], "ref 4*6 1*3 FFFFFFFC size 4 [ebx+esi*4-$04]");
    r.calls.clear();

    // Immediates: signed for 83, unsigned for C7; the operand's own address.
    d.GetInstruction(Bytes({0x83, 0xC4, 0x10}), 0x401000, size);
    d.GetInstruction(Bytes({0xC7, 0x45, 0xF8, 0x78, 0x56, 0x34, 0x12}), 0x401000, size);
    ASSERT_EQ(r.calls.size(), 3u);
    EXPECT_EQ(r.calls[0], "immediate 401002 1 signed +$10");
    EXPECT_EQ(r.calls[1], "ref 1*5 0*0 FFFFFFF8 size 4 [ebp-$08]");
    EXPECT_EQ(r.calls[2], "immediate 401003 4 unsigned $12345678");
}

TEST(DisAsm32, ReportsAMalformedTemplateLetterAndGoesOn) {
    TDisAsm d;
    d.LongMode = false;
    int size = 0;
    EXPECT_EQ(d.ExpandTemplate("@gz#Eb , #Ib ", Bytes({0x00, 0xC1, 0x05}), 0x401000, size),
              "Unexpected second char: zcl, $05");
    EXPECT_EQ(size, 3);
    EXPECT_EQ(d.ExpandTemplate("nop     @cz", Bytes({0x90}), 0, size), "nop     Unexpected second char: z");
}

TEST(DisAsm64, DecodesTheLongModeForms) {
    ExpectGolden(true, {
        {Bytes({0x55}), "push    rbp", 1},
        {Bytes({0x41, 0x57}), "push    r15", 2},
        {Bytes({0x66, 0x50}), "push    ax", 2},
        {Bytes({0x48, 0x89, 0xE5}), "mov     rbp, rsp", 3},
        {Bytes({0x4C, 0x8B, 0x45, 0xF8}), "mov     r8, qword ptr [rbp-$08]", 4},
        {Bytes({0x44, 0x89, 0x44, 0x24, 0x08}), "mov     [rsp+$08], r8d", 5},
        {Bytes({0x42, 0x8B, 0x04, 0xA0}), "mov     eax, [rax+r12*4]", 4},
        {Bytes({0x40, 0x88, 0xF0}), "mov     al, sil", 3},
        {Bytes({0x88, 0xF0}), "mov     al, dh", 2},
        {Bytes({0x41, 0xB0, 0x01}), "mov     r8b, $01", 3},
        {Bytes({0x48, 0xB8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}), "mov     rax, $1122334455667788", 10},
        {Bytes({0x41, 0xBA, 0x78, 0x56, 0x34, 0x12}), "mov     r10d, $12345678", 6},
        {Bytes({0x48, 0xC7, 0xC0, 0xFF, 0xFF, 0xFF, 0xFF}), "mov     rax, $FFFFFFFFFFFFFFFF", 7},
        {Bytes({0x48, 0x83, 0xEC, 0x28}), "sub     rsp, +$28", 4},
        {Bytes({0x48, 0x63, 0xC8}), "movsxd  rcx, eax", 3},
        {Bytes({0x48, 0xA1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}),
         "mov     rax, qword ptr [$1122334455667788]", 10},
        {Bytes({0x67, 0xA1, 0x78, 0x56, 0x34, 0x12}), "mov     eax, dword ptr [$12345678]", 6},
        {Bytes({0x65, 0x48, 0x8B, 0x04, 0x25, 0x30, 0, 0, 0}), "mov     rax, qword ptr gs:[$0030]", 9},
        {Bytes({0x48, 0x98}), "cdqe", 2},
        {Bytes({0x48, 0x99}), "cqo", 2},
        {Bytes({0xF3, 0x48, 0xAB}), "rep stosq", 3},
        {Bytes({0xF0, 0x0F, 0xC1, 0x01}), "lock xadd    [rcx], eax", 4},
        {Bytes({0x0F, 0x1F, 0x44, 0x00, 0x00}), "nop     dword ptr [rax+rax+$00]", 5},
        {Bytes({0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00}), "nop     word ptr [rax+rax+$00]", 6},
        {Bytes({0xF3, 0x0F, 0x10, 0x44, 0x24, 0x08}), "movss   xmm0, [rsp+$08]", 6},
        {Bytes({0xF2, 0x0F, 0x59, 0xC1}), "mulsd   xmm0, xmm1", 4},
        {Bytes({0x66, 0x0F, 0xEF, 0xC0}), "pxor    xmm0, xmm0", 4},
        {Bytes({0x66, 0x48, 0x0F, 0x6E, 0xC0}), "movq    xmm0, rax", 5},
        {Bytes({0x66, 0x0F, 0x7E, 0xC0}), "movd    eax, xmm0", 4},
        {Bytes({0x66, 0x45, 0x0F, 0x28, 0xC1}), "movapd  xmm8, xmm9", 5},
        {Bytes({0x0F, 0x57, 0xC0}), "xorps   xmm0, xmm0", 3},
        {Bytes({0xF2, 0x48, 0x0F, 0x2A, 0xC0}), "cvtsi2sd xmm0, rax", 5},
        {Bytes({0x66, 0x0F, 0xFE, 0xC1}), "paddd   xmm0, xmm1", 4},
        {Bytes({0x41, 0x0F, 0xC9}), "bswap   r9d", 3},
        {Bytes({0x49, 0x91}), "xchg    r9, rax", 2},
        {Bytes({0xE3, 0x05}), "jrcxz   +$05", 2},
        {Bytes({0x67, 0xE3, 0x05}), "jecxz   +$05", 3},
        {Bytes({0x48, 0xED}), "in      eax, dx", 2},
        {Bytes({0x48, 0x6D}), "insd", 2},
        {Bytes({0x41, 0x90}), "xchg    r8d, eax", 2},
        {Bytes({0x90}), "nop", 1},
        {Bytes({0x44, 0x0F, 0x20, 0x00}), "mov     rax, C8", 4},
        {Bytes({0x66, 0x0F, 0x70, 0xC1, 0x4E}), "pshufd  xmm0, xmm1, $4E", 5},
        {Bytes({0x66, 0x0F, 0x6C, 0xC1}), "punpcklqdq xmm0, xmm1", 4},
        {Bytes({0x0F, 0xAE, 0x5C, 0x24, 0x0C}), "stmxcsr dword ptr [rsp+$0C]", 5},
        {Bytes({0xC3}), "ret", 1},
        // Opcodes long mode does not have, undefined group forms, and the
        // ambiguous 66 before a near call: one byte, as objdump's "(bad)".
        {Bytes({0x06}), "DB      $06  //", 1},
        {Bytes({0x60}), "DB      $60  //", 1},
        {Bytes({0x66, 0xE8, 0, 0, 0, 0}), "DB      $66  //", 1},
        {Bytes({0xFF, 0xF8}), "DB      $FF  //", 1},
        {Bytes({0xFE, 0x10}), "DB      $FE  //", 1},
        {Bytes({0xC6, 0x08, 0x05}), "DB      $C6  //", 1},
        // VEX: one data line of the whole instruction.
        {Bytes({0xC5, 0xF8, 0x77}), "DB      $C5, $F8, $77  //", 3},
        {Bytes({0xC5, 0xFE, 0x6F, 0x44, 0x24, 0x20}), "DB      $C5, $FE, $6F, $44, $24, $20  //", 6},
        {Bytes({0xC4, 0xE3, 0x79, 0x16, 0x05, 1, 2, 3, 4, 0x02}),
         "DB      $C4, $E3, $79, $16, $05, $01, $02, $03, $04, $02  //", 10},
        // Undecoded by the tables: one data line of the whole instruction.
        {Bytes({0x66, 0x0F, 0x38, 0x00, 0xC1}), "DB      $66, $0F, $38, $00, $C1  //", 5},
        {Bytes({0x0F, 0xAE, 0xE8}), "DB      $0F, $AE, $E8  //", 3},
        {Bytes({0x0F, 0xC7, 0xF0}), "DB      $0F, $C7, $F0  //", 3},
        {Bytes({0x66, 0x0F, 0x62, 0xC1}), "DB      $66, $0F, $62, $C1  // punpckldq xmm0, xmm1", 4},
    });
}

TEST(DisAsm64, TheListingKeepsToTheInstructionsAfterVexCode) {
    // Decoded one after another: each line starts where objdump -D -b binary
    // -m i386:x86-64 starts an instruction (vmovdqu load and store,
    // vpshufd, vzeroupper, vpextrd with a RIP-relative operand, (bad), ret).
    const std::vector<std::uint8_t> code = Bytes({
        0xC5, 0xFE, 0x6F, 0x44, 0x24, 0x20,                // vmovdqu ymm0, [rsp+0x20]
        0xC5, 0xFE, 0x7F, 0x84, 0x24, 0x00, 0x01, 0, 0,    // vmovdqu [rsp+0x100], ymm0
        0xC5, 0xF9, 0x70, 0xC1, 0x1B,                      // vpshufd xmm0, xmm1, 0x1b
        0xC5, 0xF8, 0x77,                                  // vzeroupper
        0xC4, 0xE3, 0x79, 0x16, 0x05, 0x10, 0, 0, 0, 0x02,  // vpextrd [rip+0x10], xmm0, 2
        0xFF, 0xF8,                                        // (bad), clc
        0xC3,
    });
    const std::size_t starts[] = {0, 6, 15, 20, 23, 33, 34, 35};
    TRecorder recorder;
    TDisAsm d = recorder.Make(true);
    std::size_t at = 0;
    for (std::size_t start : starts) {
        ASSERT_EQ(at, start);
        int size = 0;
        d.GetInstruction(std::span(code).subspan(at), 0x140001000 + at, size);
        ASSERT_GT(size, 0);
        at += std::size_t(size);
    }
    EXPECT_EQ(at, code.size());
}

TEST(DisAsm64, GivesRipRelativeTargetsToTheCallbacks) {
    TRecorder r;
    TDisAsm d = r.Make(true);
    int size = 0;
    // mov rax, [rip+0x10] at 0x140001000: the target is the end of the instruction plus 0x10.
    EXPECT_EQ(d.GetInstruction(Bytes({0x48, 0x8B, 0x05, 0x10, 0, 0, 0}), 0x140001000, size),
              "mov     rax, qword ptr [$140001017]");
    EXPECT_EQ(size, 7);
    ASSERT_EQ(r.calls.size(), 2u);
    EXPECT_EQ(r.calls[0], "address 140001003 140001017 $140001017");
    EXPECT_EQ(r.calls[1], "ref 0*0 0*0 140001017 size 8 [$140001017]");
    r.calls.clear();
    // An immediate after the displacement moves the end of the instruction.
    EXPECT_EQ(d.GetInstruction(Bytes({0x83, 0x3D, 0xF0, 0xFF, 0xFF, 0xFF, 0x05}), 0x140001000, size),
              "cmp     dword ptr [$140000FF7], +$05");
    r.calls.clear();
    // call qword ptr [rip+x] takes a 64-bit operand.
    r.replaceAddress = "__imp_ExitProcess";
    EXPECT_EQ(d.GetInstruction(Bytes({0xFF, 0x15, 0x00, 0x01, 0, 0}), 0x140001000, size),
              "call    qword ptr [__imp_ExitProcess]");
    r.calls.clear();
    r.replaceAddress.clear();
    // A near call: the target of a 32-bit displacement in 64-bit space.
    EXPECT_EQ(d.GetInstruction(Bytes({0xE8, 0xFB, 0xFF, 0xFF, 0xFF}), 0x140001000, size), "call    -$00000005");
    EXPECT_EQ(r.calls.at(0), "call 140001001 140001000 -$00000005");
}

}  // namespace
