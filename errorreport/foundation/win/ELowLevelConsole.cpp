// The console writer and the command-line switches (see the header).
#include "ELowLevelConsole.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace tolvane::errorreport {
namespace {

// The output mode, fixed by the first write that reaches no console.
enum TConsoleMode : unsigned char { cmUnknown = 0, cmConsole = 1, cmAnsi = 2, cmUnicode = 3 };
// Relaxed order is enough, as the value guards no other data; threads that race on the first write
// each work the mode out for themselves.
constinit std::atomic<unsigned char> gMode{cmUnknown};

// WriteConsoleW of the whole text; the characters written.
std::size_t WriteConsoleText(HANDLE output, std::u16string_view text) {
    constexpr std::size_t kChunk = 8192;
    std::size_t done = 0;
    while (done < text.size()) {
        const DWORD count = DWORD(std::min(kChunk, text.size() - done));
        DWORD written = 0;
        // A call that reports success but writes nothing also ends the loop, which would otherwise
        // never finish. The caller compares the count returned with the length.
        if (!WriteConsoleW(output, text.data() + done, count, &written, nullptr) || written == 0) break;
        done += written;
    }
    return done;
}

// Goes on after a partial write from where it stopped, in pieces of at most 1 MiB so that the size
// fits a DWORD.
bool WriteBytes(HANDLE output, const char* bytes, std::size_t size) {
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(output, bytes, DWORD(std::min<std::size_t>(size, 1u << 20)), &written, nullptr) || written == 0)
            return false;
        bytes += written;
        size -= written;
    }
    return true;
}

std::string ToAnsi(std::u16string_view text) {
    const auto* wide = reinterpret_cast<const wchar_t*>(text.data());
    // The first call only measures and the second fills the buffer. Empty or unconvertible text
    // measures 0 and gives an empty string.
    const int size = WideCharToMultiByte(CP_ACP, 0, wide, int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(std::size_t(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_ACP, 0, wide, int(text.size()), bytes.data(), size, nullptr, nullptr);
    return bytes;
}

}  // namespace

bool WriteStdOut(std::u16string_view text) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) return true;
    // The hook runs only when there is an output handle, but it does see empty texts.
    if (const TConsoleOutputHook hook = ConsoleOutputHook.load(std::memory_order_acquire)) hook(text);
    if (text.empty()) return true;  // nothing to write, and nothing learnt about the output

    unsigned char mode = gMode.load(std::memory_order_relaxed);
    bool ok = true;
    // A console mode is tried again on each write and can still change to a byte mode when nothing
    // reaches the console. A byte mode is final, as this test then skips the console.
    if (mode == cmUnknown || mode == cmConsole) {
        const std::size_t written = WriteConsoleText(output, text);
        if (written > 0) {
            gMode.store(cmConsole, std::memory_order_relaxed);
            text.remove_prefix(written);
            // One more attempt at the rest after a partial write. The local mode stays unknown or
            // console here, so neither byte branch below writes the text a second time.
            ok = text.empty() || WriteConsoleText(output, text) == text.size();
        } else {
            mode = HasCommandLineSwitch(u"UnicodeOutput") ? cmUnicode : cmAnsi;
            gMode.store(mode, std::memory_order_relaxed);
        }
    }
    if (mode == cmUnicode) {
        ok = WriteBytes(output, reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t));
    } else if (mode == cmAnsi) {
        const std::string bytes = ToAnsi(text);
        ok = WriteBytes(output, bytes.data(), bytes.size());
    }
    FlushFileBuffers(output);
    return ok;
}

bool WriteStdOutLine(std::u16string_view text) {
    // Joined first so that the hook and the output get the text and its line end in one call; an
    // empty text still writes CR LF.
    std::u16string line(text);
    line += u"\r\n";
    return WriteStdOut(line);
}

bool HasCommandLineSwitch(std::u16string_view name) {
    const auto* line = reinterpret_cast<const char16_t*>(GetCommandLineW());
    return line != nullptr && HasSwitchIn(line, name);
}

}  // namespace tolvane::errorreport
