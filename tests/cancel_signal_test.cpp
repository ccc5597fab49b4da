/*
 * Checks the cancel signal. A send counts only while a receiver exists, a copied receiver counts
 * as a second one, and a waiting receiver wakes on a new value or when the sender is destroyed,
 * keeping the last value readable.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/cancel_signal.h"

using namespace std::chrono_literals;

TEST(CancelSignal, PublishesOnlyWhileAReceiverExists) {
    kl::CancelSender tx;
    EXPECT_FALSE(tx.send(true));  // no receiver: the value stays
    auto rx = tx.subscribe();
    EXPECT_FALSE(rx.get());
    EXPECT_TRUE(tx.send(true));
    EXPECT_TRUE(rx.get());
    auto copy = rx;
    EXPECT_EQ(tx.receiver_count(), 2);
}

TEST(CancelSignal, WaitersWakeOnChangeAndOnClose) {
    auto tx = std::make_unique<kl::CancelSender>();
    auto rx = tx->subscribe();
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        tx->send(true);
    });
    EXPECT_TRUE(rx.wait_changed(5s));
    EXPECT_TRUE(rx.get());
    t.join();
    EXPECT_FALSE(rx.wait_changed(10ms));  // nothing new

    std::thread closer([&] {
        std::this_thread::sleep_for(20ms);
        // Destroying the sender closes the channel; the wait below has to return false long before
        // its 5 s limit.
        tx.reset();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rx.wait_changed(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    closer.join();
    EXPECT_TRUE(rx.is_closed());
    EXPECT_TRUE(rx.get());  // the last value stays readable
}
