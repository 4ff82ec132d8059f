// The dialog tests' stand-in for the system: records what the dialog asks
// and answers from its fields; the report log and written files live in
// memory, and ending the process throws TEnded (the run goes no further).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "EDialog.h"
#include "EDialogSend.h"
#include "EException.h"
#include "ELogManager.h"
#include "Exception.h"

namespace tolvane::errorreport {

// Records what the dialog asks of the system and answers from its fields.
class TRecordingDialogSystem final : public IDialogSystem {
public:
    // SetCurrentDirectory does not change this field; a change of folder shows only in SetDirs and
    // Calls.
    std::u16string CurrentDir = u"C:\\Work\\";
    std::uintptr_t Foreground = 0x1010;
    // A window counts as visible only when listed here. The list starts empty, so even Foreground
    // is not visible until a test adds it.
    std::vector<std::uintptr_t> VisibleWindows;
    std::u16string Temp = u"C:\\Users\\tester\\AppData\\Local\\Temp\\";
    bool GUIDAvailable = true;
    // Handed out again on each NewGUID call, so names built from it can be predicted, but two
    // calls never differ.
    TGUID GUID = TEmberExceptionInfo::kDebugIdentGUID;
    // Stands still until a test changes it, so no time passes between two calls of Now.
    double LocalTime = 0;
    std::uint32_t Pid = 4242;
    std::uintptr_t Module = 0x400000;
    std::int32_t Dpi = 96;
    bool DpiFails = false;
    bool Vista = true;
    std::u16string Description;
    std::u16string Version = u"1.2.3.4";
    std::u16string StoredEMail;
    bool ShellFails = false;
    // The one report log, whatever file name is asked for. Opening copies these entries into the
    // caller's log, and SaveLogFile replaces them with what that log then holds.
    std::vector<std::u16string> LogEntries;

    // Only SetCurrentDirectory and DeleteTree write here, each with its folder, so a test can
    // check which of the two came first.
    std::vector<std::u16string> Calls;  // in order
    std::vector<std::u16string> SetDirs;
    std::vector<std::uintptr_t> SetForegrounds;
    std::vector<std::u16string> DeletedTrees;
    std::vector<std::u16string> SavedEMails;
    struct TBox {
        std::u16string Text, Caption;
        std::uint32_t Flags;
        std::uintptr_t Owner;
    };
    std::vector<TBox> Boxes;
    std::vector<std::u16string> Opened;
    std::vector<std::u16string> Clipboard;
    int Beeps = 0;
    int Pumps = 0;
    struct TShot {
        std::uint8_t Mode;
        std::uintptr_t Window;
        std::int32_t X, Y;
        std::uintptr_t Cursor;
    };
    std::vector<TShot> Shots;
    std::vector<std::uintptr_t> FreedShots;
    std::uintptr_t NextShot = 0x5000;
    // Back at 0 once each enter has had its leave; above 0 means the lock is held, and below 0
    // means it was left too often.
    int LockDepth = 0;
    // Counts opens made while the lock was held. Writable opens count too, since they go through
    // OpenLogFileReadOnly.
    int LockedLogReads = 0;

