// The detailed report dialog shown for a test exception with a call stack
// of two threads, for a driver that works it from outside
// (check_detailed_dialog.py). The settings go to the registry key of the
// library, so that the driver reads and writes them with `reg`. The probe
// also plays the development environment (its window class, rendezvous
// mapping and mailslots), so that a double click on a frame reaches it.
// Arguments: option property=value pairs (booleans 0/1, integers, texts),
// run-time values as _Name=value, and
//   registry=1     only start the dialog's unit and say what the dialog
//                  registry finds for "TEmberLogDetailedDialog":
//                  registered name=... threadsafe=0|1 made=CLASS appid=...
//   ini=PATH       the settings go to this INI file instead of the registry
//   then=A,B,...   steps the probe takes itself, one every 300 ms after the
//                  window is ready:
//                  texts     shows every text page and prints its text
//                  stack     shows the call-stack page and says where its
//                            rows are
//                  modules   shows the modules page and prints this
//                            program's row
//                  processes shows the processes page and prints this
//                            probe's row
//                  maximise  maximises the window
//                  back      presses "<<"
//                  close     closes the window
//                  wait      nothing (the driver works the window)
// Output, one line each, fields separated by tabs:
//   ready tabs=N selected=T page=P window=L,T,R,B area=L,T,R,B panel=H
//         state=S ok=L,T,R,B (the OK button) tab0=... (tab captions)
//   text page=P shown=HEX section=HEX     (UTF-16LE bytes in hex)
//   list page=P items=N cols=W,W,...       (every list page shown)
//   rows sign=X,Y caption=X,Y frame=X,Y frameline=... frameunit=...
//        (screen pixels: the last thread caption's sign and middle, the
//        first frame's middle)
//   module handle=... name=... path=...   (this program's row)
//   process id=... name=... path=...      (this probe's row)
//   click items=N                          (after the list's NM_CLICK)
//   ide wide=HEX|none items=N             (after the list's NM_DBLCLK)
//   done result=HEX dialogtype=...
//   raised message=...
#include <windows.h>
#include <commctrl.h>
#include <richedit.h>
#undef MessageBox

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "DialogTestFixture.h"
#include "EAppType.h"
#include "ECallStack.h"
#include "EClassesWin.h"
#include "EConfigWin.h"
#include "ECore.h"
#include "EDialogChain.h"
#include "EDialogEmberLogLayout.h"
#include "EDialogWinAPIEmberLogDetailed.h"
#include "EEvents.h"
#include "EExceptionWin.h"
#include "ELogBuilderWin.h"
#include "EMonitorsWin.h"
#include "EStrConsts.h"
#include "ESysInfo.h"
#include "UnicodeText.h"

using namespace tolvane;
using namespace tolvane::errorreport;

