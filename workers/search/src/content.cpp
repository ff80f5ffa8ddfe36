#include "content.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <variant>
#include <vector>

#include <plimbar/unique_fd.hpp>

#include "text_scan/literal_finder.hpp"
#include "text_scan/text_scan.hpp"

namespace plimbar::search {

namespace {

constexpr std::size_t FIRST_BLOCK = 8192;
constexpr std::size_t READ_BUDGET = 64 * 1024 * 1024;
constexpr std::size_t HEX_WINDOW = 64 * 1024;
// Lines are read in chunks of whole lines, each searched in one pass. 64 KiB keeps the buffer in
// the L2 cache: 256 KiB measured about 40 % slower on a tree of small files.
constexpr std::size_t CHUNK = 64 * 1024;
constexpr std::size_t NPOS = std::string_view::npos;

using text_scan::LiteralFinder;

ContentTestHook content_test_hook = nullptr;

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

ssize_t read_once(int fd, char* buf, std::size_t want) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, want);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Opens a candidate for reading. Non-blocking, so that a file swapped for a FIFO since the walk
// saw it cannot hang the worker; anything but a regular file is refused. `size` is the length
// the file had when opened.
int open_regular(int dir_fd, const char* name, bool follow_links, off_t& size) {
  const int fd = ::openat(
      dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = st.st_size;
  return fd;
}

struct Literal {
  LiteralFinder finder;
  bool whole_word;
  bool ends_with_newline;
  bool never;  // a line holds a line feed only at its end, so such a needle never matches
};

struct Regex {
  std::unique_ptr<RE2> line_re;
  // The same expression in multi-line mode, run over a chunk of whole lines to rule out chunks
  // without any candidate line; absent when the expression could behave differently on a chunk
  // than on a single line (text anchors, its own multi-line flag).
  std::unique_ptr<RE2> chunk_re;
};

struct Hex {
  LiteralFinder finder;
};

bool chunk_search_is_sound(std::string_view query) {
  if (query.find("\\A") != NPOS || query.find("\\z") != NPOS) return false;
  // A line is also tested with its line feed, and right after that line feed `$` and `\B`
  // hold at the end of the line but need not hold inside a chunk.
  if (query.find('$') != NPOS || query.find("\\B") != NPOS) return false;
  for (std::size_t p = query.find("(?"); p != NPOS; p = query.find("(?", p + 1)) {
    for (std::size_t i = p + 2; i < query.size(); ++i) {
      const char c = query[i];
      if (c == 'm') return false;
      if (c != 'i' && c != 's' && c != 'U' && c != '-') break;
    }
  }
  return true;
}

}  // namespace

void set_content_test_hook(ContentTestHook hook) {
  content_test_hook = hook;
}

void run_content_test_hook(std::string_view path) {
  if (content_test_hook != nullptr) content_test_hook(path);
}

struct ContentMatcher::Impl {
  std::variant<std::monostate, Literal, Regex, Hex> kind;
  bool negative = false;
  std::vector<char> buf;

  // End offset (after its line feed) of the first line of `region` that matches, or NPOS.
  // `region` starts at a line start and ends after a line feed or at end of file.
  std::size_t first_matching_line(std::string_view region) {
    if (auto* lit = std::get_if<Literal>(&kind)) return literal_line(*lit, region);
    return regex_line(std::get<Regex>(kind), region);
  }

  static std::size_t line_end(std::string_view region, std::size_t pos) {
    const void* nl = std::memchr(region.data() + pos, '\n', region.size() - pos);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - region.data()) + 1
              : region.size();
  }

  static std::size_t literal_line(const Literal& lit, std::string_view region) {
    if (lit.never) return NPOS;
    const std::size_t k = lit.finder.size();
    for (std::size_t p = lit.finder.find(region, 0); p != NPOS;
         p = lit.finder.find(region, p + 1)) {
      if (lit.whole_word) {
        // A line feed before or after the occurrence is a line edge, and is no word byte either.
        const bool before_ok = p == 0 || !is_word_byte(static_cast<unsigned char>(region[p - 1]));
        const bool after_ok = lit.ends_with_newline || p + k >= region.size() ||
                              !is_word_byte(static_cast<unsigned char>(region[p + k]));
        if (!before_ok || !after_ok) continue;
      }
      return lit.ends_with_newline ? p + k : line_end(region, p);
    }
    return NPOS;
  }

