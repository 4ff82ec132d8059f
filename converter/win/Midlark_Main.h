// The converter's main window TMainForm: start-up and shutdown, the TCP
// server's events, the MIDI devices and state check, the channel display,
// the log and the settings menu. Everything here runs on the window thread
// except the server events (connection threads) and the MIDI input callback.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientServer.h"
#include "ConverterSettings.h"
#include "GainTable.h"
#include "LogLines.h"
#include "RequestHandler.h"
#include "WindowQueue.h"

namespace tolvane::converter {

// Timers of the main window.
inline constexpr UINT_PTR kTimerStateCheck = 1;      // TStateCheck
inline constexpr UINT_PTR kTimerStateCheckWait = 2;  // TStateCheckWait
inline constexpr UINT_PTR kTimerInfo = 3;            // InfoTimer
inline constexpr UINT_PTR kTimerLog = 4;             // lines from other threads reach the log

// Window message of the converter's own threads: run the work queued for
// the window thread (posted to wake it, sent to wait until it has run).
inline constexpr UINT kWmRunQueued = WM_APP + 1;

class TMainForm final : public IServerEvents, public IConverterHost {
public:
    TMainForm();
    ~TMainForm() override;
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    // Creates and shows the window; its creation runs FormCreate.
    bool Create(HINSTANCE instance);
    HWND Handle() const { return hwnd_; }

    // IServerEvents (connection threads).
    void ServerConnect(const std::shared_ptr<TConnection>& c) override;
    void ServerExecute(const std::shared_ptr<TConnection>& c,
                       const std::vector<protocol::TGainPacket>& messages) override;
    void ServerDisconnect(const std::shared_ptr<TConnection>& c) override;
    void ServerException(const std::shared_ptr<TConnection>& c, const std::wstring& error) override;

    // IConverterHost.
    bool MidiOutputOpen() const override { return midiHandle.load() != nullptr; }
    bool MidiOk() const override { return midiOK; }
    TMidiConfig MidiConfig() const override;
    bool DebugMode() const override { return debugMode; }
    void SendMidiAndWait(uint32_t message) override;
    void PostMidi(uint32_t message) override;
    void SendToOthers(TClientId sender, const protocol::TGainPacket& p) override;
    void SendToAll(const protocol::TGainPacket& p) override;
    void SendToRequester(TClientId client, const std::vector<protocol::TGainPacket>& lines) override;
    void Disconnect(TClientId client) override;
    void ChannelChanged(int ch) override { UpdateChannelLabel(ch); }
    void AllChannelsChanged() override { UpdateAllLabels(); }
    void Log(const std::u16string& line) override;

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT Dispatch(UINT msg, WPARAM wp, LPARAM lp);
    static void CALLBACK MidiInCallback(HMIDIIN handle, UINT msg, DWORD_PTR instance, DWORD_PTR p1, DWORD_PTR p2);

    // Start-up and shutdown.
    void CreateComponents();
    void PaintOutOfSight();
    void FormCreate();
    void FormDestroy();
    void ReadSettings();
    void SaveSettings();
    void FillDeviceLists(int* outDevice, int* inDevice);
    static std::vector<std::wstring> GetLocalAddresses();

    // Server.
    // Effects of consecutive gains and relays that arrived together on one
    // connection: their MIDI goes to the window thread in one hand-over and
    // their echoes to each other client in one write, in the same order.
    struct TRequestBatch {
        std::vector<uint32_t> midi;
        std::vector<protocol::TGainPacket> relays;
    };
    void FlushBatch(TClientId sender, TRequestBatch& batch);
    static TRequestBatch*& CurrentBatch();
    std::vector<std::shared_ptr<TConnection>> ClientList();  // a copy, taken under cs_Client
    void SetServerPort(int32_t newPort);
    void BroadcastToClients(const protocol::TGainPacket& p);
    void NotifyClientsOffline();
    void NotifyClientsOnline();
    void ShutdownServer();
    void ShowClientCount();

    // MIDI.
    void OnMidiCommand(WPARAM code, LPARAM arg);
    bool SendMidiShort(uint32_t message);
    bool CheckMidiResult(MMRESULT code);
    void OpenMidi(int out, int in);
    void CloseMidiIn();
    void HandleMidiIn(uint32_t message);
    void SetStateCheck(bool want);
    void TStateCheckTimer();
    void TStateCheckWaitTimer();

    // Buttons.
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void Button5Click();

