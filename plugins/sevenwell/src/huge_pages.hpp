#pragma once
// Memory for large tables that are read at random, such as the LZMA match finder's tables and
// the decoder's dictionary: blocks of 1 MiB and more are mapped on 2 MiB boundaries and marked
// for transparent huge pages, so that lookups spread over tens of MiB do not miss the TLB at
// almost every access. Smaller blocks come from the ordinary allocator. Where the system gives
// no huge pages the blocks work all the same with small ones.
#include <lzma.h>

#include <cstddef>

namespace sevenz::detail {

inline constexpr std::size_t HUGE_PAGE_BYTES = std::size_t{2} << 20;
inline constexpr std::size_t HUGE_BLOCK_MIN_BYTES = std::size_t{1} << 20;

// A block of `size` bytes (uninitialised), or nullptr; released with huge_free.
void* huge_alloc(std::size_t size);
void huge_free(void* p);

// The allocator handed to every liblzma coder of the 7z reader and writer.
const lzma_allocator* huge_page_allocator();

}  // namespace sevenz::detail