  // A line is tested with its line feed and, when that finds nothing, without it: `\s` or
  // `\n` may take the line feed, and `$` still means the end of the line (with the line feed
  // alone, `foo$` could only ever match on a last line that has none).
  static bool line_matches(const RE2& re, std::string_view region, std::size_t start,
                           std::size_t end) {
    const re2::StringPiece line(region.data() + start, end - start);
    if (re.Match(line, 0, line.size(), RE2::UNANCHORED, nullptr, 0)) return true;
    if (end == start || region[end - 1] != '\n') return false;
    // A text of its own, not a shorter end position: RE2 anchors `$` at the end of the text.
    const re2::StringPiece bare(region.data() + start, end - start - 1);
    return re.Match(bare, 0, bare.size(), RE2::UNANCHORED, nullptr, 0);
  }

  static std::size_t regex_line(const Regex& rx, std::string_view region) {
    std::size_t pos = 0;
    if (rx.chunk_re) {
      const re2::StringPiece text(region.data(), region.size());
      if (!rx.chunk_re->Match(text, 0, text.size(), RE2::UNANCHORED, nullptr, 0)) return NPOS;
      // Locate the candidate line and confirm it on its own. A candidate that does not confirm
      // (a match across lines) sends the rest of the chunk through the line-by-line loop, which
      // keeps the work linear.
      re2::StringPiece m;
      if (rx.chunk_re->Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) {
        const auto at = static_cast<std::size_t>(m.data() - region.data());
        const auto before =
            at == 0 ? nullptr : static_cast<const char*>(memrchr(region.data(), '\n', at));
        const std::size_t start = before ? static_cast<std::size_t>(before - region.data()) + 1 : 0;
        const std::size_t end = line_end(region, at);
        if (line_matches(*rx.line_re, region, start, end)) return end;
        pos = start;
      }
    }
    while (pos < region.size()) {
      const std::size_t end = line_end(region, pos);
      if (line_matches(*rx.line_re, region, pos, end)) return end;
      pos = end;
    }
    return NPOS;
  }

  bool test_text(int fd, off_t size);
  bool test_hex(int fd, const Hex& hex);
};

bool ContentMatcher::Impl::test_text(int fd, off_t size) {
  if (buf.size() < CHUNK) buf.resize(CHUNK);
  // The first read asks for a whole chunk; only the first block decides whether the file is
  // binary. Reaching the length the file had when it was opened counts as its end, which saves
  // the read that would return nothing (a file growing meanwhile is read up to that length).
  // A length of 0 proves nothing (files of the kernel's pseudo file systems say 0 and have
  // content), so such files are read to their end.
  const std::size_t known_end = size > 0 ? static_cast<std::size_t>(size) : SIZE_MAX;
  std::size_t filled = 0;
  bool eof = false;
  while (filled < FIRST_BLOCK && !eof) {
    const ssize_t n = read_once(fd, buf.data() + filled, buf.size() - filled);
    if (n < 0) return false;
    if (n == 0) eof = true;
    filled += static_cast<std::size_t>(n);
    if (filled >= known_end) eof = true;
  }
  if (std::memchr(buf.data(), 0, std::min(filled, FIRST_BLOCK)) != nullptr) return false;
  std::size_t base = 0;  // file offset of buf[0]
  bool fresh = true;     // buf holds data not yet searched, straight from the first fill
  for (;;) {
    if (!fresh && !eof && filled < buf.size()) {
      const ssize_t n = read_once(fd, buf.data() + filled, buf.size() - filled);
      if (n < 0) return false;
      if (n == 0) eof = true;
      filled += static_cast<std::size_t>(n);
      if (base + filled >= known_end) eof = true;
    }
    fresh = false;
    std::size_t cut = filled;
    if (!eof) {
      const void* nl = memrchr(buf.data(), '\n', filled);
      cut = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1 : 0;
      if (cut == 0) {
        // One line longer than the buffer: past the budget it can only end the test.
        if (base + filled > READ_BUDGET) return false;
        if (filled == buf.size()) buf.resize(buf.size() * 2);
        continue;
      }
    }
    const std::size_t hit = first_matching_line(std::string_view(buf.data(), cut));
    if (hit != NPOS) return base + hit <= READ_BUDGET ? !negative : false;
    if (base + cut > READ_BUDGET) return false;
    if (eof && cut == filled) return negative;
    std::memmove(buf.data(), buf.data() + cut, filled - cut);
    filled -= cut;
    base += cut;
  }
}