    // Channel display, log, menu.
    void UpdateAllLabels();
    void UpdateChannelLabel(int ch);
    void SetLabelText(int k, const std::wstring& text);
    void gbChannelClick(int page);
    void Label1Click(int tag);
    void InfoTimerTimer();
    void Debugmode1Click();
    void cbEnableMidiInClick();
    void cbStateCheckClick();
    void N1bis31Click(int tag);
    void pmSetPopup();
    void ShowMenu(int x, int y);
    void LogLine(const std::wstring& line);
    void FlushLog();
    void SetStatus(int panel, const std::wstring& text);
    LRESULT ControlColour(HWND control, HDC dc);

    // Window updates from other threads run later on the window thread, in
    // the order they were handed over; MIDI from connection threads goes the
    // same way, so it leaves in the order the requests arrived.
    bool OnWindowThread() const { return GetCurrentThreadId() == windowThread_; }
    void RunOnWindowThread(std::function<void()> f);
    bool WakeWindowThread();
    // Queues MIDI work and waits until the window thread has run it and
    // everything queued before it.
    void SendMidiToWindow(std::function<void()> send);
    void ProcessPendingMessages();

    // ---- state of the converter ----
    std::wstring midiText;
    std::atomic<HMIDIOUT> midiHandle{nullptr};
    HMIDIIN midiInHandle = nullptr;
    std::atomic<int32_t> port{-1};
    TGainTable table;  // werte, reSave, phantom, mode, patch, bank
    std::wstring currentMidiDevice;
    std::wstring currentMidiInDevice;
    std::vector<std::shared_ptr<TConnection>> clients;
    // The converter's locks are taken in one order: a thread that holds one
    // of these takes only those further down the list, never one above it.
    //   sendOrder_        one message to several clients at a time (Midlark_Server.cpp)
    //   cs_Client         the client list `clients`
    //   table.muWerte     the gain steps (GainTable.h), taken with a 100 ms time-out
    //   logMutex_         lines of other threads on their way to the log
    //   windowQueue_      its own lock: work handed to the window thread (WindowQueue.h)
    //   a client's queue  TConnection's lock (ClientServer.h)
    // cs_Midi is taken alone: only the MIDI calls run under it; so is the
    // server's list of connection threads. None of them is held while its
    // thread waits for a client (a send only queues, and a client that cannot
    // keep up is dropped), for the window thread, or for another thread to end.
    std::mutex sendOrder_;
    std::recursive_mutex cs_Client;
    std::timed_mutex cs_Midi;
    std::atomic<bool> midiOK{false};
    bool start_zero = false;
    bool StateCheck = false;
    bool SyncOnConnect = false;
    std::atomic<bool> useMidiIn{false};
    bool syncOnStart = false;
    bool syncFirst = false;
    std::atomic<uint8_t> rgcBase{0};
    std::atomic<bool> useSlave{false};
    std::atomic<bool> useU1{false};
    std::atomic<bool> useU2{false};
    std::atomic<bool> useU3{false};
    std::atomic<bool> debugMode{false};
    std::atomic<bool> shuttingDown_{false};  // FormDestroy has begun

    TRequestHandler handler_{table, *this};
    std::unique_ptr<TClientServer> Server;

    // ---- window ----
    HWND hwnd_ = nullptr;
    DWORD windowThread_ = 0;
    HFONT font_ = nullptr;
    HWND ComboBox1 = nullptr, cbMidiIn = nullptr, Memo1 = nullptr;
    HWND Button1 = nullptr, Button2 = nullptr, Button3 = nullptr, Button4 = nullptr, Button5 = nullptr;
    HWND gbChannel = nullptr;
    std::array<HWND, 4> gbChannelItems{};
    std::array<HWND, 16> labels_{};
    std::array<std::wstring, 16> labelTexts_;
    HWND StatusBar1 = nullptr;
    HMENU pmSet = nullptr;
    int page_ = 0;
    bool showRestored_ = false;

    TWindowQueue windowQueue_{[this] { return WakeWindowThread(); }};

    // The log: lines from other threads wait here and reach Memo1 together.
    std::mutex logMutex_;
    std::deque<std::wstring> pendingLog_;
    TLogLines logLines_;
    bool editingLog_ = false;  // Memo1 changes by the program, not by the operator
    bool logEdited_ = false;   // the operator typed into Memo1: its lines are counted again
    UINT logDelay_ = 30;       // how long lines from other threads wait (kTimerLog, Midlark_Main.cpp)
};

}  // namespace tolvane::converter