    std::u16string CurrentDirectory() override { return CurrentDir; }
    void SetCurrentDirectory(std::u16string_view folder) override {
        SetDirs.emplace_back(folder);
        Calls.push_back(u"SetCurrentDirectory " + std::u16string(folder));
    }
    std::uintptr_t ForegroundWindow() override { return Foreground; }
    void SetForegroundWindow(std::uintptr_t window) override { SetForegrounds.push_back(window); }
    bool IsVisibleWindow(std::uintptr_t window) override {
        for (const std::uintptr_t w : VisibleWindows)
            if (w == window) return true;
        return false;
    }
    std::u16string TempFolder() override { return Temp; }
    bool NewGUID(TGUID& guid) override {
        // When no GUID is to be had, the caller's variable stays untouched and only the answer
        // false tells of it.
        if (GUIDAvailable) guid = GUID;
        return GUIDAvailable;
    }
    double Now() override { return LocalTime; }
    std::uint32_t ProcessId() override { return Pid; }
    std::uintptr_t ModuleHandle() override { return Module; }
    void DeleteTree(std::u16string_view folder) override {
        DeletedTrees.emplace_back(folder);
        Calls.push_back(u"DeleteTree " + std::u16string(folder));
    }
    std::int32_t ScreenPixelsPerInchX() override {
        // Lets a test see how the dialog copes when the screen cannot be asked; Dpi is then not
        // used.
        if (DpiFails) throw EOSError(u"Invalid window handle.", 1400);
        return Dpi;
    }
    bool WindowsVistaOrLater() override { return Vista; }
    std::u16string MainModuleDescription() override { return Description; }
    std::u16string MainModuleVersion() override { return Version; }
    std::u16string LoadUserEMail() override { return StoredEMail; }
    void SaveUserEMail(std::u16string_view value) override {
        SavedEMails.emplace_back(value);
        // Kept as well as recorded, so a later LoadUserEMail returns the saved address as a new
        // dialog would find it.
        StoredEMail = value;
    }
    std::u16string DefaultVariable(std::u16string_view name) override {
        // Only AppName has a value; any other name gives an empty text, not an error.
        return name == u"AppName" ? u"Midlark" : u"";
    }
    std::int32_t MessageBox(std::u16string_view text, std::u16string_view caption, std::uint32_t flags,
                            std::uintptr_t owner) override {
        Boxes.push_back({std::u16string(text), std::u16string(caption), flags, owner});
        return 1;
    }
    void ShellOpen(std::u16string_view address) override {
        // Thrown before the address is noted, so Opened lists only the addresses that were opened
        // successfully.
        if (ShellFails) throw EOSError(u"No application is associated with the specified file.", 1155);
        Opened.emplace_back(address);
    }
    void CopyToClipboard(std::u16string_view text) override { Clipboard.emplace_back(text); }
    void ErrorBeep() override { ++Beeps; }
    void ProcessMessages() override { ++Pumps; }
    std::uintptr_t TakeScreenshot(std::uint8_t mode, std::uintptr_t window, std::int32_t x, std::int32_t y,
                                  std::uintptr_t cursor) override {
        Shots.push_back({mode, window, x, y, cursor});
        // Returns the number before counting on: 0x5000 first, then 0x5001. FreedShots can be
        // matched against these numbers.
        return NextShot++;
    }
    void FreeScreenshot(std::uintptr_t screenshot) override { FreedShots.push_back(screenshot); }
    void EnterGlobalLock() override { ++LockDepth; }
    void LeaveGlobalLock() override { --LockDepth; }
    void OpenLogFileReadOnly(TLogFile& log, std::u16string_view) override {
        if (LockDepth > 0) ++LockedLogReads;
        // Emptied first, so a log object that is opened again does not keep its earlier entries
        // beside the stored ones.
        log.Clear();
        for (const std::u16string& entry : LogEntries) log.Append(entry, -1);
        // Set only after the entries are in; OpenLogFileWritable lifts it again.
        log.SetReadOnly(true);
    }

    // ---- the report run ----
    std::map<std::u16string, std::string> Files;  // written files by name
    // Holds each attempt, also for names that were not in Files.
    std::vector<std::u16string> DeletedFiles;
    // Holds each attempt as a from and to pair, also those that RelocateFile then refuses.
    std::vector<std::pair<std::u16string, std::u16string>> Moves;
    std::u16string Documents = u"C:\\Users\\tester\\Documents\\";
    std::map<std::u16string, double> Dates;  // texts that read as dates
    std::vector<std::u16string> MiniDumps;
    bool MiniDumpWorks = true;
    bool ScreenshotSaveFails = false;
    int LogSaves = 0;
    // Counts saves made with LockDepth at 0. It stays 0 as long as the run holds the global lock
    // around each save.
    int UnlockedLogWrites = 0;
    std::vector<std::u16string> Restarts;  // folders
    std::vector<std::uint32_t> ExitCodes;
    std::vector<std::u16string> SendDialogs;
    bool InsideIDE = false;
    int LeakStops = 0;

