// Stands in for a mail client in the Wine tests: appends its command line
// and the arguments CommandLineToArgvW reads from it, as hex of their UTF-8
// bytes, to the file named by TOLVANE_RECORDER_LOG, one record per start
// ("RUN", "CMD ...", "ARG ..." per argument, "END"). Sends no mail.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string Hex(const wchar_t* text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

}  // namespace

int main() {
    wchar_t path[MAX_PATH];
    if (!GetEnvironmentVariableW(L"TOLVANE_RECORDER_LOG", path, MAX_PATH)) return 2;
    const wchar_t* line = GetCommandLineW();
    std::string record = "RUN\nCMD " + Hex(line) + "\n";
    int count = 0;
    if (wchar_t** args = CommandLineToArgvW(line, &count)) {
        for (int i = 0; i < count; ++i) record += "ARG " + Hex(args[i]) + "\n";
        LocalFree(args);
    }
    record += "END\n";
    const HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
    CloseHandle(file);
    return ok ? 0 : 4;
}
