// Fakes of the client's link and of the gain window for the platform-free tests.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "GainProtocol.h"
#include "Tolvane.h"
#include "gainVars.h"

namespace tolvane::plugin::testing {

using protocol::TGainPacket;

// Each int is narrowed to its low 8 bits, so 256 arrives as 0 and -1 as 255.
inline TGainPacket P(int k, int b1, int b2, int b3) {
    return TGainPacket{uint8_t(k), uint8_t(b1), uint8_t(b2), uint8_t(b3)};
}

// Records what the client does with its socket and client window.
struct TFakeLink : IClientLink {
    // Connect sets this and both closing calls clear it; Send refuses while it is false. A test
    // may also set it directly to start with an open link.
    bool socket = false;
    bool connectSucceeds = true;
    int connects = 0;
    int shutdowns = 0;
    int closes = 0;
    std::string lastAddress;
    uint16_t lastPort = 0;
    std::vector<TGainPacket> sent;
    // Requests are only queued here in posting order; nothing in the fake carries them out, so a
    // test has to take them off and dispatch them itself.
    std::deque<std::pair<uint32_t, intptr_t>> posted;
    // The destructor writes false through this pointer, so the bool must outlive the fake.
    bool* alive = nullptr;
    std::vector<TGainPacket>* journal = nullptr;  // outlives the link

    ~TFakeLink() override {
        if (alive) *alive = false;
    }
    bool HasSocket() const override { return socket; }
    bool Connect(const std::string& address, uint16_t port) override {
        ++connects;
        lastAddress = address;
        lastPort = port;
        socket = true;  // stays open on failure too
        return connectSucceeds;
    }
    bool Send(const TGainPacket& p) override {
        // A refused packet reaches neither sent nor the journal, so both hold only packets that
        // were accepted.
        if (!socket) return false;
        sent.push_back(p);
        if (journal) journal->push_back(p);
        return true;
    }
    void ShutdownAndClose() override {
        ++shutdowns;
        socket = false;
    }
    void Close() override {
        ++closes;
        socket = false;
    }
    bool PostRequest(uint32_t code, intptr_t param) override {
        posted.emplace_back(code, param);
        return true;
    }
};

// Records what the client and the commands ask of the window.
struct TFakeWindow : IGainWindow {
    std::u16string status[2];
    int midiOk = 0, midiError = 0;
    bool visible = false;
    bool rectReadable = true;
    TScreenRect rect{};
    bool topmost = false;
    void* font = nullptr;
    int setValuesCalls = 0;
    // Copies from the latest setValues call; setValue and setLock leave them alone and append to
    // their own lists instead.
    std::array<uint8_t, 72> gains{};
    std::array<bool, 72> locks{};
    std::vector<std::pair<int, int>> values;    // setValue(ch, step)
    std::vector<std::pair<int, bool>> lockCalls;  // setLock(ch, on)
    std::vector<int> phantoms, refreshedLabels, shownValues;
    int linkRefreshes = 0, labelRepaints = 0;
    bool* alive = nullptr;

    ~TFakeWindow() override {
        if (alive) *alive = false;
    }
    void setValues(const std::array<uint8_t, 72>& g, const std::array<bool, 72>& l, bool) override {
        ++setValuesCalls;
        gains = g;
        locks = l;
    }
    void setValue(int ch, uint8_t step, bool) override { values.emplace_back(ch, step); }
    void showValue(int ch, bool) override { shownValues.push_back(ch); }
    void setLock(int ch, bool on) override { lockCalls.emplace_back(ch, on); }
    void setphantom(int ch) override { phantoms.push_back(ch); }
    void showLinks() override { ++linkRefreshes; }
    void refreshLabel(int ch) override { refreshedLabels.push_back(ch); }
    void setLabels() override { ++labelRepaints; }
    void MidiOk() override { ++midiOk; }
    void MidiError() override { ++midiError; }
    void SetStatusText(int panel, const std::u16string& text) override {
        if (panel == 0 || panel == 1) status[panel] = text;
    }
    bool IsVisible() override { return visible; }
    bool GetScreenRect(TScreenRect& r) override {
        // The caller's rectangle stays untouched on this path.
        if (!rectReadable) return false;
        r = rect;
        return true;
    }
    void ShowAt(int32_t left, int32_t top) override {
        visible = true;
        // Right and Bottom must be moved before Left and Top are overwritten, because the size is
        // taken from the old edges. With Left 10 and Right 110, a move to 30 gives Right 130 and
        // keeps the width of 100; setting Left first would leave Right at 110.
        rect.Right = left + (rect.Right - rect.Left);
        rect.Bottom = top + (rect.Bottom - rect.Top);
        rect.Left = left;
        rect.Top = top;
    }
    void PlaceTopmost(int32_t left, int32_t top) override {
        topmost = true;
        ShowAtKeepVisibility(left, top);
    }
    void SelectFont(void* f) override { font = f; }
    // The window must come from new, and no pointer to it may be used afterwards. The alive flag
    // lets a test see that this happened.
    void Release() override { delete this; }

private:
    void ShowAtKeepVisibility(int32_t left, int32_t top) {
        // ShowAt turns visible on, so the earlier state is saved and put back; placing a hidden
        // window leaves it hidden.
        const bool v = visible;
        ShowAt(left, top);
        visible = v;
    }
};

// The 1615 bytes of a block.
inline std::vector<uint8_t> BytesOf(const TGainSettings& s) {
    std::vector<uint8_t> b(kBlockSize);
    // This copies the raw object representation, so the settings type must be trivially copyable
    // and at least kBlockSize bytes long.
    std::memcpy(b.data(), &s, kBlockSize);
    return b;
}

// Writes little-endian whatever the host order: 0x01020304 is stored as 04 03 02 01, and -2 as FE
// FF FF FF. The caller must ensure that off + 3 lies inside b.
inline void Put32(std::vector<uint8_t>& b, std::size_t off, int32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

inline int32_t Get32(const std::vector<uint8_t>& b, std::size_t off) {
    uint32_t v = 0;
    // Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more does not
    // overflow a signed int.
    for (int i = 0; i < 4; ++i) v |= uint32_t(b[off + i]) << (8 * i);
    return static_cast<int32_t>(v);
}

// Stores a length byte followed by the characters, with no terminator: "abc" at offset 10 puts 3
// at 10 and the letters at 11 to 13, leaving later bytes as they were. The text must be at most
// 255 bytes and fit in b after the length byte.
inline void PutShort(std::vector<uint8_t>& b, std::size_t off, const std::string& s) {
    b[off] = static_cast<uint8_t>(s.size());
    std::memcpy(b.data() + off + 1, s.data(), s.size());
}

}  // namespace tolvane::plugin::testing
