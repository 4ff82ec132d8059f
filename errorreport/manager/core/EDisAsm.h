// The x86 disassembler of the report's assembler section and of the detailed
// dialog's Assembler page: decodes one instruction per call from a bounded
// copy of the code around an exception address into an Intel-syntax line
// with "$" numbers. Five callbacks let the report replace jump and call
// targets, addresses, memory operands and immediates by names. 32-bit code
// follows the program's own conventions exactly; long mode (64-bit code)
// adds REX, RIP-relative operands and the SSE forms that GCC emits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::errorreport {

// An address in the decoded program (not in the buffer that holds its copy).
using TCodeAddress = std::uint64_t;

// Registers of an effective address, in encoding order; r8 to r15 only in long mode.
enum class TRegister : std::uint8_t {
    rEax, rEcx, rEdx, rEbx, rEsp, rEbp, rEsi, rEdi,
    rR8, rR9, rR10, rR11, rR12, rR13, rR14, rR15,
};

// The effective address of a memory operand.
struct TdaRef {
    std::int32_t MultiplyReg1 = 0;       // scale of the first register, 0 = none
    TRegister ARegister1 = TRegister::rEax;
    std::int32_t MultiplyReg2 = 0;       // 0 or 1
    TRegister ARegister2 = TRegister::rEax;
    TCodeAddress Immediate = 0;          // the displacement sum (RIP-relative: the target)
};

// Callbacks: plain functions, Param first; each may replace the operand text
// in Result. ValueAddress is the address of the operand's bytes in the
// decoded program.
using TJumpInstrProc = void (*)(void* Param, TCodeAddress ValueAddress, TCodeAddress JumpAddress,
                                std::string& Result);
using TCallInstrProc = void (*)(void* Param, TCodeAddress ValueAddress, TCodeAddress CallAddress,
                                std::string& Result);
using TAddressRefProc = void (*)(void* Param, TCodeAddress ValueAddress, TCodeAddress RefAddress,
                                 std::string& Result);
using TRefProc = void (*)(void* Param, const TdaRef& Ref, int RefSize, std::string& Result);
using TImmediateDataProc = void (*)(void* Param, TCodeAddress ValueAddress, int OperandSize, bool Sigend,
                                    std::string& Result);

class TDisAsm {
public:
    TJumpInstrProc OnJumpInstr = nullptr;
    TCallInstrProc OnCallInstr = nullptr;
    TAddressRefProc OnAddressRef = nullptr;
    TRefProc OnRef = nullptr;
    TImmediateDataProc OnImmediateData = nullptr;
    void* Param = nullptr;
    // Long mode decodes 64-bit code; the default is the build's own code.
    bool LongMode = sizeof(void*) == 8;

    // Decodes the instruction at code[0], whose first byte lies at Address in
    // the decoded program. Size returns its bytes: 1 to 15, or fewer when the
    // buffer ends first (0 only for an empty buffer). A read past the buffer
    // ends the instruction as a data line of the bytes read so far.
    std::string GetInstruction(std::span<const std::uint8_t> code, TCodeAddress Address, int& Size) const;

    // Decodes as if the first byte's template were TemplateText: lets tests
    // reach the handling of malformed templates.
    std::string ExpandTemplate(std::string_view TemplateText, std::span<const std::uint8_t> code,
                               TCodeAddress Address, int& Size) const;
};

}  // namespace tolvane::errorreport
