/*
 * Keeps the settings block, the gain window and the converter in step over one connection. Work
 * enters two ways: HandleRequest runs coded requests, posted through the link or called directly,
 * and OnReceived cuts the byte stream into packets that ClientDaten applies to the block and shows
 * in the window. Settings are read and written under state_.Lock, which has to be recursive
 * because a dump holds it while the senders it calls take it again. ConnectionState moves with
 * connecting, disconnecting and the socket notifications, and gates many of the sends. Without a
 * link, nothing is queued or sent.
 */
#include "Tolvane.h"

#include <mutex>

namespace tolvane::plugin {

using namespace protocol;

TCodePage Latin1CodePage() {
    TCodePage cp;
    cp.Narrow = [](const std::u16string& s) {
        std::string out;
        out.reserve(s.size());
        for (char16_t c : s) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
        return out;
    };
    cp.Widen = [](const std::string& s) {
        std::u16string out;
        out.reserve(s.size());
        // The step through unsigned char prevents sign extension where char is signed: byte E9 has
        // to become U+00E9, not U+FFE9.
        for (char c : s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
        return out;
    };
    return cp;
}

namespace {

uint8_t Byte(int v) { return static_cast<uint8_t>(v & 0xFF); }

// The sub-command of a channel's gain, or 0 for a channel without a unit
// (the converter acts only on S-16 and RGC gains, so nothing is sent then).
uint8_t GainSubCommand(int32_t unitType) {
    if (unitType == omS16) return scGainS16;
    if (unitType == omRGC) return scGainRGC;
    return 0;
}

}  // namespace

TTolvane::TTolvane(TPluginState& state, const TLinkFactory& makeLink, TCodePage codePage,
                   TClientHooks hooks)
    : state_(state), codePage_(std::move(codePage)), hooks_(std::move(hooks)) {
    // While this flag is set, the next LoadBlock takes the recall-safe flags from the loaded block
    // instead of keeping the running ones.
    state_.FirstLoad = true;
    state_.EffectiveChannelCount = kMinChannelCount;
    // The factory gets this object before the constructor has finished, but every member is
    // already initialised by then. An empty factory leaves link_ null, which the senders tolerate.
    if (makeLink) link_ = makeLink(*this);
    PushBlockToWindow();
}

TTolvane::~TTolvane() {
    // The notice needs the link, so it goes out before the link is freed. Resetting the link here
    // also ends it while the other members still exist.
    SendDisconnect();
    link_.reset();
}

bool TTolvane::Send(const TGainPacket& p) { return link_ && link_->Send(p); }

void TTolvane::ConnectClient() {
    connectPending_ = true;
    state_.ConnectionState = csNotConnected;
    // A partial packet from an earlier connection would shift every 4-byte boundary of the new
    // stream, so it is dropped.
    rxCount_ = 0;
    try {
        std::string address;
        uint16_t port;
        {
            // Address and port are copied so that the lock is free again before Connect, which can
            // block for up to two seconds.
            std::lock_guard lock(state_.Lock);
            address = ServerAddressOf(state_.Settings);
            port = PortOf(state_.Settings);
        }
        if (link_ && link_->Connect(address, port)) state_.ConnectionState = csConnected;
    } catch (...) {
        state_.ConnectionState = csNotConnected;
    }
    // Runs after success, refusal and exception alike, so the status panels show the outcome in
    // each case.
    SockInfo();
}

// Does nothing without a socket, so it can be called repeatedly. The notice goes straight to the
// link and therefore does not depend on ConnectionState, which has already been changed by then.
void TTolvane::SendDisconnect() {
    if (!link_ || !link_->HasSocket()) return;
    state_.ConnectionState = csNotConnected;
    link_->Send(MakeDisconnect());
    link_->ShutdownAndClose();
    rxCount_ = 0;
}

void TTolvane::ReConnectclient() {
    SendDisconnect();
    ConnectClient();
}

// Panel 0 shows the connection and panel 1 the MIDI state. Callers change ConnectionState or
// MidiOk first, because the text is taken from the state at the time of the call.
void TTolvane::SockInfo() {
    IGainWindow* w = Window();
    if (!w) return;
    w->SetStatusText(0, Connected() ? kStatusConnected : kStatusNoServer);
    if (state_.MidiOk) {
        w->MidiOk();
        w->SetStatusText(1, kStatusMidiOk);
    } else {
        w->MidiError();
        w->SetStatusText(1, kStatusMidiFailure);
    }
}

void TTolvane::PostRequest(uint32_t code, intptr_t param) {
    if (!link_) return;
    if (code != grDump) {
        // A different request now follows the queued dump, so a later dump request must not be
        // merged into it. With dump 1, label, dump 2 in the queue, dump 1 is skipped as outdated,
        // the label is sent, and dump 2 runs.
        if (link_->PostRequest(code, param)) dumpQueuedLast_ = false;
        return;
    }
    // Nothing was queued after the last dump request: that dump answers this one too.
    if (dumpQueuedLast_) return;
    // Serial 0 is left out on wrap-around because HandleRequest takes a zero parameter as a dump
    // that runs unconditionally.
    const uint32_t serial = dumpSerial_ == UINT32_MAX ? 1 : dumpSerial_ + 1;
    if (!link_->PostRequest(grDump, static_cast<intptr_t>(serial))) return;
    // The serial advances only once the post has succeeded. Otherwise the dump still waiting in
    // the queue would look outdated and be skipped with nothing to replace it.
    dumpSerial_ = serial;
    dumpQueuedLast_ = true;
}

// Requests arrive here from the client window's queue and also directly from DumpToServer. Codes 1
// to 72 are themselves the channel number, with the step in the low seven bits of the parameter.
void TTolvane::HandleRequest(uint32_t code, intptr_t param) {
    if (code >= 1 && code <= static_cast<uint32_t>(kChannels)) {
        GainRequest(static_cast<int>(code), static_cast<uint8_t>(param & 0x7F));
        return;
    }
    // Two-value requests pack the channel in the high word and the state in the low word:
    // 0x00050001 means channel 5, state 1. Single-value requests use the whole parameter.
    const int hi = static_cast<int>((param >> 16) & 0xFFFF);
    const int lo = static_cast<int>(param & 0xFFFF);
    const int value = static_cast<int>(param);
    switch (code) {
    case grDump:
        if (param != 0) {
            // An earlier dump request: the later one still queued answers it.
            if (static_cast<uint32_t>(param) != dumpSerial_) break;
            // Cleared before the dump starts, so a dump request arriving from now on is queued
            // afresh rather than merged into one already under way.
            dumpQueuedLast_ = false;
        }
        DumpToServer(false);
        break;
    case grReconnect: ReConnectclient(); break;
    case grStereoLink: Set_Link(hi, lo); break;
    case grLabel: Set_Label(value); break;
    case grRecallSafe: Set_lock(hi, lo); break;
    case grPhantom: send_phantom(value); break;
    case grCloseWindow:
        if (hooks_.CloseGainWindow) hooks_.CloseGainWindow();
        break;
    case grPreset: SendPreset(value); break;
    case grBlockAssign:
    case grBlockAssignQuiet:
        if (value >= 1 && value <= kBlocks) {
            int assignment;
            {
                std::lock_guard lock(state_.Lock);
                // An unusable stored assignment is returned as -1, which fill_block rejects,
                // leaving the channels as they were.
                assignment = BlockAssignOf(state_.Settings, value);
            }
            // Converts a block number to its first channel: block 3 gives 8 * 3 - 7 = 17 and so
            // covers channels 17 to 24.
            fill_block(8 * value - 7, assignment, code == grBlockAssign);
        }
        break;
    case grPatchInfo: sendPatchInfo(value); break;
    default: break;
    }
}

// Expects ch in 1..72, which HandleRequest has checked. The step is stored even when offline, so
// the next dump can still deliver it.
void TTolvane::GainRequest(int ch, uint8_t step) {
    int32_t unitType;
    {
        std::lock_guard lock(state_.Lock);
        state_.Settings.Gains[ch - 1] = step;
        unitType = state_.Settings.UnitTypes[ch - 1].Get();
    }
    const uint8_t sub = GainSubCommand(unitType);
    if (Connected() && sub != 0) Send(TGainPacket{pkChannel, sub, Byte(ch), step});
}

// Asks for an open socket rather than the connected state. Both values are copied under the lock,
// and the packet is sent after this function has released it.
void TTolvane::sendPatchInfo(int ch) {
    if (!IsChannel(ch) || !link_ || !link_->HasSocket()) return;
    uint8_t vc;
    int32_t type;
    {
        std::lock_guard lock(state_.Lock);
        vc = state_.Settings.VirtualChannels[ch - 1];
        type = state_.Settings.UnitTypes[ch - 1].Get();
    }
    Send(MakePatchInfo(Byte(ch), vc, Byte(type)));
}

void TTolvane::send_phantom(int ch) {
    if (!IsChannel(ch) || !link_ || !link_->HasSocket()) return;
    bool on;
    {
        std::lock_guard lock(state_.Lock);
        on = state_.Settings.Phantom[ch - 1] != 0;
    }
    Send(MakePhantom(Byte(ch), on));
}

// Linking also evens out recall safe: if just one of the two channels has it, the other gets it
// too. The link flags in the block are not changed here; they follow when the converter's stereo
// link packet reaches ClientDaten.
void TTolvane::Set_Link(int ch, int state) {
    if (ch < 1 || ch >= kChannels) return;  // the pair ch, ch+1 must lie in 1..72
    if (Connected()) Send(TGainPacket{pkStereoLink, Byte(ch), Byte(ch + 1), Byte(state)});
    if (state == 0) return;
    const bool a = state_.LiveRecallSafe[ch - 1];
    const bool b = state_.LiveRecallSafe[ch];
    if (a == b) return;
    // Picks the channel that lacks the flag: with ch 5 and only channel 5 safe, a is true and
    // channel 6 is switched on.
    const int member = a ? ch + 1 : ch;
    state_.LiveRecallSafe[member - 1] = true;
    if (IGainWindow* w = Window()) w->setLock(member, true);
    Send(MakeRecallSafe(Byte(member), true));
}

// Sets recall safe in both the running flags and the block, and carries it over to the partner of
// a linked channel so that a pair does not diverge.
void TTolvane::Set_lock(int ch, int state) {
    if (!IsChannel(ch)) return;
    const bool on = state > 0;
    int partner = 0;
    {
        std::lock_guard lock(state_.Lock);
        state_.LiveRecallSafe[ch - 1] = on;
        state_.Settings.RecallSafe[ch - 1] = on ? 1 : 0;
        if (state_.Settings.Links[ch - 1] != 0) {
            // Pairs are an odd channel and the next even one, so 7 gives 8 and 8 gives 7. As 72 is
            // even, the partner stays within range.
            partner = (ch % 2 == 1) ? ch + 1 : ch - 1;
            state_.LiveRecallSafe[partner - 1] = on;
            state_.Settings.RecallSafe[partner - 1] = on ? 1 : 0;
        }
    }
    // Only the partner is reported to the window; the requested channel is not pushed back to it
    // here.
    if (partner != 0)
        if (IGainWindow* w = Window()) w->setLock(partner, on);
    if (Connected()) {
        Send(TGainPacket{pkChannel, scRecallSafe, Byte(ch), Byte(state)});
        if (partner != 0) Send(TGainPacket{pkChannel, scRecallSafe, Byte(partner), Byte(state)});
    }
}

void TTolvane::Set_Label(int ch) {
    if (!IsChannel(ch)) return;
    std::string label;
    {
        std::lock_guard lock(state_.Lock);
        label = LabelOf(state_.Settings, ch);
    }
    for (const TGainPacket& p : MakeLabelMessages(Byte(ch), label)) Send(p);
}

void TTolvane::SendPreset(int preset) {
    if (preset < 1 || preset > kPresets || !Connected()) return;
    std::string name;
    int32_t step;
    {
        std::lock_guard lock(state_.Lock);
        name = PresetNameOf(state_.Settings, preset);
        step = PresetStepOf(state_.Settings, preset);
    }
    // The name goes out as the low bytes of its UTF-16 characters.
    std::string low;
    // Widening comes first because the stored name is in the system code page. A character such as
    // U+0160 is then sent as byte 60.
    for (char16_t c : codePage_.Widen(name)) low.push_back(static_cast<char>(c & 0xFF));
    for (const TGainPacket& p : MakePresetMessages(Byte(preset), Byte(step), low)) Send(p);
}

// Sets eight consecutive channels from one assignment: 0..3 select S-16 units, 4..7 RGC units, and
// the remainder by 4 picks the group of eight virtual channels. Assignment 5 with first 1 gives
// RGC and virtual channels 9 to 16.
void TTolvane::fill_block(int first, int assignment, bool send) {
    if (assignment < 0 || assignment > 7) return;
    // The last of the eight channels must exist too, so 65 is the highest start accepted.
    if (first < 1 || first + 7 > kChannels) return;
    {
        std::lock_guard lock(state_.Lock);
        for (int i = 0; i < 8; ++i) {
            const int ch = first + i;
            state_.Settings.UnitTypes[ch - 1].Set(assignment < 4 ? omS16 : omRGC);
            state_.Settings.VirtualChannels[ch - 1] = static_cast<uint8_t>(8 * (assignment % 4) + 1 + i);
        }
    }
    if (send)
        for (int i = 0; i < 8; ++i) PostRequest(grPatchInfo, first + i);
}

// Brings converter and window up to the block's state: patch info first, then gains, then phantom,
// each for channels 1 to count. With force set it reconnects even when already connected.
void TTolvane::DumpToServer(bool force) {
    int count;
    {
        std::lock_guard lock(state_.Lock);
        count = ClampChannelCount(state_.Settings.ChannelCount.Get());
        state_.EffectiveChannelCount = count;
    }
    if (force || !Connected()) ReConnectclient();

    if (Connected()) {
        // Held over the whole send so that the packets describe one consistent block.
        // HandleRequest locks again on this thread, which a non-recursive mutex would not allow.
        std::lock_guard lock(state_.Lock);
        for (int ch = 1; ch <= count; ++ch) HandleRequest(grPatchInfo, ch);
        for (int ch = 1; ch <= count; ++ch) {
            const uint8_t sub = GainSubCommand(state_.Settings.UnitTypes[ch - 1].Get());
            if (sub != 0 && Connected())
                Send(TGainPacket{pkChannel, sub, Byte(ch), state_.Settings.Gains[ch - 1]});
        }
        for (int ch = 1; ch <= count; ++ch) HandleRequest(grPhantom, ch);
    }

    bool visible;
    {
        std::lock_guard lock(state_.Lock);
        visible = state_.Settings.WindowVisible != 0;
        if (IGainWindow* w = Window()) {
            if (state_.Settings.PlaceWindow != 0)
                w->PlaceTopmost(state_.Settings.WindowRect.Left.Get(), state_.Settings.WindowRect.Top.Get());
            TGains gains;
            for (int i = 0; i < kChannels; ++i) gains[i] = state_.Settings.Gains[i];
            // Passing false keeps the window from sending these values back out.
            w->setValues(gains, state_.LiveRecallSafe, false);
            w->showLinks();
            for (int ch = 1; ch <= count; ++ch) w->setphantom(ch);
        }
    }
    // The show hook runs after the lock is released, on the copy of the visibility flag taken
    // above, and only if no visible window exists.
    if (visible && (!Window() || !Window()->IsVisible()) && hooks_.ShowGainWindow) hooks_.ShowGainWindow();
}

void TTolvane::PushBlockToWindow() {
    std::lock_guard lock(state_.Lock);
    IGainWindow* w = Window();
    if (!w) return;
    TGains gains;
    for (int i = 0; i < kChannels; ++i) gains[i] = state_.Settings.Gains[i];
    w->setValues(gains, state_.LiveRecallSafe, false);
}

// Only the first write notification after ConnectClient counts; later ones change nothing until
// the next connect sets the flag again.
void TTolvane::OnWriteReady() {
    if (!connectPending_) return;
    connectPending_ = false;
    state_.ConnectionState = csConnected;
}

// The peer has gone, so the socket is closed without a disconnect notice. The MIDI state is
// learned from the converter's packets and is reset with the connection. A repeated notification
// finds no socket and returns.
void TTolvane::OnConnectionLost() {
    if (!link_ || !link_->HasSocket()) return;
    link_->Close();
    rxCount_ = 0;
    state_.ConnectionState = csNotConnected;
    state_.MidiOk = false;
    SockInfo();
}

// Packets may be split or joined in any way: six bytes yield one packet and leave two in rx_, and
// the next two bytes complete the second.
void TTolvane::OnReceived(const uint8_t* data, std::size_t size) {
    // Remembered so that the loop stops only if a socket disappears during this call, not when the
    // data came in without one.
    const bool hadSocket = link_ && link_->HasSocket();
    for (std::size_t i = 0; i < size; ++i) {
        rx_[rxCount_++] = data[i];
        if (rxCount_ < sizeof rx_) continue;
        // Reset before dispatch, because handling the packet may close the connection and clear
        // the buffer itself.
        rxCount_ = 0;
        ClientDaten(TGainPacket{rx_[0], rx_[1], rx_[2], rx_[3]});
        // A packet that closed the connection ends this read.
        if (hadSocket && !(link_ && link_->HasSocket())) {
            rxCount_ = 0;
            return;
        }
    }
}

// Channel, block and preset numbers come from the network, so they are checked before they index
// anything. Most cases update the block under the lock, release it, and then refresh the window.
void TTolvane::ClientDaten(const TGainPacket& p) {
    IGainWindow* w = Window();
    switch (ClassifyAtPlugin(p)) {
    case TGainMessage::gmGainEcho:
        // The converter echoes a refused step unchanged; one above the top
        // step never reached a unit.
        if (!IsChannel(p.B2) || p.B3 > kTopStep) return;
        {
            std::lock_guard lock(state_.Lock);
            state_.Settings.Gains[p.B2 - 1] = p.B3;
        }
        if (w) w->setValue(p.B2, p.B3, false);
        break;
    case TGainMessage::gmStereoLink:
        if (!IsChannel(p.B1) || !IsChannel(p.B2)) return;
        {
            std::lock_guard lock(state_.Lock);
            state_.Settings.Links[p.B1 - 1] = p.B3 > 0 ? 1 : 0;
            state_.Settings.Links[p.B2 - 1] = p.B3 > 0 ? 1 : 0;
        }
        if (w) w->showLinks();
        break;
    case TGainMessage::gmLabelChar: {
        if (!IsChannel(p.B1)) return;
        std::u16string text;
        for (char c : labelBuffer_.Feed(p.B2, p.B3))
            text.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
        {
            std::lock_guard lock(state_.Lock);
            // The characters were widened byte by byte and are now converted to the system code
            // page. Set keeps at most eight bytes of the result.
            state_.Settings.Labels[p.B1 - 1].Set(codePage_.Narrow(text));
        }
        if (w) w->refreshLabel(p.B1);
        break;
    }
    case TGainMessage::gmBlockAssignEcho:
        if (p.B1 < 1 || p.B1 > kBlocks) return;
        {
            std::lock_guard lock(state_.Lock);
            state_.Settings.BlockAssign[p.B1 - 1].Set(p.B2);
        }
        // The quiet request applies the assignment to the eight channels without queuing patch
        // info, so an echo is not answered with more packets. A value above 7 is stored, but reads
        // back as -1 and changes no channel.
        PostRequest(grBlockAssignQuiet, p.B1);
        break;
    case TGainMessage::gmPatchInfoEcho:
        if (!IsChannel(p.B1)) return;
        {
            std::lock_guard lock(state_.Lock);
            state_.Settings.VirtualChannels[p.B1 - 1] = p.B2;
            state_.Settings.UnitTypes[p.B1 - 1].Set(p.B3);
        }
        if (w) w->showValue(p.B1, false);
        break;
    case TGainMessage::gmPresetValue:
        if (p.B1 < 1 || p.B1 > kPresets) return;
        {
            std::lock_guard lock(state_.Lock);
            state_.Settings.Presets[p.B1 - 1].Step.Set(p.B2);
        }
        break;
    case TGainMessage::gmPresetLabelChar: {
        std::string name;
        // Feed stands first so that the builder sees every name character, even one whose preset
        // number is then rejected.
        if (presetBuffer_.Feed(p.B2, p.B3, &name) && p.B1 >= 1 && p.B1 <= kPresets) {
            std::lock_guard lock(state_.Lock);
            state_.Settings.Presets[p.B1 - 1].Name.Set(name);
        }
        break;
    }
    case TGainMessage::gmMidiFailure:
        state_.MidiOk = false;
        SockInfo();
        break;
    case TGainMessage::gmMidiOk:
        state_.MidiOk = true;
        SockInfo();
        break;
    case TGainMessage::gmShutdown:
        // Closes the socket, which OnReceived detects, dropping the remaining bytes of that read.
        SendDisconnect();
        state_.MidiOk = false;
        SockInfo();
        break;
    case TGainMessage::gmRecallSafeEcho:
        if (!IsChannel(p.B1)) return;
        // Only the running flag changes here; the block's own recall-safe byte is left alone.
        state_.LiveRecallSafe[p.B1 - 1] = p.B2 > 0;
        if (w) w->setLock(p.B1, p.B2 > 0);
        break;
    case TGainMessage::gmPhantomEcho:
        if (!IsChannel(p.B1)) return;
        {
            std::lock_guard lock(state_.Lock);
            state_.Settings.Phantom[p.B1 - 1] = p.B2 > 0 ? 1 : 0;
        }
        if (w) w->setphantom(p.B1);
        break;
    // Posted rather than run here, so a dump, which may reconnect, does not start in the middle of
    // a read. PostRequest replaces the 0 with its own serial.
    case TGainMessage::gmDumpRequest: PostRequest(grDump, 0); break;
    default: break;
    }
}

}  // namespace tolvane::plugin
