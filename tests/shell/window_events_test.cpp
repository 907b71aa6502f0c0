// The window-event handler: the main window's end moves the mail window epoch and
// resets the Postwell session; nothing else does.
#include "shell/window_events.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "command/managed_state.hpp"
#include "platform/json_full.hpp"
#include "postwell/postwell_session.hpp"

namespace selka {
namespace {

using shell::WindowEventKind;

// Starting values are non-zero and distinct, epoch 9 and generation 4, so a step of one, a reset
// to zero and no change all read differently.
struct World {
    shell::AppHandle app = shell::AppHandle::detached();
    MailWindowEpoch epoch;
    PostwellSession postwell;

    World() {
        // Both objects are managed before they are filled in; the tests later read the handler's
        // effect back through these same members.
        app.state().manage(epoch);
        app.state().manage(postwell);
        auto session = postwell.session->lock();
        (*session)->generation = 4;
        (*session)->generation_cell->store(4);
        (*session)->scope = std::string(64, 'a');
        (*session)->messages.emplace("m-1", JsonBox(Json::object()));
        (*session)->drafts.emplace("m-1", JsonBox(Json("draft")));
        epoch.counter->store(9);
    }

    void event(std::string label, WindowEventKind kind) {
        on_main_window_destroyed(shell::WindowRef(std::move(label), app), shell::WindowEvent{kind});
    }

    // A failed lock gives 0, which matches none of the expected generations, so it shows up as a
    // failed comparison. The lock is released on return, leaving it free for the next event.
    std::uint64_t generation() {
        auto session = postwell.session->lock();
        return session ? (*session)->generation : 0;
    }
};

// The generation goes on from 4 to 5 while scope, messages and drafts are emptied. Its cell must
// move with it, so both are checked.
TEST(MainWindowDestroyed, MovesTheEpochAndResetsThePostwellSession) {
    World world;
    std::uint64_t captured = world.epoch.counter->load();
    world.event("main", WindowEventKind::Destroyed);
    EXPECT_EQ(world.epoch.counter->load(), 10U);
    EXPECT_NE(world.epoch.counter->load(), captured) << "a mail command that noted the epoch sees it moved";
    // Locked only after the event, so the test does not hold the session while the handler works
    // on it.
    auto session = world.postwell.session->lock();
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)->generation, 5U);
    EXPECT_EQ((*session)->generation_cell->load(), 5U);
    EXPECT_TRUE((*session)->scope.empty());
    EXPECT_TRUE((*session)->messages.empty());
    EXPECT_TRUE((*session)->drafts.empty());
}

// Each destruction adds one to what is there: the epoch goes 9, 10, 11 and the generation 4, 5, 6.
// A reset to a fixed generation would fail here.
TEST(MainWindowDestroyed, TwoDestructionsCountTwice) {
    World world;
    world.event("main", WindowEventKind::Destroyed);
    world.event("main", WindowEventKind::Destroyed);
    EXPECT_EQ(world.epoch.counter->load(), 11U);
    EXPECT_EQ(world.generation(), 6U);
}

// The label must be exactly "main", so case, a trailing space or a longer name rules a window out,
// and the kind must be Destroyed. One World serves all cases, so a stray change also fails the
// cases after it.
TEST(MainWindowDestroyed, OtherWindowsAndOtherEventsChangeNothing) {
    struct Case {
        const char* label;
        WindowEventKind kind;
    };
    const Case cases[] = {
        {"mainx", WindowEventKind::Destroyed},     {"Main", WindowEventKind::Destroyed},
        {"main ", WindowEventKind::Destroyed},     {"", WindowEventKind::Destroyed},
        {"main", WindowEventKind::CloseRequested}, {"main", WindowEventKind::Focused},
        {"main", WindowEventKind::Unfocused},      {"secondary", WindowEventKind::CloseRequested},
    };
    World world;
    for (const auto& c : cases) {
        world.event(c.label, c.kind);
        EXPECT_EQ(world.epoch.counter->load(), 9U) << c.label;
        EXPECT_EQ(world.generation(), 4U) << c.label;
    }
    auto session = world.postwell.session->lock();
    EXPECT_EQ((*session)->messages.size(), 1U);
}

TEST(MainWindowDestroyed, APoisonedPostwellSessionIsLeftAndOnlyTheEpochMoves) {
    World world;
    try {
        auto session = world.postwell.session->lock();
        (*session)->generation = 100; // half-way through a change
        // The exception unwinds through the block while the guard is held, and that is what
        // poisons the session.
        throw std::runtime_error("a mail command failed while holding the session");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(world.postwell.session->is_poisoned());
    world.event("main", WindowEventKind::Destroyed);
    EXPECT_EQ(world.epoch.counter->load(), 10U);
    // Asked twice because a failed lock must not clear the poison: the handler's own attempt and
    // the first check here both leave the session refusing access.
    EXPECT_EQ(world.postwell.session->lock().error(), LockFailure::Poisoned);
    EXPECT_EQ(world.postwell.session->lock().error(), LockFailure::Poisoned);
}

// The first call finds neither state and must simply return. The second finds only the epoch, and
// the final count of 1 shows that a missing Postwell session does not hold the epoch back.
TEST(MainWindowDestroyed, WithoutManagedStateNothingHappens) {
    shell::AppHandle app = shell::AppHandle::detached();
    on_main_window_destroyed(shell::WindowRef("main", app), shell::WindowEvent{WindowEventKind::Destroyed});
    MailWindowEpoch epoch;
    app.state().manage(epoch);
    on_main_window_destroyed(shell::WindowRef("main", app), shell::WindowEvent{WindowEventKind::Destroyed});
    EXPECT_EQ(epoch.counter->load(), 1U) << "the epoch alone, without a Postwell session";
}

} // namespace
} // namespace selka
