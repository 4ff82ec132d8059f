// TMainForm: the TCP server's events, relays and broadcasts, the port change
// and the shutdown of all connections.
//
// Lock rules (the order is written beside the locks in Midlark_Main.h):
// cs_Client guards `clients` and is held only to read or change the list,
// never while sending. sendOrder_ is held while one message goes to several
// clients, so that every client gets the broadcasts and relays in the same
// order and a new client gets its greeting before anything else. A send
// only queues for a client (TConnection) and never waits for one: a client
// that cannot keep up is dropped, so neither lock is ever held while waiting
// for a client. A connection thread never waits for the window thread while
// it holds either lock, and the window thread handles sent messages while it
// waits for connection threads to end.
#include "Midlark_Main.h"

#include "InputQuery.h"
#include "MidlarkCommands.h"
#include "WideText.h"

namespace tolvane::converter {

using namespace protocol;

namespace {

TConnection* AsConnection(TClientId id) { return static_cast<TConnection*>(const_cast<void*>(id)); }

bool IsBatchable(const TGainPacket& m) {
    switch (m.Kind) {
    case pkChannel: return m.B1 == scGainS16 || m.B1 == scGainRGC;
    case pkStereoLink:
    case pkLabelChar:
    case pkPresetValue:
    case pkPresetLabelChar: return true;
    default: return false;
    }
}

}  // namespace

void TMainForm::SetServerPort(int32_t newPort) {
    // The same port again only restarts a server that is not listening.
    if (newPort == port && Server->Active()) return;
    Server->Deactivate();
    port = newPort;
    std::wstring error;
    if (!IsValidPort(newPort)) {
        error = L"Invalid network port: " + std::to_wstring(newPort);
    } else if (Server->Activate(static_cast<uint16_t>(newPort), &error)) {
        LogLine(L"Current network port: " + std::to_wstring(newPort));
        return;
    }
    // Without a server the converter goes on; "SET IP-PORT" can try again.
    LogLine(error);
}

std::vector<std::shared_ptr<TConnection>> TMainForm::ClientList() {
    std::lock_guard<std::recursive_mutex> lock(cs_Client);
    return clients;
}

void TMainForm::ServerConnect(const std::shared_ptr<TConnection>& c) {
    LogLine(L"Client: " + c->PeerIP() + L" connected");
    {
        std::lock_guard<std::mutex> order(sendOrder_);
        bool first;
        {
            std::lock_guard<std::recursive_mutex> lock(cs_Client);
            clients.push_back(c);
            first = clients.size() == 1;
        }
        c->Write(midiOK ? MakeMidiOk() : MakeMidiFailure());
        if (first && syncFirst) c->Write(MakeDumpRequest());
    }
    ShowClientCount();
}

void TMainForm::ServerDisconnect(const std::shared_ptr<TConnection>& c) {
    {
        std::lock_guard<std::recursive_mutex> lock(cs_Client);
        for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
            if (it->get() == c.get()) {
                clients.erase(std::next(it).base());
                break;
            }
        }
    }
    // A client that was dropped is lost like any other; the log says why.
    switch (c->Dropped()) {
    case TConnection::TDrop::None: LogLine(L"Client " + c->PeerIP() + L" disconnected"); break;
    case TConnection::TDrop::NotReading: LogLine(L"Client: " + c->PeerIP() + L" disconnected (not reading)"); break;
    case TConnection::TDrop::NotKeepingUp:
        LogLine(L"Client: " + c->PeerIP() + L" disconnected (not keeping up)");
        break;
    }
    c->Close();
    ShowClientCount();
}

void TMainForm::ServerException(const std::shared_ptr<TConnection>&, const std::wstring& error) {
    LogLine(L"Client error message: " + error);
}

void TMainForm::ServerExecute(const std::shared_ptr<TConnection>& c, const std::vector<TGainPacket>& messages) {
    TRequestBatch batch;
    for (const TGainPacket& m : messages) {
        if (!c->Connected()) break;
        if (debugMode) {
            std::lock_guard<std::recursive_mutex> lock(cs_Client);
            for (size_t i = 0; i < clients.size(); ++i)
                if (clients[i].get() == c.get()) LogLine(ToWide(RequestLogLine(i, m)));
        }
        const bool batchable = IsBatchable(m);
        if (!batchable) FlushBatch(c.get(), batch);
        struct TBatchScope {
            explicit TBatchScope(TRequestBatch* b) { CurrentBatch() = b; }
            ~TBatchScope() { CurrentBatch() = nullptr; }
        } scope(batchable ? &batch : nullptr);
        handler_.HandleRequest(c.get(), m);
    }
    FlushBatch(c.get(), batch);
}