namespace {

// One id serves SetTimer, the WM_TIMER test and KillTimer, so ticks with another id still reach
// the base dialog.
constexpr UINT_PTR kStepTimer = 0x51;

// Line ends and tabs delimit the output, so each one inside a text becomes a bar: "a\r\nb" is
// printed as "a||b". Replacing single bytes after the conversion cannot damage a character, as the
// bytes of a multi-byte UTF-8 sequence are all 0x80 or above.
std::string U8(std::u16string_view s) {
    std::string out = Utf16ToUtf8(s);
    for (char& c : out)
        if (c == '\r' || c == '\n' || c == '\t') c = '|';
    return out;
}

// Flushed line by line, because stdout into a pipe is block-buffered and the driver has to see
// "ready" while the window is still open.
void Say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Bytes are written in memory order, two lower-case digits each, so the UTF-16 letter A (0x0041)
// comes out as "4100". The unsigned char view keeps bytes from 0x80 up from becoming negative
// indexes.
std::string Hex(const void* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The byte count is twice the number of UTF-16 units; no terminator is included.
std::string Hex(std::u16string_view text) { return Hex(text.data(), text.size() * 2); }

std::string Hex32(std::uint32_t value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(value));
    return buffer;
}

std::string Rect(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

// The row travels in wParam and the column in iSubItem. A text is cut at 255 characters, and since
// the buffer starts zeroed, a row that gives no text reads as empty.
std::u16string Cell(HWND list, int row, int column) {
    wchar_t buffer[256] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = buffer;
    item.cchTextMax = 256;
    SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
    return FromWide(std::wstring_view(buffer));
}

// The development environment's side of the link, in this process.
struct TEnvironment {
    HWND Window = nullptr;
    HANDLE Mapping = nullptr;
    // CreateMailslotW reports failure with INVALID_HANDLE_VALUE and CreateFileMappingW with null,
    // so the two handles have different "not open" values and the destructor tests each its own
    // way.
    HANDLE Slot = INVALID_HANDLE_VALUE;

    // The window, the mapping and the mailslot belong together: the mapping holds this process's
    // id and the mailslot's name is built from the same id. All of them have to exist before a
    // frame is double-clicked.
    void Open() {
        const DWORD self = GetCurrentProcessId();
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"TAppBuilder";
        RegisterClassW(&wc);
        // Created without WS_VISIBLE, so it can be found by its class but never covers the dialog
        // that the driver clicks on.
        Window = CreateWindowExW(0, L"TAppBuilder", L"IDE", WS_OVERLAPPED, 0, 0, 100, 100, nullptr, nullptr,
                                 wc.hInstance, nullptr);
        // Backed by the page file and just large enough for one 32-bit process id. The handle
        // stays open in Mapping because a named mapping disappears with its last handle; the view
        // is needed only for the write.
        Mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                     ToWide(kIDEMappingName).c_str());
        if (void* view = MapViewOfFile(Mapping, FILE_MAP_WRITE, 0, 0, 4)) {
            std::memcpy(view, &self, 4);
            UnmapViewOfFile(view);
        }
        // The first 0 allows messages of any size, the second makes a read return at once instead
        // of waiting. The read happens on the dialog's own thread, which a wait would freeze.
        Slot = CreateMailslotW(ToWide(IDEWideMailslotName(self)).c_str(), 0, 0, nullptr);
    }
    // The record that arrived, hex; empty for none.
    std::string Received() const {
        // The size of the next message is asked for first, because a mailslot read fails when the
        // buffer is smaller than the message. One call takes one message; further ones stay queued
        // for later calls.
        DWORD next = 0, count = 0;
        if (Slot == INVALID_HANDLE_VALUE || !GetMailslotInfo(Slot, nullptr, &next, &count, nullptr) ||
            next == MAILSLOT_NO_MESSAGE)
            return {};
        std::string data(next, '\0');
        DWORD read = 0;
        ReadFile(Slot, data.data(), next, &read, nullptr);
        return Hex(data.data(), read);
    }
    ~TEnvironment() {
        if (Slot != INVALID_HANDLE_VALUE) CloseHandle(Slot);
        if (Mapping) CloseHandle(Mapping);
        // A window can be destroyed only by the thread that created it, so the environment must be
        // opened and destroyed on the same thread, as wmain does.
        if (Window) DestroyWindow(Window);
    }
};

// Points at a local of wmain declared before the dialog, and so destroyed after it. It must be set
// before the dialog is shown, as CallStackPageProc uses it without a test.
TEnvironment* gEnvironment = nullptr;

// The real dialog with reporting added. The overrides let the base class work first and then print
// what it left behind, except for the step timer, which WndProc keeps to itself.
class TProbeDialog final : public TEmberLogDetailedDialog {
    TOLVANE_CLASS(TProbeDialog, TEmberLogDetailedDialog)

public:
    using TEmberLogDetailedDialog::TEmberLogDetailedDialog;
    using TEmberLogDetailedDialog::GetOptions;
    // Filled before ShowDialog and consumed from the front, one entry per timer tick.
    std::deque<std::u16string> Steps;

protected:
    // The base class runs first because the tabs and buttons measured here are its work. The timer
    // starts last, so no step can print anything ahead of the "ready" line.
    void InitControls() override {
        TEmberLogDetailedDialog::InitControls();
        const HWND tabs = GetDlgItem(FDialog, kDetailedTabControlId);
        RECT window{}, area{}, ok{};
        // GetWindowRect answers in screen pixels, which lets a driver in another process aim the
        // mouse without converting.
        GetWindowRect(FDialog, &window);
        GetWindowRect(GetDlgItem(FDialog, 102), &ok);
        GetForegroundWorkArea(area);
        const int count = static_cast<int>(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0));
        std::string line = "ready\ttabs=" + std::to_string(count) +
                           "\tselected=" + std::to_string(SendMessageW(tabs, TCM_GETCURSEL, 0, 0)) +
                           "\tpage=" + std::to_string(ShownPage()) + "\twindow=" + Rect(window) +
                           "\tarea=" + Rect(area) + "\tpanel=" + std::to_string(FDialogHeight) +
                           "\tstate=" + std::to_string(FWindowState) + "\tok=" + Rect(ok);
        for (int i = 0; i < count; ++i) {
            wchar_t caption[128] = {};
            TCITEMW item{};
            item.mask = TCIF_TEXT;
            item.pszText = caption;
            item.cchTextMax = 128;
            SendMessageW(tabs, TCM_GETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
            line += "\ttab" + std::to_string(i) + "=" + U8(FromWide(std::wstring_view(caption)));
        }
        Say(line);
        // The timer repeats by itself, so no step has to start it again. Its ticks arrive through
        // the dialog's message loop, which puts the steps on the same thread as the window.
        SetTimer(FDialog, kStepTimer, 300, nullptr);
    }

