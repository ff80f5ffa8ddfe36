/*
 * Checks the bounded queue between real threads: order of delivery, blocking when full, and
 * shutdown from either end.
 */
#include "plugin_host/bounded_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace plugin_host;

TEST(BoundedQueue, DeliversInOrderAndEndsWhenAllSendersAreGone) {
  auto [tx, rx] = make_bounded_queue<int>(4);
  // The sender moves into the thread's closure, so no live one stays here; otherwise the recv loop
  // below would never end.
  std::thread producer([tx = std::move(tx)] {
    auto second = tx;  // a copy is one more sender
    for (int i = 0; i < 100; ++i)
      ASSERT_TRUE((i % 2 ? second : tx).send(i));
  });
  int expected = 0;
  while (auto v = rx.recv())
    EXPECT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 100);
  EXPECT_TRUE(rx.finished());
}

TEST(BoundedQueue, FullQueueMakesSendWaitAndTrySendFail) {
  auto [tx, rx] = make_bounded_queue<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.send(2));
  EXPECT_FALSE(tx.try_send(3));
  std::atomic<bool> sent{false};
  std::thread blocked([&, tx2 = tx] {
    tx2.send(3);
    sent = true;
  });
  // Gives the other thread time to block. A slow start cannot fail the check, since sent is then
  // still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load());
  // Frees one slot, which lets send(3) finish; joining before this would hang.
  EXPECT_EQ(rx.recv(), 1);
  blocked.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), 3);
}

TEST(BoundedQueue, SendsAfterTheReceiverIsGoneAreDroppedAndReleaseWaiters) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  EXPECT_TRUE(tx.send(1));
  std::thread blocked([tx2 = tx] { EXPECT_FALSE(tx2.send(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  rx.close();
  blocked.join();
  EXPECT_FALSE(tx.send(3));
  EXPECT_FALSE(tx.try_send(4));
  EXPECT_FALSE(tx.receiver_alive());
}
