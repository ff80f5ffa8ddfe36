/*
 * Checks the small helpers that jobs use to report on themselves. Paths become display names,
 * progress is throttled through a time stamp that the caller keeps, and events go into a bounded
 * channel that drops what does not fit. The last test covers the arithmetic of rates and times.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ops/job.hpp"

using namespace plimbar::ops;

TEST(JobRecords, ItemNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "?"},         {"", "?"},        {"/a/b.txt", "b.txt"},
      {"/a/dir/", "dir"}, {"name", "name"}, {"/x/\xff\xfe", "\xff\xfe"}};
  for (auto [path, want] : cases)
    EXPECT_EQ(item_name(path), want) << path;
}

TEST(JobRecords, ProgressIsDueAtOnceThenOncePerInterval) {
  auto stamp = progress_start_stamp();
  EXPECT_TRUE(progress_due(stamp));
  EXPECT_FALSE(progress_due(stamp));
  // A stamp one hour ahead gives a negative elapsed time, which has to count as not due.
  auto future = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(progress_due(future));
  std::this_thread::sleep_for(PROGRESS_INTERVAL + std::chrono::milliseconds(5));
  EXPECT_TRUE(progress_due(stamp));
}

TEST(JobRecords, ForwardProgressNeverWaitsOnAFullChannel) {
  auto [tx, rx] = make_event_channel();
  auto forward = forward_progress(tx);
  for (std::uint64_t i = 0; i < EVENT_CHANNEL_CAPACITY; ++i)
    forward({"packing", i});
  forward({"dropped", 999});  // the channel is full: returns at once
  EXPECT_EQ(rx.size(), EVENT_CHANNEL_CAPACITY);
  auto first = rx.recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<event::Progress>(*first), (event::Progress{"packing", 0, 0}));
  // recv() above freed one slot, so this event fits; finding it last shows that 999 was dropped,
  // not queued.
  forward({"after", 7});
  std::optional<JobEvent> last;
  while (auto e = rx.try_recv())
    last = e;
  EXPECT_EQ(std::get<event::Progress>(*last), (event::Progress{"after", 0, 7}));
  rx.close();
  forward({"receiver gone", 8});  // dropped without an error
}

TEST(JobRecords, RatesOfFileDoneEvents) {
  using namespace std::chrono;
  EXPECT_EQ(mib_per_second(0, seconds(1)), 0.0);
  EXPECT_EQ(mib_per_second(1 << 20, nanoseconds(0)), 0.0);
  EXPECT_DOUBLE_EQ(mib_per_second(4 << 20, milliseconds(500)), 8.0);
  // Part milliseconds are cut off, not rounded: 2001.999999 ms gives 2001.
  EXPECT_EQ(elapsed_ms(seconds(2) + nanoseconds(1'999'999)), 2001u);
  log_file_done("copy", "a.txt", 0, nanoseconds(0));  // safe without a log pipeline
}