    INT_PTR WndProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_TIMER && wParam == kStepTimer) {
            // The timer stops one tick after the last step: with two steps, ticks one and two run
            // them and tick three ends it. Without any steps the first tick ends it.
            if (Steps.empty()) {
                KillTimer(FDialog, kStepTimer);
            } else {
                // Copied and removed before it runs, so a tick that arrived while the step was
                // still working would take the next step and not repeat this one.
                const std::u16string step = Steps.front();
                Steps.pop_front();
                Step(step);
            }
            return 1;
        }
        return TEmberLogDetailedDialog::WndProc(msg, wParam, lParam);
    }

    INT_PTR CallStackPageProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
        // With the base procedure called first, the counts printed below are those after its own
        // handling of the message. Its answer is passed on unchanged.
        const INT_PTR answer = TEmberLogDetailedDialog::CallStackPageProc(msg, wParam, lParam);
        if (msg == WM_INITDIALOG) SayList(pgCallStack);
        if (msg != WM_NOTIFY) return answer;
        const auto* header = reinterpret_cast<const NMHDR*>(lParam);
        if (header->idFrom != kPageContentId) return answer;
        if (header->code == static_cast<UINT>(NM_CLICK))
            Say("click\titems=" + std::to_string(SendMessageW(header->hwndFrom, LVM_GETITEMCOUNT, 0, 0)));
        if (header->code == static_cast<UINT>(NM_DBLCLK)) {
            // Received does not wait, so it finds only a record sent while the base procedure
            // handled the double click. One arriving later would stay queued and be printed with
            // the next double click.
            const std::string record = gEnvironment->Received();
            Say((record.empty() ? "ide\tnone" : "ide\twide=" + record) +
                "\titems=" + std::to_string(SendMessageW(header->hwndFrom, LVM_GETITEMCOUNT, 0, 0)));
        }
        return answer;
    }

    INT_PTR ModulesPageProc(UINT msg, WPARAM wParam, LPARAM lParam) override {
        const INT_PTR answer = TEmberLogDetailedDialog::ModulesPageProc(msg, wParam, lParam);
        // Printed once for each time the page is created, after the base procedure has handled
        // WM_INITDIALOG.
        if (msg == WM_INITDIALOG) SayList(pgModules);
        return answer;
    }

