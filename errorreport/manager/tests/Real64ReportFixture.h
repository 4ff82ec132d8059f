// Report texts of one fault as Midlark's 64-bit build writes them, cut from
// a real report (a thread started in Midlark at msvcrt's strlen with a bad
// pointer, under Wine): most rows of the modules table are left out, every
// other line is as written. The XML report's tests check each field against
// this text, and report_tool writes it for check_report.py.
#pragma once

#include <string>

namespace tolvane::errorreport::testing {

// The text with CR LF line ends, as the log file keeps it.
inline std::u16string WithCRLF(std::u16string_view text) {
    // Built by appending, so an empty text gives an empty result and no line end is added after
    // the last line. Real64FrozenCallStack therefore ends in CR LF because its literal ends in a
    // line break, while Real64Report stops right after its last dump row.
    std::u16string out;
    // Goes by UTF-16 code unit, not by character. That is enough here: a character outside the
    // basic plane is a pair of surrogates, neither of which can equal LF, so pairs are copied
    // unsplit.
    for (char16_t c : text) {
        // The CR goes in before the LF is copied below, so a, LF, b (3 units) becomes a, CR, LF, b
        // (4 units). The preceding unit is not looked at: text that already has CR LF would come
        // out as CR CR LF, so callers must pass plain LF ends.
        if (c == u'\n') out += u'\r';
        out += c;
    }
    return out;
}

// The sections describe one fault and must keep agreeing when a value is edited. The address
// 2282D36F0 less the msvcrt.dll handle 228280000 gives 536F0, the offset shown in both the message
// and the call stack; it is also RIP, EXP, the marked assembler row and the start of the memory
// dump. The address read, 10, is RCX. The stack rows run downwards in steps of 8 from 106EFEB0 to
// 106EFE38, which is RSP, so the stack pointer is in the last row, not the first.
inline std::u16string Real64Report() {
    // In a raw literal every character counts. Backslashes in the paths stay single, and the
    // spaces at the ends of the version line and of the empty Name, Email and Text items are part
    // of the text, so an editor that trims line ends would change the report. A closing
    // parenthesis directly followed by a double quote would end the literal early. The message
    // value spans several lines, its continuation lines indented instead of numbered, and the item
    // numbers have gaps (2.2, then 2.5), so neither can be read as one line per item or as a
    // running count.
    return WithCRLF(uR"(EmberLog 7.0.6.0  

Exception:
------------------------------------------------------------------------------------------------------------------------
  2.2 Address: 00000002282D36F0
  2.5 Type   : EExternalException
  2.6 Message: Zugriffsverletzung bei Adresse 00000002282D36F0 in Modul 'msvcrt.dll'. Lesen von Adresse 0000000000000010
               .
               Module:_msvcrt.dll
               Code:_C0000005 (EXCEPTION_ACCESS_VIOLATION)
               Address:_00000002282D36F0 (00000000000536F0).
  2.7 ID     : A4560000
  2.11 Sent  : 0

User:
-------------
  3.2 Name : 
  3.3 Email: 

Steps to reproduce:
------------
  8.1 Text: 

Call Stack Information:
-------------------------------------------------------------------------------------------------------------
|Methods |Details|Stack           |Address         |Module    |Offset  |Unit  |Class|Procedure/Method  |Line|
-------------------------------------------------------------------------------------------------------------
|*Exception Thread: ID=328; Parent=0; Priority=0                                                            |
|Class=; Name=                                                                                              |
|DeadLock=0; Wait Chain=Request not supported.                                                              |
|Comment=                                                                                                   |
|-----------------------------------------------------------------------------------------------------------|
|7FFFFFFE|03     |0000000000000000|00000002282D36F0|msvcrt.dll|000536F0|msvcrt|     |strlen            |    |
|00000020|03     |00000000106EFF10|000000017005DC62|ntdll.dll |0005DC62|ntdll |     |RtlUserThreadStart|    |
-------------------------------------------------------------------------------------------------------------

Modules Information:
-------------------------------------------------------------------------------------------------------------------------------------------------------------
|Handle          |Name          |Description                  |Version         |Size    |Modified           |Path                                           |
-------------------------------------------------------------------------------------------------------------------------------------------------------------
|000000007B600000|kernel32.dll  |Wine kernel DLL              |10.0.18362.1350 |2148419 |2026-12-14 09:47:28|C:\windows\system32\                           |
|0000000140000000|Midlark.exe   |                             |                |23186975|2026-12-14 10:39:40|Z:\work\m6\build\win64\converter\win\reporting\|
|0000000170000000|ntdll.dll     |Wine ntdll                   |6.1.7601.24059  |3683896 |2026-12-14 09:47:29|C:\windows\system32\                           |
|0000000228280000|msvcrt.dll    |Wine CRT library             |7.0.2600.2180   |3555311 |2026-12-14 09:47:29|C:\windows\system32\                           |
-------------------------------------------------------------------------------------------------------------------------------------------------------------

Processes Information:
----------------------

Assembler Information:
--------------------------------------------------------------------
; msvcrt.strlen 
; --------------
00000002282D36F0  cmp     byte ptr [rcx], $00        ; <-- EXCEPTION
00000002282D36F3  je      msvcrt.strlen
00000002282D36F5  mov     rax, rcx
00000002282D36F8  nop     dword ptr [rax+rax+$0000]
00000002282D3700  add     rax, +$01
00000002282D3704  cmp     byte ptr [rax], $00
00000002282D3707  jne     msvcrt.strlen
00000002282D3709  sub     rax, rcx
00000002282D370C  ret

Registers:
---------------------------------------------
RAX: 0000000170086050   RDI: 0000000000000000
RBX: 0000000000000000   RSI: 0000000000000000
RCX: 0000000000000010   RBP: 0000000000000000
RDX: 00000002282D36F0   RSP: 00000000106EFE38
R8 : 0000000000000010   R9 : 0000000000000000
R10: 0000000000000000   R11: 0000000000000000
R12: 0000000000000000   R13: 0000000000000000
R14: 0000000000000000   R15: 0000000000000000
RIP: 00000002282D36F0   FLG: 0000000000010202
EXP: 00000002282D36F0   STK: 00000000106EF180

Stack:                               Memory Dump:
----------------------------------   -----------------------------------------------------------------------------------
00000000106EFEB0: 0000000170025F20   00000002282D36F0: 80 39 00 74 1B 48 89 C8 0F 1F 84 00 00 00 00 00  .9.t.H..........
00000000106EFEA8: 0000000170068CA0   00000002282D3700: 48 83 C0 01 80 38 00 75 F7 48 29 C8 C3 0F 1F 00  H....8.u.H).....
00000000106EFEA0: FFFFFFFFFFFFFFFF   00000002282D3710: 31 C0 C3 66 66 2E 0F 1F 84 00 00 00 00 00 66 90  1..ff.........f.
00000000106EFE98: 0000000000000000   00000002282D3720: 48 89 D0 48 85 D2 74 1B 45 31 C0 EB 0C 0F 1F 00  H..H..t.E1......
00000000106EFE90: 0000000000000000   00000002282D3730: 49 83 C0 01 4C 39 C0 74 0A 42 80 3C 01 00 75 F0  I...L9.t.B.<..u.
00000000106EFE88: 0000000000000000   00000002282D3740: 4C 89 C0 C3 66 66 2E 0F 1F 84 00 00 00 00 00 90  L...ff..........
00000000106EFE80: 0000000000000000   00000002282D3750: 41 57 41 56 41 55 41 54 55 57 56 53 48 83 EC 58  AWAVAUATUWVSH..X
00000000106EFE78: 0000000000000000   00000002282D3760: 48 89 8C 24 A0 00 00 00 44 89 C6 4C 89 CF 48 89  H..$....D..L..H.
00000000106EFE70: 0000000000000000   00000002282D3770: 94 24 A8 00 00 00 F6 05 53 9F 01 00 08 0F 85 0D  .$......S.......
00000000106EFE68: 000000017005DCA8   00000002282D3780: 02 00 00 48 83 BC 24 A0 00 00 00 00 0F 84 8E 01  ...H..$.........
00000000106EFE60: 0000000000000000   00000002282D3790: 00 00 85 F6 74 09 83 FE 01 0F 8E 81 01 00 00 48  ....t..........H
00000000106EFE58: 0000000000000000   00000002282D37A0: 8B 9C 24 A0 00 00 00 83 FE 24 7E 10 E9 6F 01 00  ..$......$~..o..
00000000106EFE50: 0000000000000000   00000002282D37B0: 00 0F 1F 80 00 00 00 00 48 83 C3 01 0F B6 0B 48  ........H......H
00000000106EFE48: 0000000000000000   00000002282D37C0: 89 FA E8 B9 A4 FB FF 41 89 C7 85 C0 75 EA 0F BE  .......A....u...
00000000106EFE40: 0000000000000000   00000002282D37D0: 0B 80 F9 2D 0F 84 FE 01 00 00 45 31 ED 80 F9 2B  ...-......E1...+
00000000106EFE38: 000000007B627E49   00000002282D37E0: 75 08 0F BE 4B 01 48 83 C3 01 F7 C6 EF FF FF FF  u...K.H.........)");
}