TMainForm::TRequestBatch*& TMainForm::CurrentBatch() {
    // The batch of the calling connection thread while it handles a gain or a relay.
    thread_local TRequestBatch* batch = nullptr;
    return batch;
}

void TMainForm::FlushBatch(TClientId sender, TRequestBatch& batch) {
    if (!batch.midi.empty()) {
        // Every gain goes out, after the MIDI queued before it, before any of the echoes.
        std::vector<uint32_t> midi;
        midi.swap(batch.midi);
        SendMidiToWindow([this, midi = std::move(midi)] {
            for (const uint32_t m : midi) SendMidiShort(m);
        });
    }
    if (!batch.relays.empty()) {
        std::lock_guard<std::mutex> order(sendOrder_);
        for (const auto& c : ClientList())
            if (c.get() != sender && c->Connected()) c->Write(batch.relays);
        batch.relays.clear();
    }
}

void TMainForm::ShowClientCount() {
    size_t count;
    {
        std::lock_guard<std::recursive_mutex> lock(cs_Client);
        count = clients.size();
    }
    SetStatus(2, std::to_wstring(count) + L" Clients online");
}

// ---- sending ----

void TMainForm::SendToOthers(TClientId sender, const TGainPacket& p) {
    if (TRequestBatch* batch = CurrentBatch()) {
        batch->relays.push_back(p);
        return;
    }
    std::lock_guard<std::mutex> order(sendOrder_);
    for (const auto& c : ClientList())
        if (c.get() != sender && c->Connected()) c->Write(p);
}

void TMainForm::SendToAll(const TGainPacket& p) { BroadcastToClients(p); }

void TMainForm::SendToRequester(TClientId client, const std::vector<TGainPacket>& lines) {
    // Only the requester's own thread asks, so its connection is alive here.
    AsConnection(client)->Write(lines);
}

void TMainForm::Disconnect(TClientId client) {
    std::lock_guard<std::recursive_mutex> lock(cs_Client);
    AsConnection(client)->Disconnect();
}

void TMainForm::BroadcastToClients(const TGainPacket& p) {
    std::lock_guard<std::mutex> order(sendOrder_);
    for (const auto& c : ClientList())
        if (c->Connected()) c->Write(p);
}

void TMainForm::NotifyClientsOffline() { BroadcastToClients(MakeMidiFailure()); }

void TMainForm::NotifyClientsOnline() { BroadcastToClients(MakeMidiOk()); }

void TMainForm::ShutdownServer() {
    // The walk goes over a copy: the messages handled on the way may change
    // the list (a client leaving).
    for (const auto& c : ClientList()) {
        if (c->Connected()) {
            std::lock_guard<std::mutex> order(sendOrder_);
            c->Write(MakeShutdown());
            c->Disconnect();
        }
        ProcessPendingMessages();
    }
    // Waits for the connection threads (their sockets close there).
    Server->Deactivate();
}

void TMainForm::Button2Click() {
    if (shuttingDown_) return;
    const auto text = InputQuery(hwnd_, L"Change Port", L"Enter new port", std::to_wstring(port.load()));
    // The program may have begun to close while the question was open.
    if (!text || shuttingDown_) return;
    // Refused like any other invalid entry: no number, 0, negative, above 65535.
    const auto entered = ParsePortEntry(ToU16(*text));
    if (!entered) return;
    const int32_t newPort = *entered;
    if (newPort == port && Server->Active()) return;
    bool any;
    {
        std::lock_guard<std::recursive_mutex> lock(cs_Client);
        any = !clients.empty();
    }
    if (any && MessageBoxW(hwnd_, L"All Connection will disconnect!\r\n\r\nSure to change the port?",
                           L"Change TCP/IP PORT", MB_ICONWARNING | MB_YESNO) != IDYES)
        return;
    if (shuttingDown_) return;
    LogLine(L"Stop Server");
    std::vector<std::shared_ptr<TConnection>> dropped;
    {
        std::lock_guard<std::recursive_mutex> lock(cs_Client);
        dropped.swap(clients);
    }
    for (const auto& c : dropped) c->Disconnect();
    SetServerPort(newPort);
}

}  // namespace tolvane::converter
