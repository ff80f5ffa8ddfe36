#include "huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace sevenz::detail {

namespace {

// In front of every block: how many bytes were mapped for it, 0 for a block from malloc.
// 64 bytes, so the block keeps the alignment of what holds it.
struct alignas(64) BlockHead {
  std::size_t mapped = 0;
};

void* lzma_alloc_hook(void*, std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return huge_alloc(count * size);
}

void lzma_free_hook(void*, void* p) {
  huge_free(p);
}

const lzma_allocator ALLOCATOR{lzma_alloc_hook, lzma_free_hook, nullptr};

}  // namespace

void* huge_alloc(std::size_t size) {
  if (size > SIZE_MAX - 2 * HUGE_PAGE_BYTES - sizeof(BlockHead)) return nullptr;
  const std::size_t need = size + sizeof(BlockHead);
  if (size < HUGE_BLOCK_MIN_BYTES) {
    void* raw = std::malloc(need);
    if (raw == nullptr) return nullptr;
    return new (raw) BlockHead{} + 1;
  }
  const std::size_t mapped = (need + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
  // One huge page more than needed, trimmed on both sides, so the block starts on a boundary.
  void* raw = ::mmap(nullptr, mapped + HUGE_PAGE_BYTES, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (base + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
  const std::uintptr_t end = base + mapped + HUGE_PAGE_BYTES;
  if (start > base) ::munmap(raw, start - base);
  if (end > start + mapped) ::munmap(reinterpret_cast<void*>(start + mapped), end - start - mapped);
  void* block = reinterpret_cast<void*>(start);
  (void)::madvise(block, mapped, MADV_HUGEPAGE);  // a hint; refused, the block still works
  BlockHead* head = new (block) BlockHead{};
  head->mapped = mapped;
  return head + 1;
}

void huge_free(void* p) {
  if (p == nullptr) return;
  auto* head = static_cast<BlockHead*>(p) - 1;
  if (head->mapped == 0)
    std::free(head);
  else
    ::munmap(head, head->mapped);
}

const lzma_allocator* huge_page_allocator() {
  return &ALLOCATOR;
}

}  // namespace sevenz::detail
