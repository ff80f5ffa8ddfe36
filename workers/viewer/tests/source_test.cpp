#include "source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>
#include <vector>

#include <QImage>

#include <gtest/gtest.h>

#include "test_dir.hpp"
#include "ui_widgets/virtual_hex.hpp"
#include "ui_widgets/virtual_text.hpp"

namespace plimbar::viewer {
namespace {

TEST(MapLocalFile, OpensFilesAndReportsSystemErrors) {
  TestDir dir;
  const auto file = dir.path() / "f.txt";
  std::ofstream(file) << "hello";
  std::ofstream(dir.path() / "empty");
  const auto text = map_local_file(file.string());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(**text, "hello");
  const auto empty = map_local_file((dir.path() / "empty").string());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)->empty());
  const auto missing = map_local_file((dir.path() / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(map_local_file("").has_value());
  // A folder opens but cannot be mapped.
  const auto folder = map_local_file(dir.path().string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().find("(os error"), std::string::npos) << folder.error();
  // A name that is not UTF-8 opens.
  const auto raw = dir.path() / "bad\xff\xfe-name";
  std::ofstream(raw) << "x";
  EXPECT_TRUE(map_local_file(raw.string()).has_value());
}

TEST(MapLocalFile, AFifoWithoutWriterOpensAtOnce) {
  TestDir dir;
  const auto fifo = dir.path() / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto t0 = std::chrono::steady_clock::now();
  const auto bytes = map_local_file(fifo.string());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE((*bytes)->empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(MapLocalFile, ATruncatedMappingReadsZerosInsteadOfKillingTheProcess) {
  TestDir dir;
  const auto file = dir.path() / "shrinks.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(1 << 20, 'A');
  }
  auto bytes = map_local_file(file.string());
  ASSERT_TRUE(bytes.has_value());
  const std::string_view v = **bytes;
  EXPECT_EQ(v[500'000], 'A');
  ASSERT_EQ(truncate(file.c_str(), 4096), 0);
  const unsigned long before = mapping_faults_mended();
  EXPECT_EQ(v[4095], 'A');
  EXPECT_EQ(v[500'000], '\0');  // past the new end: a mended fault, zeros
  EXPECT_EQ(v[v.size() - 1], '\0');
  EXPECT_GT(mapping_faults_mended(), before);

  // The widgets draw and search the shrunken mapping without dying.
  ui_widgets::VirtualHex hex;
  hex.resize(640, 360);
  hex.set_bytes(*bytes);
  hex.set_scroll_to(600'000);
  EXPECT_FALSE(hex.grab().toImage().isNull());
  ui_widgets::VirtualText text;
  text.resize(640, 360);
  text.set_bytes(*bytes);
  EXPECT_EQ(text.line_count(), 1u);
  EXPECT_FALSE(text.grab().toImage().isNull());
}

// Many threads add mappings to the fault guard at once, each of its own length, and drop them
// again, over and over. The guard must always hold each mapping with its own length: one
// start paired with another mapping's length would leave a read past a cut unmended (the
// process dies of SIGBUS) or lay zero pages past the mapping's end.
TEST(MapLocalFile, MappingsAddedAtOnceAreEachGuardedWithTheirOwnLength) {
  constexpr int THREADS = 16;
  constexpr int ROUNDS = 20'000;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::atomic<int> wrong{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Far apart, never touched: the guard only records them.
      auto* base = reinterpret_cast<char*>((static_cast<std::uintptr_t>(t) + 1) << 40);
      const std::size_t length = page * static_cast<std::size_t>(t + 1);
      ready.fetch_add(1);
      while (ready.load() < THREADS) {
      }
      for (int round = 0; round < ROUNDS; ++round) {
        if (!register_mapping(base, length)) {
          ++wrong;
          continue;
        }
        if (guarded_length(base + length - 1) != length || guarded_length(base + length)) ++wrong;
        unregister_mapping(base);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(MapLocalFile, AHugeSingleLineIsDrawnFromItsVisibleColumnsOnly) {
  TestDir dir;
  const auto file = dir.path() / "one-line.txt";
  constexpr off_t SIZE = off_t{256} << 20;  // sparse: one line of 256 Mi zero bytes
  ASSERT_TRUE(write_sparse_file(file, SIZE, "start of the line", 0));
  auto bytes = map_local_file(file.string());
  ASSERT_TRUE(bytes.has_value());
  const long before = rss_anon_kib();
  ui_widgets::VirtualText text;
  text.resize(640, 360);
  text.set_bytes(*bytes);
  EXPECT_EQ(text.line_count(), 1u);
  EXPECT_FLOAT_EQ(text.content_width(), static_cast<float>(SIZE) * ui_widgets::CELL_W);
  EXPECT_FALSE(text.grab().toImage().isNull());
  // Decoding the whole line would take gigabytes of anonymous memory.
  EXPECT_LT(rss_anon_kib() - before, shadow_allowance_kib(32 * 1024, SIZE));
}

}  // namespace
}  // namespace plimbar::viewer
