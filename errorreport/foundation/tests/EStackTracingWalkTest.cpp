// The 32-bit walk from a thread's registers on synthetic threads: four
// modules of code (a program, a system library, a library that re-exports
// one of its routines, a plug-in) whose routines and call sites are laid
// out below, and a stack of 64 slots. Each case is
// one stopped thread (a fault in a routine with or without a frame, at
// address 0, at a RET or inside a prologue, a broken or looping chain, a
// stack of garbage) and the frames the walk must give, in order.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "EStackTracingWalk.h"
#include "SyntheticMemory.h"

using namespace tolvane::errorreport;
using tolvane::errorreport::testing::TSyntheticMemory;
namespace t = tolvane::errorreport::testing;

// A namespace of its own: the program compiles its sources as one unit.
namespace stack_walk_test {
namespace {

using TEntry = std::tuple<std::uintptr_t, std::uintptr_t, bool>;  // slot, return address, frame flag

// The program: C calls L (a leaf) directly, something through EAX, F (a
// routine with a frame) and D (a routine without a frame that calls F)
// directly; B calls C, A calls B, G calls H.
constexpr std::uintptr_t kProgram = 0x401000;
constexpr std::uintptr_t A = kProgram + 0x180, B = kProgram + 0x100, C = kProgram, L = kProgram + 0x200,
                         F = kProgram + 0x300, G = kProgram + 0x400, H = kProgram + 0x500, D = kProgram + 0x600;
constexpr std::uintptr_t kIntoCFromD = C + 0x45;       // after C's call of D
constexpr std::uintptr_t kIntoDFromF = D + 0x15;       // after D's call of F
constexpr std::uintptr_t kIntoCFromB = B + 0x15;       // after B's call of C
constexpr std::uintptr_t kIntoBFromA = A + 0x15;       // after A's call of B
constexpr std::uintptr_t kIntoCFromL = C + 0x15;       // after C's call of L
constexpr std::uintptr_t kIntoCThroughEax = C + 0x22;  // after C's call eax
constexpr std::uintptr_t kIntoCFromF = C + 0x35;       // after C's call of F
constexpr std::uintptr_t kIntoGFromH = G + 0x15;       // after G's call of H
constexpr std::uintptr_t kFRet = F + 0x20;             // F's RET
// The system library: S calls through EAX (a callback) and calls S2; it
// also calls through [ebp+8] after a store (no load before it) and through
// a table with a scaled index, which the raw scan does not take for calls.
constexpr std::uintptr_t kSystem = 0x7B000000;
constexpr std::uintptr_t kIntoSThroughEax = kSystem + 0x12, kIntoSFromS2 = kSystem + 0x25;
constexpr std::uintptr_t kIntoSThroughArgument = kSystem + 0x36, kIntoSThroughTable = kSystem + 0x43;
// J and K keep no frame: J calls the system's Sw (with a frame), K calls
// J, C calls K.
constexpr std::uintptr_t J = kProgram + 0x700, K = kProgram + 0x800;
constexpr std::uintptr_t kIntoKFromJ = K + 0x15, kIntoCFromK = C + 0x55;
// The system library: S2 (with a frame) calls F; Sw (with a frame) and Sl
// (a leaf) are called from the program and the plug-in.
constexpr std::uintptr_t kIntoS2FromF = kSystem + 0x115;
constexpr std::uintptr_t Sw = kSystem + 0x200, Sl = kSystem + 0x300;
constexpr std::uintptr_t kIntoJFromSw = J + 0x45;
// The plug-in: P, a routine without a frame; P3 calls P2, P2 calls Sl,
// neither keeps a frame.
constexpr std::uintptr_t kPlugin = 0x10001000;
constexpr std::uintptr_t P = kPlugin, P2 = kPlugin + 0x100, P3 = kPlugin + 0x200;
constexpr std::uintptr_t kIntoP2FromSl = P2 + 0x15, kIntoP3FromP2 = P3 + 0x15;
// P4 keeps no frame and calls P; its code returns without one.
constexpr std::uintptr_t P4 = kPlugin + 0x300, kIntoP4FromP = P4 + 8;
// F calls L and gives up its frame right after.
constexpr std::uintptr_t kIntoFFromL = F + 0x15;

// P5 (with a frame) calls the system's R (with a frame that aligns the
// stack) through its import stub, whose slot holds a stub of a library that
// re-exports R: a hot-patch prologue that gives its frame up at once, then
// a jump through its own slot.
constexpr std::uintptr_t P5 = kPlugin + 0x500, kPluginStub = kPlugin + 0x400, kPluginSlot = kPlugin + 0x800;
constexpr std::uintptr_t kIntoP5FromR = P5 + 0x15;
constexpr std::uintptr_t kReexport = 0x7B600000, kReexportSlot = kReexport + 0x800;
constexpr std::uintptr_t R = kSystem + 0x900;
// The system's W (with a frame that aligns the stack) calls the system call
// stub Sc, which keeps no frame; its code after the call gives up the frame.
constexpr std::uintptr_t W = kSystem + 0xA00, Sc = kSystem + 0xB00, kIntoWFromSc = W + 0x15;
// P6 keeps no frame and calls F; after the call it jumps to its exit,
// past code that sets up a frame (the next routine's prologue).
constexpr std::uintptr_t P6 = kPlugin + 0x600, kIntoP6FromF = P6 + 0x15;

constexpr std::uintptr_t kStack = 0x120000;
constexpr std::uintptr_t S(int i) { return kStack + 4 * std::uintptr_t(i); }
constexpr std::uintptr_t kTop = S(64);

class TThread32 {
public:
    TThread32() : M(4) {
        M.Add(kProgram, 0x1000, t::kExecuteRead);
        M.Add(kSystem, 0x1000, t::kExecuteRead);
        M.Add(kPlugin, 0x1000, t::kExecuteRead);
        M.Add(kReexport, 0x1000, t::kExecuteRead);
        M.Add(kStack, 0x1000, t::kReadWrite);
        for (std::uintptr_t routine : {A, B, C, F, G, H, kSystem, kSystem + 0x100, Sw}) M.Put(routine, {0x55, 0x89, 0xE5});
        M.Put(L, {0x53, 0x8B, 0x03, 0x5B, 0xC3});  // push ebx; mov eax, [ebx]; pop ebx; ret
        M.Put(D, {0x53});                          // push ebx
        M.Put(P, {0x8B, 0x01, 0xC3});              // mov eax, [ecx]; ret
        M.Put(F + 3, {0x83, 0xEC, 0x10});          // sub esp, 16
        M.Put(kFRet, {0xC3});
        Call(B + 0x10, C);
        Call(A + 0x10, B);
        Call(C + 0x10, L);
        M.Put(C + 0x20, {0xFF, 0xD0});  // call eax
        Call(C + 0x30, F);
        Call(C + 0x40, D);
        Call(D + 0x10, F);
        Call(G + 0x10, H);
        M.Put(kSystem + 0x10, {0xFF, 0xD0});
        Call(kSystem + 0x20, kSystem + 0x100);
        M.Put(kSystem + 0x30, {0x89, 0x04, 0x24, 0xFF, 0x55, 0x08});  // mov [esp], eax; call [ebp+8]
        M.Put(kSystem + 0x40, {0xFF, 0x14, 0x90});                    // call [eax+edx*4]
        Call(kSystem + 0x110, F);
        M.Put(J, {0x56, 0x53, 0x83, 0xEC, 0x24});  // push esi; push ebx; sub esp, 36
        Call(J + 0x40, Sw);
        M.Put(K, {0x53, 0x83, 0xEC, 0x18});  // push ebx; sub esp, 24
        Call(K + 0x10, J);
        Call(C + 0x50, K);
        M.Put(Sl, {0x8A, 0x01, 0xC3});  // mov al, [ecx]; ret
        M.Put(P2, {0x53});  // push ebx
        Call(P2 + 0x10, Sl);
        M.Put(P3, {0x56});  // push esi
        Call(P3 + 0x10, P2);
        M.Put(P4, {0x83, 0xEC, 0x08});  // sub esp, 8
        Call(P4 + 3, P);
        M.Put(kIntoP4FromP, {0x83, 0xC4, 0x08, 0xC3});  // add esp, 8; ret
        Call(F + 0x10, L);
        M.Put(kIntoFFromL, {0xC9, 0xC3});  // leave; ret
        M.Put(P5, {0x55, 0x89, 0xE5});
        Call(P5 + 0x10, kPluginStub);
        M.Put(kPluginStub, {0xFF, 0x25});  // jmp [kPluginSlot]
        M.Put32(kPluginStub + 2, std::uint32_t(kPluginSlot));
        M.Put32(kPluginSlot, std::uint32_t(kReexport));
        // mov edi, edi; push ebp; mov ebp, esp; pop ebp; jmp [kReexportSlot]
        M.Put(kReexport, {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xFF, 0x25});
        M.Put32(kReexport + 8, std::uint32_t(kReexportSlot));
        M.Put32(kReexportSlot, std::uint32_t(R));
        // mov edi, edi; push ebp; mov ebp, esp; pop ebp; lea ecx, [esp+4];
        // and esp, -16; push [ecx-4]; push ebp; mov ebp, esp
        M.Put(R, {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0x8D, 0x4C, 0x24, 0x04, 0x83, 0xE4, 0xF0, 0xFF, 0x71, 0xFC, 0x55,
                  0x89, 0xE5});
        M.Put(W, {0x55, 0x89, 0xE5});
        Call(W + 0x10, Sc);
        // lea esp, [ebp-12]; pop ecx; pop ebx; pop esi; pop ebp; lea esp, [ecx-4]; ret 20
        M.Put(kIntoWFromSc, {0x8D, 0x65, 0xF4, 0x59, 0x5B, 0x5E, 0x5D, 0x8D, 0x61, 0xFC, 0xC2, 0x14, 0x00});
        M.Put(Sc, {0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3});  // mov eax, 1; ret
        M.Put(P6, {0x56, 0x83, 0xEC, 0x14});  // push esi; sub esp, 20
        Call(P6 + 0x10, F);
        M.Put(kIntoP6FromF, {0xEB, 0x19, 0x55, 0x89, 0xE5});  // jmp P6 + 0x30; push ebp; mov ebp, esp
        M.Put(P6 + 0x30, {0x83, 0xC4, 0x14, 0x5E, 0xC2, 0x0C, 0x00});  // add esp, 20; pop esi; ret 12
    }
    void Call(std::uintptr_t at, std::uintptr_t target) {
        M.Put(at, {0xE8});
        M.Put32(at + 1, std::uint32_t(target - (at + 5)));
    }
    TSyntheticMemory M;
};

struct TRecorder {
    std::vector<TEntry> Entries;
    std::size_t Limit = 1000;
    static bool Collect(std::uintptr_t slot, std::uintptr_t address, void* data, bool frame) {
        auto& r = *static_cast<TRecorder*>(data);
        r.Entries.emplace_back(slot, address, frame);
        return r.Entries.size() < r.Limit;
    }
};

struct TWalkCase {
    const char* Name;
    TRegisters32 Registers;
    std::vector<std::pair<int, std::uintptr_t>> Stack;  // slot index, value
    std::vector<TEntry> Frames;
};

constexpr std::uint32_t R32(std::uintptr_t v) { return static_cast<std::uint32_t>(v); }
// The frames of C's callers B and A, C's frame at slot I: the chain that
// most cases end with (A's frame saved none).
std::vector<std::pair<int, std::uintptr_t>> CallersOfC(int i) {
    return {{i, S(i + 4)}, {i + 1, kIntoCFromB}, {i + 4, S(i + 8)}, {i + 5, kIntoBFromA}, {i + 8, 0}, {i + 9, kIntoSThroughEax}};
}
std::vector<TEntry> CallersOfCFrames(int i) {
    return {{S(i + 1), kIntoCFromB, true}, {S(i + 5), kIntoBFromA, true}, {S(i + 9), kIntoSThroughEax, true}};
}
template <class T>
std::vector<T> Join(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<TWalkCase> Cases() {
    return {
        {"a routine with a frame: the chain from its frame, nothing of its locals or its caller's",
         {R32(F + 8), R32(S(0)), R32(S(4))},
         Join<std::pair<int, std::uintptr_t>>(
             {{0, 0x12345678}, {2, 0x401000 + 0x10}, {4, S(8)}, {5, kIntoCFromF}, {6, kIntoGFromH}}, CallersOfC(8)),
         Join<TEntry>({{S(5), kIntoCFromF, true}}, CallersOfCFrames(8))},
        {"a routine without a frame between two frames: its return address above the one into it",
         {R32(F + 8), R32(S(0)), R32(S(4))},
         Join<std::pair<int, std::uintptr_t>>({{4, S(10)}, {5, kIntoDFromF}, {6, 0x12345678}, {7, kIntoCFromD}},
                                              CallersOfC(10)),
         Join<TEntry>({{S(5), kIntoDFromF, true}, {S(7), kIntoCFromD, true}}, CallersOfCFrames(10))},
        {"a leaf called directly: its return address above the register it saved, then its caller's frame",
         {R32(L + 1), R32(S(0)), R32(S(4))},
         Join<std::pair<int, std::uintptr_t>>({{0, 0x12345678}, {1, kIntoCFromL}}, CallersOfC(4)),
         Join<TEntry>({{S(1), kIntoCFromL, true}}, CallersOfCFrames(4))},
        {"a leaf of a plug-in called through a register: the frame's call leads into the program",
         {R32(P), R32(S(0)), R32(S(4))},
         Join<std::pair<int, std::uintptr_t>>({{0, kIntoCThroughEax}}, CallersOfC(4)),
         Join<TEntry>({{S(0), kIntoCThroughEax, true}}, CallersOfCFrames(4))},
        {"a routine with a frame and a stale return address at its stack pointer whose call leads elsewhere",
         {R32(F + 8), R32(S(0)), R32(S(4))},
         Join<std::pair<int, std::uintptr_t>>({{0, kIntoGFromH}, {4, S(8)}, {5, kIntoCFromF}}, CallersOfC(8)),
         Join<TEntry>({{S(5), kIntoCFromF, true}}, CallersOfCFrames(8))},
        {"a routine with a frame called through an import stub and a library's re-export, a stale return "
         "address of a call that leads elsewhere among its locals: the routine's own frame",
         {R32(R + 0x30), R32(S(0)), R32(S(4))},
         {{1, kIntoGFromH}, {4, S(8)}, {5, kIntoP5FromR}, {8, 0}, {9, kIntoSThroughEax}},
         {{S(5), kIntoP5FromR, true}, {S(9), kIntoSThroughEax, true}}},
        {"a routine with a frame called back through a register, a stale return through a register below",
         {R32(F + 8), R32(S(0)), R32(S(4))},
         {{0, kIntoCThroughEax}, {4, S(8)}, {5, kIntoSThroughEax}, {8, 0}, {9, kIntoSFromS2}},
         {{S(5), kIntoSThroughEax, true}, {S(9), kIntoSFromS2, true}}},
        {"a call through a null pointer: the return address at the stack pointer",
         {0, R32(S(0)), R32(S(4))},
         Join<std::pair<int, std::uintptr_t>>({{0, kIntoCThroughEax}}, CallersOfC(4)),
         Join<TEntry>({{S(0), kIntoCThroughEax, true}}, CallersOfCFrames(4))},
        {"a thread started at address 0: its start's return address, then the start's frame",
         {0, R32(S(0)), R32(S(2))},
         {{0, kIntoSThroughEax}, {2, 0}, {3, kIntoSFromS2}},
         {{S(0), kIntoSThroughEax, true}, {S(3), kIntoSFromS2, true}}},
        {"at a RET: the frame is gone, the return address at the stack pointer",
         {R32(kFRet), R32(S(0)), R32(S(4))},
         Join<std::pair<int, std::uintptr_t>>({{0, kIntoCFromF}}, CallersOfC(4)),
         Join<TEntry>({{S(0), kIntoCFromF, true}}, CallersOfCFrames(4))},
        {"at the prologue's push ebp: the return address at the stack pointer",
         {R32(F), R32(S(0)), R32(S(4))},
         Join<std::pair<int, std::uintptr_t>>({{0, kIntoCFromF}}, CallersOfC(4)),
         Join<TEntry>({{S(0), kIntoCFromF, true}}, CallersOfCFrames(4))},
        {"after the prologue's push ebp: the saved frame pointer, then the return address",
         {R32(F + 1), R32(S(0)), R32(S(4))},
         Join<std::pair<int, std::uintptr_t>>({{0, S(4)}, {1, kIntoCFromF}}, CallersOfC(4)),
         Join<TEntry>({{S(1), kIntoCFromF, true}}, CallersOfCFrames(4))},
        {"a chain broken by garbage: the raw scan, then the chain again from a frame its callee saved",
         {R32(F + 8), R32(S(0)), R32(S(2))},
         {{2, 0x41414141}, {3, kIntoCFromF}, {5, 0x12}, {6, kIntoSFromS2}, {7, 0x41414141}, {10, S(14)}, {11, kIntoCFromB},
          {14, S(18)}, {15, kIntoBFromA}, {18, 0}, {19, kIntoSThroughEax}},
         {{S(3), kIntoCFromF, true},
          {S(6), kIntoSFromS2, false},
          {S(11), kIntoCFromB, false},
          {S(15), kIntoBFromA, true},
          {S(19), kIntoSThroughEax, true}}},
        {"frames whose calls the raw scan leaves out: through [ebp+8] and through a table",
         {R32(F + 8), R32(S(0)), R32(S(4))},
         {{4, S(8)}, {5, kIntoSThroughArgument}, {8, S(12)}, {9, kIntoSThroughTable}, {12, 0}, {13, kIntoSFromS2}},
         {{S(5), kIntoSThroughArgument, true}, {S(9), kIntoSThroughTable, true}, {S(13), kIntoSFromS2, true}}},
        {"a chain that ends in a saved frame of 0 goes on in the scan",
         {R32(F + 8), R32(S(0)), R32(S(4))},
         {{4, 0}, {5, kIntoCFromF}, {7, kIntoSThroughTable}, {9, 0x12}, {10, S(20)}, {11, kIntoCFromB}, {20, 0},
          {21, kIntoBFromA}},
         {{S(5), kIntoCFromF, true}, {S(11), kIntoCFromB, false}, {S(21), kIntoBFromA, true}}},
        {"a frame whose return slot holds a marker: the scan goes on above it, past its own slots",
         {R32(F + 8), R32(S(0)), R32(S(4))},
         {{4, S(12)}, {5, kIntoSThroughTable}, {9, kIntoSFromS2}, {12, 0}, {13, 0xDEADBABE}, {14, S(18)},
          {15, kIntoCFromB}, {18, 0}, {19, kIntoBFromA}},
         {{S(5), kIntoSThroughTable, true}, {S(15), kIntoCFromB, false}, {S(19), kIntoBFromA, true}}},
        {"a frame that points at itself ends the chain and the scan goes on above it",
         {R32(F + 8), R32(S(0)), R32(S(4))},
         {{4, S(4)}, {5, kIntoCFromF}, {9, kIntoCFromB}},
         {{S(5), kIntoCFromF, true}, {S(9), kIntoCFromB, false}}},
        {"a frame that points below the one before is not taken",
         {R32(F + 8), R32(S(0)), R32(S(8))},
         {{8, S(4)}, {9, kIntoCFromF}, {4, S(20)}, {5, kIntoBFromA}, {12, kIntoCFromB}},
         {{S(9), kIntoCFromF, true}, {S(12), kIntoCFromB, false}}},
        {"a frame whose return address no call precedes is not taken",
         {R32(F + 8), R32(S(0)), R32(S(4))},
         {{4, S(8)}, {5, F + 8}, {8, 0}, {9, kIntoCFromB}},
         {{S(9), kIntoCFromB, false}}},
        {"a frame pointer outside the stack: the scan from the stack pointer finds what follows calls",
         {R32(F + 8), R32(S(0)), 0x41414141},
         {{0, 0x41414141}, {1, kIntoCFromF}, {2, 0x401000}, {3, 0x7B000012 + 1}, {40, kIntoBFromA}, {63, kIntoCFromB}},
         {{S(1), kIntoCFromF, true}, {S(40), kIntoBFromA, false}, {S(63), kIntoCFromB, false}}},
        {"routines without a frame whose locals hold stale return addresses nearer than theirs (one of a call "
         "of an earlier routine without a frame): the calls that lead into them",
         {R32(Sw + 8), R32(S(0)), R32(S(2))},
         Join<std::pair<int, std::uintptr_t>>({{2, S(20)}, {3, kIntoJFromSw}, {5, kIntoGFromH}, {6, kIntoCThroughEax},
                                               {7, kIntoCFromD}, {9, 0x41414141}, {13, kIntoKFromJ}, {15, kIntoSThroughEax},
                                               {19, kIntoCFromK}},
                                              CallersOfC(20)),
         Join<TEntry>({{S(3), kIntoJFromSw, true}, {S(13), kIntoKFromJ, true}, {S(19), kIntoCFromK, true}},
                      CallersOfCFrames(20))},
        {"a leaf's callers without a frame, the last called through a register, each with a stale return "
         "address of a call through a register nearer",
         {R32(Sl), R32(S(0)), R32(S(10))},
         Join<std::pair<int, std::uintptr_t>>(
             {{0, kIntoP2FromSl}, {2, kIntoSThroughEax}, {4, kIntoP3FromP2}, {5, kIntoSThroughEax}, {8, kIntoCThroughEax}},
             CallersOfC(10)),
         Join<TEntry>({{S(0), kIntoP2FromSl, true}, {S(4), kIntoP3FromP2, true}, {S(8), kIntoCThroughEax, true}},
                      CallersOfCFrames(10))},
        {"a leaf's caller without a frame called through a register by a routine whose frame was called "
         "through a register: the call that leads nowhere known above a stale one that leads elsewhere",
         {R32(P), R32(S(0)), R32(S(6))},
         {{0, kIntoP4FromP}, {1, kIntoGFromH}, {3, kIntoCThroughEax}, {6, S(10)}, {7, kIntoSThroughEax}, {10, 0},
          {11, kIntoSFromS2}},
         {{S(0), kIntoP4FromP, true}, {S(3), kIntoCThroughEax, true}, {S(7), kIntoSThroughEax, true},
          {S(11), kIntoSFromS2, true}}},
        {"a leaf's caller that gives up its frame, called through a register: a stale return address of a "
         "call through a register in its locals is no frame",
         {R32(L + 1), R32(S(0)), R32(S(4))},
         {{0, kIntoFFromL}, {2, kIntoSThroughEax}, {4, S(8)}, {5, kIntoSThroughEax}, {8, 0}, {9, kIntoSFromS2}},
         {{S(0), kIntoFFromL, true}, {S(5), kIntoSThroughEax, true}, {S(9), kIntoSFromS2, true}}},
        {"a routine with a frame called through a table, a stale return address of a call that leads below "
         "its prologue in its locals",
         {R32(F + 8), R32(S(0)), R32(S(2))},
         {{2, S(8)}, {3, kIntoS2FromF}, {5, kIntoSFromS2}, {8, 0}, {9, kIntoSThroughTable}},
         {{S(3), kIntoS2FromF, true}, {S(9), kIntoSThroughTable, true}}},
        {"a frame whose return address is a copy (a routine that aligns its stack), the real one above it, a "
         "stale one of a call that leads elsewhere beside: neither is a caller",
         {R32(F + 8), R32(S(0)), R32(S(2))},
         {{2, S(8)}, {3, kIntoS2FromF}, {5, kIntoS2FromF}, {6, kIntoGFromH}, {8, 0}, {9, kIntoCFromB}},
         {{S(3), kIntoS2FromF, true}, {S(9), kIntoCFromB, true}}},
        {"a return address the scan finds whose callee saved no frame: the chain again from its routine's own "
         "frame above, whose call leads into it",
         {R32(kSystem + 0x800), R32(S(0)), 0x41414141},
         {{9, kIntoS2FromF}, {12, S(16)}, {13, kIntoSFromS2}, {16, 0}, {17, kIntoBFromA}},
         {{S(9), kIntoS2FromF, false}, {S(13), kIntoSFromS2, true}, {S(17), kIntoBFromA, true}}},
        {"a return address the scan finds whose callee saved no frame, into a routine that gives up a frame "
         "and was called through a register, stale return addresses of calls that lead elsewhere among its "
         "locals: the chain again from its own frame above",
         {R32(kSystem + 0x800), R32(S(0)), 0x41414141},
         Join<std::pair<int, std::uintptr_t>>(
             {{11, kIntoWFromSc}, {14, kIntoGFromH}, {15, kIntoSFromS2}, {16, S(20)}, {17, kIntoCThroughEax}},
             CallersOfC(20)),
         Join<TEntry>({{S(11), kIntoWFromSc, false}, {S(17), kIntoCThroughEax, true}}, CallersOfCFrames(20))},
        {"a routine with a frame called by a routine without one that jumps to its exit after the call, "
         "called back through a register by a routine whose frame was called through a register",
         {R32(F + 8), R32(S(0)), R32(S(4))},
         {{4, S(12)}, {5, kIntoP6FromF}, {11, kIntoSThroughEax}, {12, 0}, {13, kIntoCThroughEax}},
         {{S(5), kIntoP6FromF, true}, {S(11), kIntoSThroughEax, true}, {S(13), kIntoCThroughEax, true}}},
        {"a broken chain: the scan passes over copies of return addresses already found",
         {R32(F + 8), R32(S(0)), R32(S(2))},
         {{2, 0x41414141}, {3, kIntoCFromF}, {5, kIntoCFromF}, {6, kIntoSFromS2}, {8, kIntoSFromS2}},
         {{S(3), kIntoCFromF, true}, {S(6), kIntoSFromS2, false}}},
        {"a stack of garbage: only values that follow calls",
         {R32(kSystem + 0x800), R32(S(0)), R32(S(0))},
         {{0, S(0)}, {1, 0x41414141}, {2, S(1)}, {3, kPlugin + 2}, {30, kIntoSFromS2}},
         {{S(30), kIntoSFromS2, false}}},
    };
}

TEST(WalkStack32, GivesEachThreadsFramesInOrder) {
    for (const TWalkCase& c : Cases()) {
        TThread32 thread;
        for (const auto& [slot, value] : c.Stack) thread.M.Put32(S(slot), std::uint32_t(value));
        TRecorder r;
        WalkStack32(thread.M, &thread.M, c.Registers, kTop, &TRecorder::Collect, &r);
        EXPECT_EQ(r.Entries, c.Frames) << c.Name;
    }
}

TEST(WalkStack32, TheCollectorAndTheStackEndTheWalk) {
    TThread32 thread;
    for (const auto& [slot, value] : CallersOfC(4)) thread.M.Put32(S(slot), std::uint32_t(value));
    thread.M.Put32(S(0), std::uint32_t(kIntoCThroughEax));
    TRecorder r;
    r.Limit = 2;
    WalkStack32(thread.M, &thread.M, {0, R32(S(0)), R32(S(4))}, kTop, &TRecorder::Collect, &r);
    EXPECT_EQ(r.Entries.size(), 2u);
    // A top below the chain's second frame: the walk does not read past it.
    r = TRecorder{};
    WalkStack32(thread.M, &thread.M, {0, R32(S(0)), R32(S(4))}, S(8), &TRecorder::Collect, &r);
    EXPECT_EQ(r.Entries, (std::vector<TEntry>{{S(0), kIntoCThroughEax, true}, {S(5), kIntoCFromB, true}}));
    // A stack pointer outside the stack, or not on a slot: nothing.
    for (std::uint32_t sp : {R32(kTop), R32(S(0) + 2)}) {
        r = TRecorder{};
        WalkStack32(thread.M, &thread.M, {0, sp, R32(S(4))}, kTop, &TRecorder::Collect, &r);
        EXPECT_TRUE(r.Entries.empty()) << sp;
    }
}

TEST(WalkStack32, AFrameFarAboveIsNoReasonToSkipTheSlotsBelowIt) {
    // A link 2 KB up whose return slot holds no return address may be a
    // pointer into another routine's data: the scan still reads what lies
    // between.
    TThread32 thread;
    const std::uintptr_t far = S(512);
    thread.M.Put32(S(4), std::uint32_t(far));
    thread.M.Put32(S(5), std::uint32_t(kIntoCFromF));
    thread.M.Put32(S(9), std::uint32_t(kIntoCFromB));
    thread.M.Put32(far + 4, 0x12);
    TRecorder r;
    WalkStack32(thread.M, &thread.M, {R32(F + 8), R32(S(0)), R32(S(4))}, kStack + 0x1000, &TRecorder::Collect, &r);
    EXPECT_EQ(r.Entries, (std::vector<TEntry>{{S(5), kIntoCFromF, true}, {S(9), kIntoCFromB, false}}));
}

// A module with call-frame rules: T and U keep no frame and call through a
// register (U from T, V from U), V keeps one; the rules say where each
// routine's caller's registers lie, which the code cannot prove.
constexpr std::uintptr_t kRuled = 0x6F000000;
constexpr std::uintptr_t T = kRuled, U = kRuled + 0x100, V = kRuled + 0x200;
constexpr std::uintptr_t kIntoTThroughEax = T + 0x22, kIntoUThroughEax = U + 0x32;
// V calls a system call's stub through a register; C calls V.
constexpr std::uintptr_t kIntoVThroughEax = V + 0x42, kIntoCFromV = C + 0x65;

class TFixtureRules final : public TFrameRules32 {
public:
    struct TRange {
        std::uintptr_t Begin, End;
        TFrameRule32 Rule;
    };
    std::vector<TRange> Ranges;
    bool RuleAt(std::uintptr_t address, TFrameRule32& rule) const noexcept override {
        for (const TRange& r : Ranges) {
            if (address >= r.Begin && address < r.End) {
                rule = r.Rule;
                return true;
            }
        }
        return false;
    }
};

// The rule of a routine without a frame: the CFA CfaOffset above esp.
TFrameRule32 FramelessRule(std::int32_t cfaOffset) {
    TFrameRule32 rule;
    rule.CfaOffset = cfaOffset;
    rule.Registers[kDwarfEip] = {TRegisterPlace::AtCfa, 0, -4};
    rule.Registers[kDwarfEbx] = {TRegisterPlace::AtCfa, 0, -8};
    return rule;
}
// The rule of a routine whose frame ebp holds.
TFrameRule32 FramedRule() {
    TFrameRule32 rule;
    rule.CfaRegister = kDwarfEbp;
    rule.CfaOffset = 8;
    rule.Registers[kDwarfEip] = {TRegisterPlace::AtCfa, 0, -4};
    rule.Registers[kDwarfEbp] = {TRegisterPlace::AtCfa, 0, -8};
    return rule;
}

struct TRuledCase {
    const char* Name;
    TRegisters32 Registers;
    std::vector<std::pair<int, std::uintptr_t>> Stack;
    std::vector<TEntry> Frames;
};

TEST(WalkStack32, StepsByCallFrameRulesWhereTheyAreGiven) {
    TFixtureRules rules;
    // U's last part has a rule whose CFA lies far above (damaged data).
    // V's last part is a dispatcher of callbacks from the kernel: entered
    // by no call, a mark in its return slot.
    rules.Ranges = {{U + 0x80, U + 0x100, FramelessRule(0x400)},
                    {V + 0x80, V + 0x100, FramelessRule(4)},
                    {T, T + 0x100, FramelessRule(16)},
                    {U, U + 0x100, FramelessRule(12)},
                    {V, V + 0x100, FramedRule()}};
    // Above a dispatcher of callbacks, the callback's data, then a return
    // address into a routine with a frame (V) whose locals hold two stale
    // return addresses.
    const auto dispatcherStack = Join<std::pair<int, std::uintptr_t>>(
        {{0, 0xDEADBABE}, {1, 2}, {2, S(6)}, {3, 16}, {10, kIntoVThroughEax}, {11, 0x7E}, {12, kIntoSThroughEax},
         {13, kIntoSFromS2}, {16, S(20)}, {17, kIntoCFromV}},
        CallersOfC(20));
    const auto dispatcherFrames =
        Join<TEntry>({{S(10), kIntoVThroughEax, true}, {S(17), kIntoCFromV, true}}, CallersOfCFrames(20));
    const std::vector<TRuledCase> cases = {
        {"a routine with a frame called through a register by two without one: every frame by the rules, a "
         "stale return address among their locals passed over, then the chain of a module without rules",
         {R32(V + 0x40), R32(S(0)), R32(S(2))},
         Join<std::pair<int, std::uintptr_t>>({{2, S(12)}, {3, kIntoUThroughEax}, {5, kIntoSThroughEax},
                                              {6, kIntoTThroughEax}, {10, kIntoCThroughEax}},
                                             CallersOfC(12)),
         Join<TEntry>({{S(3), kIntoUThroughEax, true}, {S(6), kIntoTThroughEax, true}, {S(10), kIntoCThroughEax, true}},
                      CallersOfCFrames(12))},
        {"a leaf without rules whose return address has one: the rules from there on",
         {R32(P), R32(S(0)), R32(S(12))},
         Join<std::pair<int, std::uintptr_t>>({{0, kIntoTThroughEax}, {2, kIntoSFromS2}, {4, kIntoCThroughEax}},
                                             CallersOfC(12)),
         Join<TEntry>({{S(0), kIntoTThroughEax, true}, {S(4), kIntoCThroughEax, true}}, CallersOfCFrames(12))},
        {"a return address of 0 at a rule's slot ends the walk (a thread's first routine)",
         {R32(T + 0x10), R32(S(0)), R32(S(40))},
         {{3, 0}, {6, kIntoSFromS2}},
         {}},
        {"a dispatcher of callbacks from the kernel: a mark in its return slot, its arguments point at the "
         "callback's data just above, a stale return address in it passed over; the walk goes on above the data",
         {R32(V + 0x90), R32(S(0)), R32(S(12))},
         Join<std::pair<int, std::uintptr_t>>(
             {{0, 0xDEADBABE}, {1, 2}, {2, S(8)}, {3, 12}, {9, kIntoSFromS2}, {11, kIntoCThroughEax}}, CallersOfC(12)),
         Join<TEntry>({{S(11), kIntoCThroughEax, true}}, CallersOfCFrames(12))},
        {"a dispatcher of callbacks from the kernel entered with no frame pointer, above the callback's data a "
         "return address into a routine whose frame the frame pointer holds: the routine's own frame above, "
         "not a stale return address among its locals (one of a call through a register, one of a call that "
         "leads elsewhere)",
         {R32(V + 0x90), R32(S(0)), 0},
         dispatcherStack, dispatcherFrames},
        {"the same with a frame pointer outside the stack",
         {R32(V + 0x90), R32(S(0)), 0x41414141},
         dispatcherStack, dispatcherFrames},
        {"a rule that leads past the stack's top: the walk goes on by the code",
         {R32(U + 0x90), R32(S(0)), R32(S(1))},
         {{1, 0x41414141}, {3, kIntoCFromF}},
         {{S(3), kIntoCFromF, true}}},
    };
    for (const TRuledCase& c : cases) {
        TThread32 thread;
        thread.M.Add(kRuled, 0x1000, t::kExecuteRead);
        thread.M.Put(kIntoTThroughEax - 2, {0xFF, 0xD0});  // call eax
        thread.M.Put(kIntoUThroughEax - 2, {0xFF, 0xD0});
        thread.M.Put(V, {0x55, 0x89, 0xE5});              // push ebp; mov ebp, esp
        thread.M.Put(kIntoVThroughEax - 2, {0xFF, 0xD0});  // call eax
        thread.Call(kIntoCFromV - 5, V);
        for (const auto& [slot, value] : c.Stack) thread.M.Put32(S(slot), std::uint32_t(value));
        TRecorder r;
        WalkStack32(thread.M, &thread.M, c.Registers, kTop, &TRecorder::Collect, &r, &rules);
        EXPECT_EQ(r.Entries, c.Frames) << c.Name;
    }
}

TEST(LeafReturnSlot32, TellsModulesApartOnlyWithAnAddressSpace) {
    // Without allocations to tell apart, the plug-in's leaf is decided by
    // the frame's call, which leads below it: the routine's own frame.
    TThread32 thread;
    for (const auto& [slot, value] : CallersOfC(4)) thread.M.Put32(S(slot), std::uint32_t(value));
    thread.M.Put32(S(0), std::uint32_t(kIntoCThroughEax));
    EXPECT_EQ(LeafReturnSlot32(thread.M, &thread.M, {R32(P), R32(S(0)), R32(S(4))}, kTop), S(0));
    EXPECT_EQ(LeafReturnSlot32(thread.M, nullptr, {R32(P), R32(S(0)), R32(S(4))}, kTop), 0u);
    // A direct call of the leaf decides in either case.
    thread.M.Put32(S(0), std::uint32_t(kIntoCFromL));
    EXPECT_EQ(LeafReturnSlot32(thread.M, nullptr, {R32(L + 1), R32(S(0)), R32(S(4))}, kTop), S(0));
}

}  // namespace
}  // namespace stack_walk_test