    void OpenLogFileWritable(TLogFile& log, std::u16string_view fileName) override {
        // Shares the filling with the read-only open, including its count of locked reads, and
        // then only turns the flag back.
        OpenLogFileReadOnly(log, fileName);
        log.SetReadOnly(false);
    }
    void SaveLogFile(const TLogFile& log) override {
        if (LockDepth == 0) ++UnlockedLogWrites;
        ++LogSaves;
        // The stored log is replaced, not added to. With A and B stored, a log opened, given C and
        // saved leaves A, B and C; an entry the caller removed is gone here too.
        LogEntries.clear();
        for (std::int32_t i = 0; i < log.Count(); ++i) LogEntries.push_back(log.Entry(i));
    }
    bool FileExists(std::u16string_view fileName) override { return Files.contains(std::u16string(fileName)); }
    bool RemoveFile(std::u16string_view fileName) override {
        DeletedFiles.emplace_back(fileName);
        // The map's erase returns how many entries went, 0 or 1, so removing a missing file
        // answers false.
        return Files.erase(std::u16string(fileName)) != 0;
    }
    // Files are kept by their full name, so no folder has to exist before a write.
    void ForceDirectories(std::u16string_view) override {}
    void WriteFile(std::u16string_view fileName, std::string_view bytes) override {
        // Replaces the bytes of a file that already has this name.
        Files[std::u16string(fileName)] = std::string(bytes);
    }
    // Moves a written file; a missing one, or a target that exists, fails.
    bool RelocateFile(std::u16string_view from, std::u16string_view to) override {
        Moves.emplace_back(from, to);
        const auto source = Files.find(std::u16string(from));
        // Names are compared letter for letter, case included. Moving a file onto its own name
        // fails as well, because the target then exists.
        if (source == Files.end() || Files.contains(std::u16string(to))) return false;
        // The bytes are taken out before the erase, which makes the source iterator invalid.
        std::string bytes = std::move(source->second);
        Files.erase(source);
        Files[std::u16string(to)] = std::move(bytes);
        return true;
    }
    std::u16string DocumentsFolder() override { return Documents; }
    bool ParseDateTime(std::u16string_view text, double& value) override {
        const auto found = Dates.find(std::u16string(text));
        // A text not listed in Dates is no date, and the caller's value stays as it was.
        if (found == Dates.end()) return false;
        value = found->second;
        return true;
    }
    void SaveScreenshot(std::uintptr_t, std::u16string_view fileName) override {
        // Thrown before anything is stored, so a failed save leaves no entry in Files, unlike a
        // failed minidump.
        if (ScreenshotSaveFails) throw EOSError(u"Not enough storage is available to process this command.", 8);
        Files[std::u16string(fileName)] = "PNG";
    }
    // A failing minidump leaves what it wrote before it failed: the run must
    // not let that travel.
    bool WriteMiniDump(std::u16string_view fileName, std::uint32_t, const TEmberExceptionInfo&,
                       std::u16string& failure) override {
        MiniDumps.emplace_back(fileName);
        Files[std::u16string(fileName)] = MiniDumpWorks ? "MDMP" : "MD";
        // Filled in only on failure; after a success the caller's text is unchanged.
        if (!MiniDumpWorks) failure = u"no debug-help library";
        return MiniDumpWorks;
    }
    std::unique_ptr<TBaseSendDialog> CreateSendDialog(std::uintptr_t owner, TEmberModuleOptions* options,
                                                      bool showWindow) override {
        // Notes which kind was asked for, since the dialog returned is the silent one in both
        // cases.
        SendDialogs.push_back(showWindow ? u"window" : u"silent");
        return std::make_unique<TSendDialogSilent>(owner, options, nullptr);
    }
    std::u16string OSBuild() override { return u"19045"; }
    std::u16string OSType() override { return u"Microsoft Windows 10 (64 bit)"; }
    std::u16string PlatformName() override { return u"Windows x86-64"; }
    bool RunsInsideIDE() override { return InsideIDE; }
    void StopLeakTracking() override { ++LeakStops; }
    void StartNewInstance(std::u16string_view folder) override { Restarts.emplace_back(folder); }
    // "restart FOLDER" or "end", one per note.
    std::vector<std::u16string> NotedEnds;
    void NoteReportEnd(bool restart, std::u16string_view folder) noexcept override {
        NotedEnds.push_back(restart ? u"restart " + std::u16string(folder) : u"end");
    }
    // The process would end here: the run does not go on.
    struct TEnded {};
    void TerminateProcess(std::uint32_t exitCode) override {
        // Noted before the throw, so the code can still be read once the test has caught TEnded.
        ExitCodes.push_back(exitCode);
        // TEnded derives from no exception class, so a handler for Exception or std::exception
        // lets it pass up to the test; only a handler for TEnded itself or a catch-all stops it.
        throw TEnded{};
    }
};

}  // namespace tolvane::errorreport
