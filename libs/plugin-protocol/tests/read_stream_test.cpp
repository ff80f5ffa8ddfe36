// Read streams in process: the bounded channel, the stream table's replies and its limit.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <plugin_protocol/runtime.hpp>

namespace pp = plugin_protocol;

namespace {

TEST(StreamChannel, HoldsFourMessagesAndStopsTheSenderWhenTheReceiverGoes) {
  auto [tx, rx] = pp::make_stream_channel();
  std::atomic<int> sent{0};
  std::promise<bool> last;
  // The sender moves into the thread, which is then its only owner. The loop ends at the first
  // refused send, and the promise hands that result to the test.
  std::thread worker([&, s = std::move(tx)]() mutable {
    bool ok = true;
    while (ok && sent < 100) {
      ok = s.send(pp::Bytes{1});
      if (ok) ++sent;
    }
    last.set_value(ok);
  });
  // The fifth send waits until the receiver takes one.
  while (sent < 4)
    std::this_thread::yield();
  // Four sends are done by now. The pause gives a fifth one that wrongly did not wait the time to
  // raise the counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent.load(), 4);
  // Taking one message frees one place, so one more send may succeed before the receiver is
  // dropped.
  ASSERT_TRUE(rx.receive());
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(last.get_future().get());  // the receiver is gone: the send fails
  worker.join();
  // Four held and one taken make five; the bound leaves room for one more.
  EXPECT_LE(sent.load(), 6);
}

TEST(StreamTable, RepliesForDataEndFailuresAndUnknownIds) {
  pp::StreamTable table;
  auto data = table.open([](pp::StreamSender& s) {
    s.send(pp::Bytes(10, 1));
    s.send(pp::Bytes(5, 2));
  });
  ASSERT_EQ(data, pp::Reply(pp::reply::StreamId{1}));
  EXPECT_EQ(table.read(1), pp::Reply(pp::reply::Bytes{pp::Bytes(10, 1)}));
  EXPECT_EQ(table.read(1), pp::Reply(pp::reply::Bytes{pp::Bytes(5, 2)}));
  // A producer that returns without failing ends its stream with one empty Bytes reply. That reply
  // also removes the id, so the next read does not know it.
  EXPECT_EQ(table.read(1), pp::Reply(pp::reply::Bytes{}));
  EXPECT_EQ(table.read(1), pp::Reply(pp::reply::Error{pp::ErrorCode::Other, "unknown stream 1"}));

  struct Case {
    std::string failure;
    pp::reply::Error expected;
  };
  // The marker text becomes its own error code with a fixed message, while other failure texts
  // pass through under Other.
  const Case cases[] = {
      {std::string(pp::WRONG_PASSWORD_MARKER), {pp::ErrorCode::WrongPassword, "wrong password"}},
      {"crc mismatch", {pp::ErrorCode::Other, "crc mismatch"}},
  };
  for (const auto& c : cases) {
    auto opened = table.open([f = c.failure](pp::StreamSender& s) { s.fail(f); });
    const auto id = std::get<pp::reply::StreamId>(opened).id;
    // A failure is delivered once and ends the stream, just as a normal end does.
    EXPECT_EQ(table.read(id), pp::Reply(c.expected));
    EXPECT_EQ(table.read(id), pp::Reply(pp::reply::Error{pp::ErrorCode::Other,
                                                         "unknown stream " + std::to_string(id)}));
  }
  // Closing an id that is not open is no error, so a caller may close a stream it has already read
  // to its end.
  EXPECT_EQ(table.close(12345), pp::Reply(pp::reply::Ok{}));
  // Nothing was closed by hand: reading to the end or to the failure emptied the table.
  EXPECT_EQ(table.size(), 0u);
}

TEST(StreamTable, OpenStreamsAreBoundedAndClosingFreesTheirWorkers) {
  // Declared before the table, so the counter outlives it.
  std::atomic<int> running{0};
  // Stops only when send returns false, which is how a producer learns that its stream was closed.
  auto endless = [&](pp::StreamSender& s) {
    ++running;
    while (s.send(pp::Bytes(16, 0))) {
    }
    --running;
  };
  pp::StreamTable table(3);
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(std::holds_alternative<pp::reply::StreamId>(table.open(endless)));
  // Three streams are open and the limit is three, so the fourth is refused. It uses up no id: the
  // next stream that opens gets 4.
  EXPECT_TRUE(std::holds_alternative<pp::reply::Error>(table.open(endless)));
  EXPECT_EQ(table.close(2), pp::Reply(pp::reply::Ok{}));
  EXPECT_EQ(table.read(2), pp::Reply(pp::reply::Error{pp::ErrorCode::Other, "unknown stream 2"}));
  EXPECT_EQ(table.open(endless), pp::Reply(pp::reply::StreamId{4}));  // ids never reused
  table.close(1);
  table.close(3);
  table.close(4);
  while (running > 0)
    std::this_thread::yield();  // every worker saw its receiver go
}

}  // namespace