private:
    // Reads the list through FActivePage, so that must already be the page being initialised when
    // this is called.
    void SayList(std::int32_t page) {
        const HWND list = GetDlgItem(FActivePage, kPageContentId);
        std::string widths;
        // Joins the widths with commas and no trailing one: three columns give for example
        // "60,120,80".
        for (std::size_t i = 0; i < ListColumns(page).size(); ++i)
            widths += (i ? "," : "") + std::to_string(SendMessageW(list, LVM_GETCOLUMNWIDTH, i, 0));
        Say("list\tpage=" + std::to_string(page) +
            "\titems=" + std::to_string(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)) + "\tcols=" + widths);
    }

    void SayTexts() {
        for (const std::int32_t page : {pgGeneral, pgAssembler, pgCPU}) {
            // A page that the options leave out is skipped without a line, so the driver cannot
            // count on three.
            if (!PageSet().Shows(page)) continue;
            ShowPage(-page);
            const HWND edit = GetDlgItem(FActivePage, kPageContentId);
            // Asks for an exact count in characters; 1200 is the code page of UTF-16LE. The buffer
            // gets one unit more for the terminator and cb is in bytes: 5 characters make 6 units
            // and a cb of 12.
            GETTEXTLENGTHEX length{GTL_NUMCHARS | GTL_PRECISE, 1200};
            const LRESULT n = SendMessageW(edit, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&length), 0);
            std::u16string shown(static_cast<std::size_t>(n < 0 ? 0 : n) + 1, u'\0');
            GETTEXTEX get{};
            get.cb = static_cast<DWORD>(shown.size() * 2);
            // GT_DEFAULT does no line-end translation, which matches the length asked for above.
            // Paragraphs therefore end in a bare CR in "shown", whatever line ends the section
            // text has.
            get.flags = GT_DEFAULT;
            get.codepage = 1200;
            const LRESULT got = SendMessageW(edit, EM_GETTEXTEX, reinterpret_cast<WPARAM>(&get),
                                             reinterpret_cast<LPARAM>(shown.data()));
            // The answer counts the characters copied without the terminator, so this drops the
            // spare unit.
            shown.resize(static_cast<std::size_t>(got < 0 ? 0 : got));
            Say("text\tpage=" + std::to_string(page) + "\tshown=" + Hex(shown) + "\tsection=" + Hex(SectionText(page)));
        }
    }

    void SayRows() {
        const HWND list = GetDlgItem(FActivePage, kPageContentId);
        const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
        // Rows with an empty column 2 count as thread captions, others as frames. Rows in the
        // order caption, frame, frame, caption, frame end with lastCaption 3 and firstFrame 1. A
        // value left at -1 is printed as "none".
        int lastCaption = -1, firstFrame = -1;
        for (int row = 0; row < count; ++row) {
            if (Cell(list, row, 2).empty())
                lastCaption = row;
            else if (firstFrame < 0)
                firstFrame = row;
        }
        // An offset of 7 means the sign, taken 7 pixels below the item's position; other offsets
        // use the middle of the row. With the position at 4,40 and a row from 40 to 56, the sign
        // is at 11,47 and offset 150 at 154,48, before the conversion to screen pixels.
        const auto at = [&](int row, int dx) {
            POINT p{};
            SendMessageW(list, LVM_GETITEMPOSITION, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&p));
            // LVM_GETITEMRECT reads which part is wanted from the rectangle's left field before it
            // overwrites the rectangle.
            RECT item{LVIR_BOUNDS, 0, 0, 0};
            SendMessageW(list, LVM_GETITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
            POINT s{p.x + dx, dx == 7 ? p.y + 7 : (item.top + item.bottom) / 2};
            ClientToScreen(list, &s);
            return std::to_string(s.x) + "," + std::to_string(s.y);
        };
        Say("rows\tsign=" + (lastCaption >= 0 ? at(lastCaption, 7) : std::string("none")) +
            "\tcaption=" + (lastCaption >= 0 ? at(lastCaption, 150) : std::string("none")) +
            "\tframe=" + (firstFrame >= 0 ? at(firstFrame, 150) : std::string("none")) +
            "\tframeline=" + (firstFrame >= 0 ? U8(Cell(list, firstFrame, 5)) : "") +
            "\tframeunit=" + (firstFrame >= 0 ? U8(Cell(list, firstFrame, 2)) : ""));
    }

    void SayOwnModule() {
        const HWND list = GetDlgItem(FActivePage, kPageContentId);
        const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
        // The name is compared exactly, so a program built under another name prints no line here.
        // Frame uses the same name for its module.
        for (int row = 0; row < count; ++row)
            if (Cell(list, row, 1) == u"detailed-dialog-probe.exe")
                Say("module\thandle=" + U8(Cell(list, row, 0)) + "\tname=" + U8(Cell(list, row, 1)) +
                    "\tpath=" + U8(Cell(list, row, 6)));
    }

    void SayOwnProcess() {
        const HWND list = GetDlgItem(FActivePage, kPageContentId);
        // The id is compared as decimal text, the form this expects in column 0.
        const std::wstring id = std::to_wstring(GetCurrentProcessId());
        const std::u16string self = FromWide(std::wstring_view(id));
        const int count = static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));
        for (int row = 0; row < count; ++row)
            if (Cell(list, row, 0) == self)
                Say("process\tid=" + U8(self) + "\tname=" + U8(Cell(list, row, 1)) +
                    "\tpath=" + U8(Cell(list, row, 7)));
    }

    // A name not listed here, such as "wait" or an empty one, does nothing but still uses up its
    // tick, which makes it a pause of 300 ms.
    void Step(std::u16string_view step) {
        if (step == u"texts") {
            SayTexts();
        } else if (step == u"stack") {
            ShowPage(-pgCallStack);
            // TCM_SETCURSEL sends no selection notification, so it only moves the highlight; the
            // page itself has to be shown by the call before it.
            SendMessageW(GetDlgItem(FDialog, kDetailedTabControlId), TCM_SETCURSEL,
                         static_cast<WPARAM>(PageSet().TabOfPage(pgCallStack)), 0);
            // Has to follow ShowPage, because the rows are read from the active page.
            SayRows();
        } else if (step == u"modules") {
            ShowPage(-pgModules);
            SayOwnModule();
        } else if (step == u"processes") {
            ShowPage(-pgProcesses);
            SayOwnProcess();
        } else if (step == u"maximise") {
            ShowWindow(FDialog, SW_MAXIMIZE);
        } else if (step == u"back") {
            // Posted and not sent, here and in the steps below, so the timer message is finished
            // before the dialog acts on the button or closes.
            PostMessageW(FDialog, WM_COMMAND, 104, 0);
        } else if (step == u"ok") {
            PostMessageW(FDialog, WM_COMMAND, idELOK, 0);
        } else if (step == u"close") {
            PostMessageW(FDialog, WM_CLOSE, 0, 0);
        }
    }
};

