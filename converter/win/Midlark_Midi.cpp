// TMainForm: the MIDI devices, the single path by which MIDI leaves the
// program (the window thread), MIDI input and the S-16 state check.
#include "Midlark_Main.h"

#include "MidiDevice.h"
#include "MidlarkCommands.h"
#include "WideText.h"

namespace tolvane::converter {

namespace {

// Probes go out every 2500 ms and an answer has 300 ms to arrive, so the wait for one probe ends
// well before the next. With the check started at 0, a probe leaves at about 2500 and silence
// counts as offline at about 2800.
constexpr UINT kStateCheckInterval = 2500;
constexpr UINT kStateCheckWaitInterval = 300;

// The form whose MIDI input is open: the target of the input callback.
std::atomic<TMainForm*> g_midiInForm{nullptr};

}  // namespace

// Each setting is an atomic read once here, so the caller works on values that stay put even if
// the settings change meanwhile.
TMidiConfig TMainForm::MidiConfig() const {
    TMidiConfig c;
    c.rgcBase = rgcBase;
    c.useSlave = useSlave;
    c.useU1 = useU1;
    c.useU2 = useU2;
    c.useU3 = useU3;
    return c;
}

void TMainForm::SendMidiAndWait(uint32_t message) {
    // While a batch is being collected on this thread the message is only stored, in arrival
    // order, and nothing is waited for here; FlushBatch hands it over later.
    if (TRequestBatch* batch = CurrentBatch()) {
        batch->midi.push_back(message);
        return;
    }
    // The window thread sends directly, because queueing and then waiting for itself would never
    // end.
    if (OnWindowThread())
        SendMidiShort(message);
    else
        SendMidiToWindow([this, message] { SendMidiShort(message); });
}

void TMainForm::PostMidi(uint32_t message) {
    // Behind everything already queued for the window thread; from the window
    // thread itself after the message it is handling.
    windowQueue_.Push([this, message] { SendMidiShort(message); });
}

void TMainForm::OnMidiCommand(WPARAM code, LPARAM arg) {
    const auto message = static_cast<uint32_t>(arg);
    switch (code) {
    case mcMidiIn: HandleMidiIn(message); break;
    case mcSyncAllS16: handler_.SyncAllS16(); break;
    case mcSendShort: SendMidiShort(message); break;
    default: break;
    }
}

// Returns true only if the device took the message. A lock time-out or a closed output returns
// false and leaves midiOK alone; a device error also clears midiOK and tells the clients.
bool TMainForm::SendMidiShort(uint32_t message) {
    std::unique_lock<std::timed_mutex> lock(cs_Midi, kLockTimeout);
    if (!lock.owns_lock()) {
        LogLine(L"Time-Out Midi Out");
        return false;
    }
    // Read under cs_Midi, so OpenMidi cannot close this handle until the call below has returned.
    const HMIDIOUT out = midiHandle;
    if (!out) return false;  // closed for shutdown
    const MMRESULT r = midi::MidiDevices().OutShortMsg(out, message);
    // cs_Midi covers only the device call; updating the labels, logging and notifying the clients
    // take other locks and must run without it.
    lock.unlock();
    if (r == MMSYSERR_NOERROR) {
        UpdateAllLabels();
        return true;
    }
    midiOK = false;
    CheckMidiResult(r);
    return false;
}

bool TMainForm::CheckMidiResult(MMRESULT code) {
    if (code == MMSYSERR_NOERROR) return true;
    // The array has one element more than the 128 passed on, and starts empty, so the text is
    // terminated even if the lookup writes nothing.
    wchar_t text[129] = L"";
    midi::MidiDevices().OutGetErrorTextW(code, text, 128);
    text[128] = L'\0';
    LogLine(text);
    NotifyClientsOffline();
    return false;
}

void TMainForm::CloseMidiIn() {
    if (!midiInHandle) return;
    const auto& api = midi::MidiDevices();
    api.InStop(midiInHandle);
    api.InClose(midiInHandle);
    midiInHandle = nullptr;
    // No callback comes after the close.
    g_midiInForm = nullptr;
}

void TMainForm::OpenMidi(int out, int in) {
    const auto& api = midi::MidiDevices();
    midiOK = false;
    CloseMidiIn();
    // The handle is withdrawn before the lock is taken: later senders find null and give up, while
    // a sender already using the old handle holds cs_Midi, so the close waits for it.
    if (const HMIDIOUT old = midiHandle.exchange(nullptr)) {
        std::lock_guard<std::timed_mutex> lock(cs_Midi);
        api.OutClose(old);
    }

    std::wstring text;
    // With two devices only 0 and 1 pass. The -1 that Button1Click passes for an empty list is
    // caught here too, before any cast value reaches the driver.
    if (out < 0 || static_cast<UINT>(out) >= api.OutGetNumDevs()) {
        text = L"Wrong device (out): " + std::to_wstring(out);
    } else {
        HMIDIOUT h = nullptr;
        const MMRESULT r = api.OutOpen(&h, static_cast<UINT>(out), 0, 0, CALLBACK_NULL);
        if (CheckMidiResult(r)) {
            midiHandle = h;
            NotifyClientsOnline();
            midiOK = true;
            text = L"MIDI out ok";
        } else {
            midiOK = false;
            NotifyClientsOffline();
            midiHandle = nullptr;
            text = L"Error open MIDI out";
        }
    }

    if (useMidiIn && in >= 0 && static_cast<UINT>(in) < api.InGetNumDevs()) {
        // Set before InOpen, because the MIM_OPEN callback already needs the form to log to.
        g_midiInForm = this;
        HMIDIIN h = nullptr;
        const MMRESULT r = api.InOpen(&h, static_cast<UINT>(in), reinterpret_cast<DWORD_PTR>(&MidiInCallback), 0,
                                      CALLBACK_FUNCTION);
        if (CheckMidiResult(r)) {
            midiInHandle = h;
            if (CheckMidiResult(api.InStart(h))) {
                text += L", MIDI IN ok";
            } else {
                api.InClose(h);
                midiInHandle = nullptr;
                text += L", Error starting MIDI-IN";
                StateCheck = false;
                useMidiIn = false;
            }
        } else {
            useMidiIn = false;
            StateCheck = false;
            midiInHandle = nullptr;
            text += L", Invalid MIDI-IN ID: " + std::to_wstring(in);
        }
    }
    midiText = text;
    SetStatus(1, midiText);
    // Applies the flag as the branches above left it: the timer restarts if input and output are
    // both open, otherwise it stops.
    SetStateCheck(StateCheck);
}

void TMainForm::Button1Click() {
    // Once the shutdown has taken the output away, nothing opens it again.
    if (shuttingDown_) return;
    const int outItems = static_cast<int>(SendMessageW(ComboBox1, CB_GETCOUNT, 0, 0));
    int out = -1;
    if (outItems > 0) {
        const LRESULT sel = SendMessageW(ComboBox1, CB_GETCURSEL, 0, 0);
        // The item data, not the list position, is the device number; with nothing selected,
        // device 0 is used.
        out = sel == CB_ERR ? 0 : static_cast<int>(SendMessageW(ComboBox1, CB_GETITEMDATA, sel, 0));
    }
    const int inItems = static_cast<int>(SendMessageW(cbMidiIn, CB_GETCOUNT, 0, 0));
    int in = -1;
    if (inItems == 0) {
        useMidiIn = false;
        ShowWindow(cbMidiIn, SW_HIDE);
    } else {
        const LRESULT sel = SendMessageW(cbMidiIn, CB_GETCURSEL, 0, 0);
        in = sel == CB_ERR ? 0 : static_cast<int>(SendMessageW(cbMidiIn, CB_GETITEMDATA, sel, 0));
    }
    OpenMidi(out, in);
}

void CALLBACK TMainForm::MidiInCallback(HMIDIIN, UINT msg, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
    TMainForm* form = g_midiInForm;
    switch (msg) {
    case MIM_OPEN:
        if (form) form->LogLine(L"Midi-in open");
        break;
    case MIM_CLOSE:
        if (form) form->LogLine(L"Midi-in close");
        break;
    case MIM_DATA:
        // In order with the window thread's other work; kept when a post fails.
        if (form) {
            const auto message = static_cast<uint32_t>(p1);
            // The driver's callback only queues the message; evaluating it touches timers, the
            // status bar and the clients, which belongs on the window thread.
            form->windowQueue_.Push([form, message] { form->HandleMidiIn(message); });
        }
        break;
    default:
        break;
    }
}

void TMainForm::HandleMidiIn(uint32_t message) {
    if (!handler_.HandleMidiIn(message)) return;
    // The S-16 answered the state probe.
    KillTimer(hwnd_, kTimerStateCheckWait);
    // An answer while no output is open does not make MIDI usable.
    if (!midiOK && midiHandle.load() != nullptr) {
        SetStatus(0, L"S-16 online");
        midiOK = true;
        NotifyClientsOnline();
        // Posted rather than called, so the sync starts only after this message has been dealt
        // with; OnMidiCommand runs it.
        if (SyncOnConnect) PostMessageW(hwnd_, kWmMidiCommand, mcSyncAllS16, 0);
    }
}

void TMainForm::SetStateCheck(bool want) {
    if (want) {
        SetStatus(0, L"S-16 online");
        // The check needs an open output to send the probe and an open, enabled input to hear the
        // answer. If one is missing, the request is dropped and the status set above is replaced
        // by "No Check".
        StateCheck = midiHandle.load() != nullptr && midiInHandle != nullptr && useMidiIn;
    } else {
        StateCheck = false;
    }
    if (StateCheck) {
        SetTimer(hwnd_, kTimerStateCheck, kStateCheckInterval, nullptr);
    } else {
        KillTimer(hwnd_, kTimerStateCheck);
        SetStatus(0, L"No Check");
    }
}

void TMainForm::TStateCheckTimer() {
    if (SendMidiShort(kProbeMessage)) {
        // Setting a running timer again restarts its period, so each probe gets its full 300 ms.
        // HandleMidiIn stops the timer when the answer arrives.
        SetTimer(hwnd_, kTimerStateCheckWait, kStateCheckWaitInterval, nullptr);
    } else {
        StateCheck = false;
        KillTimer(hwnd_, kTimerStateCheck);
    }
}

void TMainForm::TStateCheckWaitTimer() {
    // The timer keeps firing until an answer stops it, but midiOK is false after the first time,
    // so the clients are told only once. Probing goes on meanwhile, which lets a later answer
    // bring the S-16 back online.
    if (useMidiIn && midiOK) {
        midiOK = false;
        NotifyClientsOffline();
        SetStatus(0, L"S-16 offline");
    }
}

void TMainForm::cbEnableMidiInClick() {
    useMidiIn = !useMidiIn;
    if (!useMidiIn) {
        CloseMidiIn();
        ShowWindow(cbMidiIn, SW_HIDE);
        SetStateCheck(false);
    } else {
        // Switching input on only shows the device list; the device itself is opened by the next
        // OpenMidi.
        ShowWindow(cbMidiIn, SW_SHOW);
    }
}

void TMainForm::cbStateCheckClick() {
    StateCheck = !StateCheck;
    // SetStateCheck may turn the flag off again when a device is not open.
    SetStateCheck(StateCheck);
}

void TMainForm::Button3Click() { handler_.ResetAll(); }

}  // namespace tolvane::converter