// The call stack of a report of the same build whose main thread stopped
// answering (a running thread, named MAIN).
inline std::u16string Real64FrozenCallStack() {
    // Only the one section, without version line or other tables. Its thread row starts with
    // "Running Thread" where the faulting report has "*Exception Thread", and the name is filled
    // in. The table is 15 characters wider than the one in Real64Report, because the procedure
    // column follows its longest entry: 33 characters for NtUserMsgWaitForMultipleObjectsEx
    // against 18 for RtlUserThreadStart. Column positions therefore differ between two reports of
    // the same layout. The ntdll.dll row has the same address and offset in both, which puts the
    // module at 170000000 each time.
    return WithCRLF(uR"(Call Stack Information:
----------------------------------------------------------------------------------------------------------------------------
|Methods |Details|Stack           |Address         |Module    |Offset  |Unit  |Class|Procedure/Method                 |Line|
----------------------------------------------------------------------------------------------------------------------------
|Running Thread: ID=2076; Parent=0; Priority=0                                                                             |
|Class=; Name=MAIN                                                                                                         |
|DeadLock=0; Wait Chain=Request not supported.                                                                             |
|Comment=                                                                                                                  |
|--------------------------------------------------------------------------------------------------------------------------|
|7FFFFFFE|03     |0000000000000000|00000002C73AB9C4|win32u.dll|0000B9C4|win32u|     |NtUserMsgWaitForMultipleObjectsEx|    |
|00000020|03     |000000000021FF10|000000017005DC62|ntdll.dll |0005DC62|ntdll |     |RtlUserThreadStart               |    |
----------------------------------------------------------------------------------------------------------------------------
)");
}

}  // namespace tolvane::errorreport::testing
