// Layer bookkeeping: list notifications, options and change reports, the
// mouse listener, and the viewport mapping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Raster_Containers.h"
#include "Raster_Layers.h"

namespace tolvane::raster {
namespace {

// One recorded list notification. The tests compare whole sequences, so order, repetition and
// index all count.
struct TNote {
    TLayerListNotification Action;
    TCustomLayer* Layer;
    std::int32_t Index;
    // Memberwise equality, which comparing vectors of notes relies on. Layers are compared by
    // address, so a note may still name a layer that has been deleted.
    friend bool operator==(const TNote&, const TNote&) = default;
};

class Layers : public ::testing::Test {
protected:
    // Hooks up all four reports before a test adds anything, so the notes start with the very
    // first layer.
    void SetUp() override {
        layers.OnListNotify = [this](TLayerCollection*, TLayerListNotification a, TCustomLayer* l, std::int32_t i) {
            notes.push_back({a, l, i});
        };
        layers.OnLayerUpdated = [this](TPersistent*, TCustomLayer* l) { updated.push_back(l); };
        layers.OnAreaUpdated = [this](TPersistent*, const TRect& r, std::uint32_t) { areas.push_back(r); };
        layers.OnChange = [this](TPersistent*) { ++changes; };
    }
    // Declared before the collection, which reports into them while it goes.
    std::vector<TNote> notes;
    std::vector<TCustomLayer*> updated;
    std::vector<TRect> areas;
    int changes = 0;
    TPersistent owner;
    TLayerCollection layers{&owner};
};

TEST_F(Layers, AddAndInsertNotify) {
    TCustomLayer* a = layers.Add<TCustomLayer>();
    // Adding one layer raises lnLayerAdded twice, both times with the same layer and index.
    // Listeners must tolerate the repetition.
    EXPECT_EQ(notes, (std::vector<TNote>{{lnLayerAdded, a, 0}, {lnLayerAdded, a, 0}}));
    EXPECT_TRUE(a->Visible());
    notes.clear();
    // Declared before the second collection because that one still notifies while it is destroyed.
    std::vector<TNote> otherNotes;
    TLayerCollection other(&owner);
    other.OnListNotify = [&](TLayerCollection*, TLayerListNotification n, TCustomLayer* l, std::int32_t i) {
        otherNotes.push_back({n, l, i});
    };
    // Inserting at 5 into an empty collection places the layer at 0, but the inserted notification
    // carries the requested 5. A listener that needs the real place has to ask Index().
    TCustomLayer* b = other.Insert(5, TCustomLayer::Class);
    EXPECT_EQ(b->Index(), 0);
    EXPECT_EQ(otherNotes, (std::vector<TNote>{{lnLayerAdded, b, 0}, {lnLayerAdded, b, 0}, {lnLayerInserted, b, 5}}));

    // A negative index goes to the front of the list and moves a from 0 to 1.
    TCustomLayer* c = layers.Insert(-3, TCustomLayer::Class);
    EXPECT_EQ(c->Index(), 0);
    EXPECT_EQ(a->Index(), 1);
    notes.clear();
    layers.Delete(1);
    EXPECT_EQ(notes, (std::vector<TNote>{{lnLayerDeleted, a, 1}}));
    notes.clear();
    layers.Clear();
    // Clear reports each removed layer and then lnCleared, which has no layer.
    EXPECT_EQ(notes, (std::vector<TNote>{{lnLayerDeleted, c, 0}, {lnCleared, nullptr, 0}}));
    EXPECT_THROW(layers.Items(0), EListError);
}

TEST_F(Layers, IndexMovesAndUnpairedEndUpdate) {
    TCustomLayer* a = layers.Add<TCustomLayer>();
    TCustomLayer* b = layers.Add<TCustomLayer>();
    TCustomLayer* c = layers.Add<TCustomLayer>();
    changes = 0;
    // The highest index is the front. The order a, b, c becomes b, c, a here and c, b, a after
    // SendToBack.
    a->BringToFront();
    EXPECT_EQ(layers.Items(2), a);
    EXPECT_EQ(changes, 1);  // a visible layer's move reports a change
    c->SendToBack();
    EXPECT_EQ(layers.Items(0), c);
    EXPECT_EQ(layers.Items(1), b);
    EXPECT_THROW(layers.EndUpdate(), EAssertionFailed);
}

TEST_F(Layers, HidingReportsOnceThenStaysQuiet) {
    TCustomLayer* a = layers.Add<TCustomLayer>();
    updated.clear();
    // Hiding must still be reported once so that the layer's old area gets repainted. The force
    // flag allows that one report and has to be gone afterwards, or a hidden layer would keep on
    // reporting.
    a->SetVisible(false);
    EXPECT_EQ(updated, std::vector<TCustomLayer*>{a});
    EXPECT_EQ(a->LayerOptions() & LOB_FORCE_UPDATE, 0u);
    updated.clear();
    a->Changed();
    a->Update();
    EXPECT_TRUE(updated.empty());
    // The overload with a rectangle goes to OnAreaUpdated and is delivered even while the layer is
    // hidden.
    a->Changed(TRect{1, 2, 3, 4});
    EXPECT_EQ(areas, (std::vector<TRect>{{1, 2, 3, 4}}));
    // No-update layers report nothing.
    a->SetVisible(true);
    a->SetLayerOptions(a->LayerOptions() | LOB_NO_UPDATE);
    updated.clear();
    a->Changed();
    EXPECT_TRUE(updated.empty());
}

TEST_F(Layers, MouseListener) {
    TCustomLayer* bottom = layers.Add<TCustomLayer>();
    TCustomLayer* top = layers.Add<TCustomLayer>();
    bottom->SetMouseEvents(true);
    top->SetMouseEvents(true);
    int downs = 0, ups = 0;
    top->OnMouseDown = [&](TPersistent*, TMouseButton, TShiftState, std::int32_t, std::int32_t) { ++downs; };
    top->OnMouseUp = [&](TPersistent*, TMouseButton, TShiftState, std::int32_t, std::int32_t) { ++ups; };

    // The top layer is hit first; it keeps the mouse until every button is up.
    EXPECT_EQ(layers.MouseDown(mbLeft, 0, 5, 5), top);
    EXPECT_EQ(layers.MouseListener(), top);
    // A second button adds its bit to the layer's state. Releasing the left one leaves the right
    // bit set, so the layer stays listener until that goes too.
    layers.MouseDown(mbRight, 0, 5, 5);
    EXPECT_EQ(top->LayerStates(), lsMouseLeft | lsMouseRight);
    layers.MouseUp(mbLeft, 0, 5, 5);
    EXPECT_EQ(layers.MouseListener(), top);
    layers.MouseUp(mbRight, 0, 5, 5);
    EXPECT_EQ(layers.MouseListener(), nullptr);
    EXPECT_EQ(downs, 2);
    EXPECT_EQ(ups, 2);

    // A no-capture layer is not made the listener and gets no press.
    top->SetLayerOptions(top->LayerOptions() | LOB_NO_CAPTURE);
    // The hit layer is still returned, although it neither becomes the listener nor receives the
    // press: downs stays at 2.
    EXPECT_EQ(layers.MouseDown(mbLeft, 0, 5, 5), top);
    EXPECT_EQ(layers.MouseListener(), nullptr);
    EXPECT_EQ(downs, 2);

    // The hit test can refuse; the layer below then answers.
    top->OnHitTest = [](TPersistent*, std::int32_t x, std::int32_t, bool& passed) { passed = x < 3; };
    EXPECT_EQ(layers.FindLayerAtPos(5, 5, LOB_MOUSE_EVENTS), bottom);
    EXPECT_EQ(layers.FindLayerAtPos(1, 5, LOB_MOUSE_EVENTS), top);
    // Setting another listener clears the previous one's buttons.
    layers.SetMouseListener(bottom);
    // At x = 1 the top layer would pass its hit test, yet the press goes to bottom because a set
    // listener comes before the search.
    layers.MouseDown(mbMiddle, 0, 1, 1);
    EXPECT_EQ(bottom->LayerStates(), lsMouseMiddle);
    layers.SetMouseListener(top);
    EXPECT_EQ(bottom->LayerStates(), 0u);
}

TEST_F(Layers, ViewportMapping) {
    // Without scale and shift handlers the mapping is the identity.
    TFloatPoint p = layers.LocalToViewport({1, 1}, true);
    EXPECT_FLOAT_EQ(p.X, 1);
    layers.OnGetViewportScale = [](TPersistent*, float& x, float& y) {
        x = 2;
        y = 3;
    };
    layers.OnGetViewportShift = [](TPersistent*, float& x, float& y) {
        x = 10;
        y = 20;
    };
    // Scale first, then shift: 1 * 2 + 10 = 12 and 1 * 3 + 20 = 23. With false the point comes
    // back unchanged, and ViewportToLocal undoes both steps.
    p = layers.LocalToViewport({1, 1}, true);
    EXPECT_FLOAT_EQ(p.X, 12);
    EXPECT_FLOAT_EQ(p.Y, 23);
    p = layers.LocalToViewport({1, 1}, false);
    EXPECT_FLOAT_EQ(p.X, 1);
    EXPECT_FLOAT_EQ(p.Y, 1);
    p = layers.ViewportToLocal({12, 23}, true);
    EXPECT_FLOAT_EQ(p.X, 1);
    EXPECT_FLOAT_EQ(p.Y, 1);
}

TEST_F(Layers, FreeNotificationsAndDestroyEvent) {
    TCustomLayer* a = layers.Add<TCustomLayer>();
    // A layer that belongs to no collection and records which layers announce their end to it.
    struct TWatcher : TCustomLayer {
        using TCustomLayer::TCustomLayer;
        std::vector<TCustomLayer*> freed;
        void Notification(TCustomLayer* l) override { freed.push_back(l); }
    };
    TWatcher watcher(nullptr);
    a->AddNotification(&watcher);
    bool destroyed = false;
    a->OnDestroy = [&](TPersistent* s) {
        destroyed = true;
        EXPECT_EQ(s, a);
    };
    layers.Delete(0);
    EXPECT_TRUE(destroyed);
    // The layer no longer exists here, so a serves as an address to compare and must not be
    // dereferenced.
    EXPECT_EQ(watcher.freed, std::vector<TCustomLayer*>{a});
}

}  // namespace
}  // namespace tolvane::raster
