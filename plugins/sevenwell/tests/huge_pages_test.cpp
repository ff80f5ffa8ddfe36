// Blocks for the LZMA coders' tables: large ones on huge-page boundaries, all usable whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "huge_pages.hpp"

namespace {

using sevenz::detail::HUGE_BLOCK_MIN_BYTES;
using sevenz::detail::HUGE_PAGE_BYTES;

TEST(HugePages, BlocksOfEverySizeAreUsableWhole) {
  const std::size_t sizes[] = {
      0, 1, HUGE_BLOCK_MIN_BYTES - 1, HUGE_BLOCK_MIN_BYTES, HUGE_PAGE_BYTES - 64, (5u << 20) + 3};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    auto* p = static_cast<std::uint8_t*>(sevenz::detail::huge_alloc(size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    // Large blocks start one 64-byte head after a huge-page boundary.
    if (size >= HUGE_BLOCK_MIN_BYTES) {
      EXPECT_EQ((reinterpret_cast<std::uintptr_t>(p) - 64) % HUGE_PAGE_BYTES, 0u);
    }
    for (std::size_t i = 0; i < size; ++i)
      p[i] = static_cast<std::uint8_t>(i * 7);
    bool same = true;
    for (std::size_t i = 0; i < size; ++i)
      same = same && p[i] == static_cast<std::uint8_t>(i * 7);
    EXPECT_TRUE(same);
    sevenz::detail::huge_free(p);
  }
  sevenz::detail::huge_free(nullptr);
}

TEST(HugePages, ImpossibleSizesGiveNoBlock) {
  EXPECT_EQ(sevenz::detail::huge_alloc(SIZE_MAX), nullptr);
  const lzma_allocator* a = sevenz::detail::huge_page_allocator();
  EXPECT_EQ(a->alloc(a->opaque, SIZE_MAX / 2, 4), nullptr);  // count × size overflows
}

}  // namespace