// Takes the place of the library's message boxes through MessageBoxHook: it prints the box and
// answers OK at once, so a run with nobody at the screen does not stop at one.
int RecordMessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags, HWND) {
    Say("messagebox\tcaption=" + U8(caption) + "\ttext=" + U8(text) + "\tflags=" + Hex32(flags));
    return IDOK;
}

// Builds a frame with its debug information already filled in, so what the dialog shows does not
// depend on this program's own. The address serves as both return address and location; the stack
// address is the same for all frames and tells none apart.
TEmberDebugInfo Frame(std::uint32_t thread, std::uintptr_t address, const char16_t* unit, const char16_t* cls,
                      const char16_t* proc, std::int32_t line, std::int32_t offset) {
    TEmberDebugInfo e;
    e.Methods = 0x20;
    e.StackAddr = 0x10000;
    e.ReturnAddr = address;
    e.Location.Address = address;
    e.Location.Module = reinterpret_cast<std::uintptr_t>(GetModuleHandleW(nullptr));
    e.Location.ModuleName = u"detailed-dialog-probe.exe";
    e.Location.ModuleType = mtProgram;
    e.Location.UnitName = unit;
    e.Location.ClassName = cls;
    e.Location.ProcedureName = proc;
    e.Location.LineNumber = line;
    e.Location.ProcOffsetLine = offset;
    e.Location.DebugDetail = ddSourceCode;
    e.ThreadID = thread;
    e.RunningThread = true;
    return e;
}

}  // namespace

