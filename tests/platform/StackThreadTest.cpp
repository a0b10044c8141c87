// A thread with a stack of the size asked: it gets that stack, what its body
// did is seen once it is joined (by Join, by its owner's end or by a new
// thread moved over it), one owner at a time holds it, and it knows itself.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "StackThread.h"
#include "TcpServer.h"

namespace {

// The stack size the calling thread runs on.
size_t OwnStackSize() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return 0;
    size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
}

size_t DefaultStackSize() {
    pthread_attr_t attributes;
    pthread_getattr_default_np(&attributes);
    size_t size = 0;
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
    return size;
}

// A body that is still busy when its owner lets go, so that only a real
// join sees what it wrote.
std::function<void()> SlowWrite(int& target) {
    return [&target] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        target = 42;
    };
}

TEST(StackThread, TheThreadRunsOnTheStackSizeAsked) {
    // The system reuses a freed stack for a thread that asks for a quarter
    // of its size or more: in rising order, and below a quarter of the
    // default that other threads of the process leave behind, no size here
    // meets a larger stack left by an earlier one.
    const struct {
        size_t asked;
        size_t expected;
    } cases[] = {
        {kConnectionStackSize, kConnectionStackSize},
        {1536 * 1024, 1536 * 1024},
        {0, DefaultStackSize()},
    };
    for (const auto& c : cases) {
        size_t got = 0;
        TStackThread thread(c.asked, [&got] { got = OwnStackSize(); });
        thread.Join();
        EXPECT_EQ(got, c.expected) << "asked " << c.asked;
    }
}

TEST(StackThread, ASizeTheSystemRefusesRaisesAndRunsNothing) {
    bool ran = false;
    EXPECT_THROW(TStackThread(1, [&ran] { ran = true; }), std::system_error);
    EXPECT_FALSE(ran);
}

TEST(StackThread, WhatTheBodyDidIsSeenOnceItsOwnerLetsGo) {
    const struct {
        const char* how;
        std::function<void(std::unique_ptr<TStackThread>&)> letGo;
    } cases[] = {
        {"Join", [](std::unique_ptr<TStackThread>& t) { t->Join(); }},
        {"destructor", [](std::unique_ptr<TStackThread>& t) { t.reset(); }},
        {"another thread moved over it",
         [](std::unique_ptr<TStackThread>& t) { *t = TStackThread(0, [] {}); }},
    };
    for (const auto& c : cases) {
        int written = 0;
        auto thread = std::make_unique<TStackThread>(0, SlowWrite(written));
        c.letGo(thread);
        EXPECT_EQ(written, 42) << c.how;
    }
}

TEST(StackThread, AMoveLeavesOneOwner) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    TStackThread first(0, [gate] { gate.wait(); });
    TStackThread second(std::move(first));
    // A moved-from owner that still held the thread would wait for it here,
    // and the body waits for the test.
    ASSERT_FALSE(first.Joinable());
    ASSERT_TRUE(second.Joinable());
    first.Join();

    TStackThread third;
    third = std::move(second);
    ASSERT_FALSE(second.Joinable());
    ASSERT_TRUE(third.Joinable());
    TStackThread& alias = third;
    third = std::move(alias);  // onto itself: still the owner
    ASSERT_TRUE(third.Joinable());

    release.set_value();
    third.Join();
    EXPECT_FALSE(third.Joinable());
    third.Join();  // a second Join does nothing
}

TEST(StackThread, AThreadKnowsItself) {
    std::promise<void> owned;
    std::shared_future<void> gate = owned.get_future().share();
    TStackThread* self = nullptr;
    TStackThread* other = nullptr;
    std::promise<bool> selfIsCurrent;
    std::promise<bool> otherIsCurrent;
    TStackThread thread(0, [&, gate] {
        gate.wait();
        selfIsCurrent.set_value(self->IsCurrent());
        otherIsCurrent.set_value(other->IsCurrent());
    });
    TStackThread sibling(0, [gate] { gate.wait(); });
    self = &thread;
    other = &sibling;
    owned.set_value();
    EXPECT_TRUE(selfIsCurrent.get_future().get());
    EXPECT_FALSE(otherIsCurrent.get_future().get());
    EXPECT_FALSE(thread.IsCurrent());
    thread.Join();
    EXPECT_FALSE(thread.IsCurrent());
    EXPECT_FALSE(TStackThread().IsCurrent());
}

}  // namespace