bool ContentMatcher::Impl::test_hex(int fd, const Hex& hex) {
  const LiteralFinder& finder = hex.finder;
  const std::size_t k = finder.size();
  if (k > HEX_WINDOW) return false;  // can never fit in the window
  if (buf.size() < HEX_WINDOW) buf.resize(HEX_WINDOW);
  std::size_t filled = 0;
  for (;;) {
    const ssize_t n = read_once(fd, buf.data() + filled, HEX_WINDOW - filled);
    if (n <= 0) return false;
    filled += static_cast<std::size_t>(n);
    if (filled < k) continue;
    if (finder.find(std::string_view(buf.data(), filled), 0) != NPOS) return true;
    // Keep the last k - 1 bytes so that an occurrence across the window edge is still found.
    const std::size_t keep = k - 1;
    std::memmove(buf.data(), buf.data() + filled - keep, keep);
    filled = keep;
  }
}

ContentMatcher::ContentMatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContentMatcher::~ContentMatcher() = default;
ContentMatcher::ContentMatcher(ContentMatcher&&) noexcept = default;
ContentMatcher& ContentMatcher::operator=(ContentMatcher&&) noexcept = default;

std::expected<ContentMatcher, std::string> ContentMatcher::compile(const ContentQuery& q) {
  auto impl = std::make_unique<Impl>();
  impl->negative = q.negative;
  switch (q.mode) {
    case QueryMode::Literal: {
      if (q.query.empty()) return std::unexpected("literal query is empty");
      const std::size_t nl = q.query.find('\n');
      const bool ends_nl = nl == q.query.size() - 1;
      const bool never = nl != NPOS && !ends_nl;
      impl->kind.emplace<Literal>(
          Literal{LiteralFinder(q.query, !q.case_sensitive), q.whole_word, ends_nl, never});
      break;
    }
    case QueryMode::Regex: {
      if (q.query.empty()) return std::unexpected("regex query is empty");
      // RE2's \b is an ASCII word boundary already.
      const std::string pattern = q.whole_word ? "\\b(?:" + q.query + ")\\b" : q.query;
      RE2::Options opts;
      opts.set_case_sensitive(q.case_sensitive);
      opts.set_log_errors(false);
      auto re = std::make_unique<RE2>(pattern, opts);
      if (!re->ok()) return std::unexpected("invalid regex: " + re->error());
      Regex rx{std::move(re), nullptr};
      if (chunk_search_is_sound(q.query)) {
        auto chunk = std::make_unique<RE2>("(?m)" + pattern, opts);
        if (chunk->ok()) rx.chunk_re = std::move(chunk);
      }
      impl->kind.emplace<Regex>(std::move(rx));
      break;
    }
    case QueryMode::Hex: {
      if (q.query.find_first_not_of(" \t\n\f\r") == std::string::npos) {
        return std::unexpected("hex query is empty");
      }
      auto bytes = text_scan::parse_hex_query(q.query);
      if (!bytes) return std::unexpected("hex query must be an even-length [0-9a-fA-F] sequence");
      impl->kind.emplace<Hex>(Hex{LiteralFinder(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), false)});
      break;
    }
  }
  return ContentMatcher(std::move(impl));
}

bool ContentMatcher::test_file(int dir_fd, const char* name, bool follow_links) {
  off_t size = 0;
  const plimbar::posix::UniqueFd fd(open_regular(dir_fd, name, follow_links, size));
  if (fd.get() < 0) return false;
  if (const auto* hex = std::get_if<Hex>(&impl_->kind)) return impl_->test_hex(fd.get(), *hex);
  return impl_->test_text(fd.get(), size);
}

}  // namespace plimbar::search
