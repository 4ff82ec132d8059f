// Window class, window message and command numbers of the converter's main
// window, shared with the programs that drive it in tests.
#pragma once

namespace tolvane::converter {

inline constexpr wchar_t kMainFormClass[] = L"TMainForm";

// WM_MIDI_COMMAND (WM_USER + 52): wParam a code, lParam its argument.
inline constexpr unsigned kWmMidiCommand = 0x0400 + 52;
inline constexpr unsigned mcMidiIn = 1;
inline constexpr unsigned mcSyncAllS16 = 2;
inline constexpr unsigned mcSendShort = 3;

// Control and menu command identifiers.
enum TControlId : int {
    idComboBox1 = 1001,
    idCbMidiIn,
    idMemo1,
    idButton1,
    idButton2,
    idGbChannel,
    idGbChannelItem1,  // .. idGbChannelItem1 + 3
    idLabel1 = idGbChannelItem1 + 4,  // .. idLabel1 + 15
    idButton3 = idLabel1 + 16,
    idButton4,
    idButton5,
    idStatusBar1,
};

enum TMenuId : int {
    idEnableMidiIn = 2001,
    idCheckState,
    idRgcRange1,  // .. idRgcRange1 + 3: "1 bis 3" .. "10 bis 12"
    idRu1 = idRgcRange1 + 4,
    idRu2,
    idRu3,
    idSlave,
    idDebugmode,
};

}  // namespace tolvane::converter