// The exit code is 2 for an unknown option only. A dialog that raised and a class that was not
// found both end with 0, so the driver has to read the output.
int wmain(int argc, wchar_t** argv) {
    BuildMessageTable();
    InstallWin32OptionsEnvironment();
    ECoreStart();
    EEventsStart();
    EConfigStart();  // the registry key of the library
    ELogBuilderStart();  // the report sections read this process
    EExceptionStart();   // the exception lists this process's modules and the system's processes
    MessageBoxHook.store(&RecordMessageBox);
    TEnvironment environment;
    environment.Open();
    gEnvironment = &environment;

    TExceptionData data;
    data.ExceptionType = u"EAccessViolation";
    data.ExceptionMessage = u"Access violation at address 0040A1B2.";
    std::vector<std::pair<std::u16string, std::u16string>> options, named;
    std::deque<std::u16string> steps;
    bool registry = false;
    for (int i = 1; i < argc; ++i) {
        const std::u16string arg = FromWide(std::wstring_view(argv[i]));
        // Split at the first equals sign, so a value may contain more of them: "a=b=c" sets a to
        // "b=c". An argument without one is ignored.
        const std::size_t eq = arg.find(u'=');
        if (eq == std::u16string::npos) continue;
        const std::u16string name = arg.substr(0, eq), value = arg.substr(eq + 1);
        if (name == u"registry") {
            registry = value == u"1";
        } else if (name == u"ini") {
            // Takes effect at once, replacing the storage EConfigStart set up, so the arguments
            // must be read after that call and before the dialog is made.
            SetConfigStorage(false, value);
        } else if (name == u"then") {
            std::size_t from = 0;
            // "stack,wait" has length 10: the first round takes 0 to 5, the second 6 to 10, and
            // from becomes 11, which ends the loop. An empty value still yields one empty step.
            while (from <= value.size()) {
                const std::size_t comma = std::min(value.find(u',', from), value.size());
                steps.push_back(value.substr(from, comma - from));
                from = comma + 1;
            }
        } else if (name.starts_with(u"_")) {
            named.emplace_back(name, value);
        } else {
            // Only collected here, since the dialog whose options they change does not exist yet.
            options.emplace_back(name, value);
        }
    }

    // Two threads: the exception's with two frames in this program, and a
    // second one with one frame.
    TOwnedStackList stack = NewDefaultStackList();
    // The address of a function in this program, so the frames' addresses lie in its own module.
    const auto here = reinterpret_cast<std::uintptr_t>(&Frame);
    stack->Add(Frame(GetCurrentThreadId(), here + 0x10, u"Unit1.pas", u"TForm1", u"TForm1.Button1Click", 42, 7));
    stack->Add(Frame(GetCurrentThreadId(), here + 0x40, u"Main.pas", u"", u"Run", 17, 0));
    // A made-up thread id; it only has to differ from the current thread's so that the stack shows
    // a second thread.
    stack->Add(Frame(4242, here + 0x80, u"Worker.pas", u"TWorker", u"TWorker.Execute", 99, 3));
    // The stack is declared before info, and info before the builder and the dialog that receive
    // its raw pointer, so each outlives its users.
    TOwned<TEmberExceptionInfo> info = TEmberExceptionInfo::Create(data, false, stack.get());
    info->SetAddress(here + 0x10);  // the assembler section lists this program's code
    TCountingBuilder builder(info.get());
    if (registry) {
        // Started only for this check; the normal run makes TProbeDialog directly and does not
        // look it up.
        EDialogWinAPIEmberLogDetailedStart();
        const TDialogClass* found = FindDialogClass(u"TEmberLogDetailedDialog");
        if (found == nullptr) {
            Say("registered\tname=");
            return 0;
        }
        const std::unique_ptr<TBaseDialog> made = found->Create(info.get(), &builder);
        // Null for a dialog that is not window based, which then prints an empty appid.
        const auto* window = dynamic_cast<TWinAPIDialog*>(made.get());
        Say("registered\tname=" + U8(found->Name) + "\tthreadsafe=" + std::to_string(found->ThreadSafe() ? 1 : 0) +
            "\tmade=" + U8(made->DialogClassName()) + "\tappid=" + (window != nullptr ? U8(window->AppID()) : ""));
        return 0;
    }
    auto dialog = TBaseDialog::Create<TProbeDialog>(info.get(), &builder);
    // Must be set before ShowDialog, because the timer that consumes the steps starts while the
    // dialog initialises.
    dialog->Steps = steps;
    TEmberModuleOptions& o = dialog->GetOptions();
    for (const auto& [name, value] : options) {
        // The descriptor decides which setter an option needs, and an unknown name ends the run
        // before any window appears.
        const TOptionDescriptor* d = FindOptionProperty(name);
        if (d == nullptr) {
            Say("unknown option " + U8(name));
            return 2;
        }
        // Only "1" counts as true, so "true" sets false. Types other than boolean and string need
        // a decimal number, negative ones included.
        if (d->Type == otBoolean)
            o.SetBool(name, value == u"1");
        else if (d->Type == otString)
            o.SetString(name, value);
        else
            o.SetInt(name, std::stoi(Utf16ToUtf8(value)));
    }
    // Named values are stored as text and are not checked against the option descriptors.
    for (const auto& [name, value] : named) o.SetNamedString(name, value);

    TResponse response;
    try {
        dialog->ShowDialog(response);
    } catch (const Exception& e) {
        Say("raised\tmessage=" + U8(e.Message()));
        return 0;
    }
    // Options are read again from the dialog after it has closed, so values changed while it was
    // open show here. A negative result is printed as its 32-bit pattern, -1 as FFFFFFFF.
    Say("done\tresult=" + Hex32(static_cast<std::uint32_t>(response.SendResult)) +
        "\tdialogtype=" + U8(o.GetString(u"ExceptionDialogType")) +
        "\tterminate=" + std::to_string(o.GetNamedBool(u"_TerminateApplication") ? 1 : 0));
    return 0;
}
