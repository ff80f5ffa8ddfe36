#include "text_scan/line_feeds.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Both walks against a plain loop, over stretches that start and end anywhere in and around the
// 64-byte blocks, with line feeds sparse, dense and absent.
TEST(LineFeeds, AgreeWithAPlainLoop) {
  std::mt19937 rng(3);
  for (const int per_mille : {0, 20, 500, 1000}) {
    std::string bytes(300, 'x');
    for (char& c : bytes)
      if (static_cast<int>(rng() % 1000) < per_mille) c = '\n';
    for (std::size_t from = 0; from <= 70; from += 7) {
      for (std::size_t to = from; to <= bytes.size(); to += 13) {
        std::vector<std::uint64_t> want;
        for (std::size_t i = from; i < to; ++i)
          if (bytes[i] == '\n') want.push_back(i);
        std::vector<std::uint64_t> got;
        text_scan::for_each_line_feed(bytes.data(), from, to,
                                      [&got](std::uint64_t at) { got.push_back(at); });
        EXPECT_EQ(got, want) << per_mille << " " << from << " " << to;
        EXPECT_EQ(text_scan::count_line_feeds(bytes.data() + from, to - from), want.size())
            << per_mille << " " << from << " " << to;
      }
    }
  }
}

}  // namespace
