// Work and objects handed from worker threads back to the main thread, where GTK and WebKit
// objects must be used and released.

#include <glib-object.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/main_thread.hpp"

namespace mirastel {
namespace {

using namespace std::chrono_literals;

// Runs the main context of this (the main) thread until `done` holds, at most five seconds.
bool spin_until(const std::atomic<bool>& done) {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < limit) g_main_context_iteration(nullptr, FALSE);
    return done;
}

// While the main thread is between iterations nobody owns the main context; a worker must
// still not run the task itself.
TEST(MainThread, AWorkersTaskRunsOnTheMainThreadEvenWhileTheLoopIsIdle) {
    std::atomic<bool> ran{false};
    std::thread::id ran_on;
    std::thread worker([&] {
        post_to_main([&] {
            ran_on = std::this_thread::get_id();
            ran = true;
        });
    });
    worker.join();
    EXPECT_FALSE(ran) << "the task ran on the worker";
    ASSERT_TRUE(spin_until(ran));
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(MainThread, ATaskPostedOnTheMainThreadRunsAtOnce) {
    bool ran = false;
    post_to_main([&] { ran = true; });
    EXPECT_TRUE(ran);
}

// A call's completion may hold a WebKit object (the bridge request) and die on a worker; the
// object must still be finalised on the main thread.
TEST(MainThread, AnObjectWhoseLastHolderDiesOnAWorkerIsFinalisedOnTheMainThread) {
    struct Seen {
        std::atomic<bool> finalised{false};
        std::thread::id on;
    } seen;
    GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
    g_object_weak_ref(
        object,
        [](gpointer data, GObject*) {
            auto* s = static_cast<Seen*>(data);
            s->on = std::this_thread::get_id();
            s->finalised = true;
        },
        &seen);
    auto held = main_thread_ref(object);
    g_object_unref(object);  // `held` is the only reference now
    std::thread worker([held = std::move(held)]() mutable { held.reset(); });
    worker.join();
    EXPECT_FALSE(seen.finalised) << "finalised on the worker";
    ASSERT_TRUE(spin_until(seen.finalised));
    EXPECT_EQ(seen.on, std::this_thread::get_id());
}

}  // namespace
}  // namespace mirastel
