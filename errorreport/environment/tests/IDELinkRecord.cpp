// Plays the development environment for the link: a top-level window of the
// environment's class, the rendezvous mapping naming this process and the
// mailslots of this process; then asks the link to open a source line and
// prints what arrived as "wide <hex>" / "ansi <hex>" lines, and "none" when
// nothing did (check_ide_records.py decodes them).
//   ide-link-record wide|ansi|nowindow <line> <unit> <class> <procedure> <offset> <date>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ESysInfo.h"
#include "UnicodeText.h"

using namespace tolvane::errorreport;

namespace {

HANDLE MakeSlot(const std::u16string& name) {
    return CreateMailslotW(tolvane::ToWide(name).c_str(), 0, 0, nullptr);
}

bool PrintMessage(HANDLE slot, const char* kind) {
    DWORD next = 0, count = 0;
    if (!GetMailslotInfo(slot, nullptr, &next, &count, nullptr) || next == MAILSLOT_NO_MESSAGE) return false;
    std::string data(next, '\0');
    DWORD read = 0;
    ReadFile(slot, data.data(), next, &read, nullptr);
    std::printf("%s ", kind);
    for (DWORD i = 0; i < read; ++i) std::printf("%02x", static_cast<unsigned char>(data[i]));
    std::printf("\n");
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 8) return 2;
    const std::wstring mode = argv[1];
    const DWORD self = GetCurrentProcessId();
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TAppBuilder";
    RegisterClassW(&wc);
    HWND window = nullptr;
    if (mode != L"nowindow")
        window = CreateWindowExW(0, L"TAppBuilder", L"IDE", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                                 wc.hInstance, nullptr);
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                        tolvane::ToWide(kIDEMappingName).c_str());
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4);
    std::memcpy(view, &self, 4);
    HANDLE wide = mode == L"ansi" ? INVALID_HANDLE_VALUE : MakeSlot(IDEWideMailslotName(self));
    HANDLE ansi = MakeSlot(IDEAnsiMailslotName(self));
    std::printf("ide %u\n", static_cast<unsigned>(GetIDEProcessID()));
    OpenFileInIDE(tolvane::FromWide(argv[2]), tolvane::FromWide(argv[3]), tolvane::FromWide(argv[4]),
                  tolvane::FromWide(argv[5]), tolvane::FromWide(argv[6]), std::wcstod(argv[7], nullptr));
    bool any = false;
    if (wide != INVALID_HANDLE_VALUE) any = PrintMessage(wide, "wide") || any;
    any = PrintMessage(ansi, "ansi") || any;
    if (!any) std::printf("none\n");
    std::printf("self %u\n", static_cast<unsigned>(self));
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    if (window) DestroyWindow(window);
    return 0;
}
