/*
 * Carries out one request, from compiling its masks and content query to the closing done record.
 * A mask or query that fails to compile is reported before the tree is walked. The walk then asks
 * SearchVisitor which names to leave out and hands it the files; a file must pass the skip list
 * and the mask, may cause a checkpoint, and then becomes a hit at once or goes through the content
 * test. The visitor keeps references to the request, writer and masks, so these must outlive the
 * walk.
 */
#include "search_run.hpp"

#include <fmt/format.h>
#include <cstring>
#include <optional>
#include <unordered_set>

#include <plimbar/os_error.hpp>
#include <plimbar/utf8.hpp>
#include "content.hpp"
#include "crash_report.hpp"
#include "glob.hpp"
#include "panic_log.hpp"
#include "walk.hpp"

namespace plimbar::search {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto CHECKPOINT_INTERVAL = std::chrono::milliseconds(100);
constexpr std::uint32_t CHECKPOINT_EVERY = 256;

// The walk hands over names as raw bytes; one that is not valid UTF-8 is matched in its lossy
// form, so an exclude mask can still apply to it.
bool name_matches(const GlobSet& set, std::string_view raw) {
  if (plimbar::is_valid_utf8(raw)) return set.matches(raw);
  return set.matches(lossy_name(raw));
}

class SearchVisitor final : public WalkVisitor {
 public:
  SearchVisitor(const SearchManifest& m, RecordWriter& out, const std::optional<GlobSet>& mask,
                const std::optional<GlobSet>& exclude, std::optional<ContentMatcher> matcher,
                SearchClock now)
      : m_(m),
        out_(out),
        mask_(mask),
        exclude_(exclude),
        matcher_(std::move(matcher)),
        now_(now),
        last_checkpoint_(now()) {
    // Stored under path_key because file() looks paths up by the same key; the two must stay in
    // step.
    for (const std::string& p : m.skip_paths)
      skip_.insert(path_key(p));
  }

  bool excluded(std::string_view raw_name) override {
    return exclude_ && name_matches(*exclude_, raw_name);
  }

  void file(const WalkFile& f) override {
    // Records need valid UTF-8, so a file whose path is not is passed over without being counted.
    if (!plimbar::is_valid_utf8(f.path)) return;
    if (!skip_.empty() && skip_.contains(path_key(f.path))) return;
    if (mask_ && !name_matches(*mask_, f.name)) return;
    // A candidate: progress is marked at a limited rate, always before the file's own record.
    ++candidates_;
    const Clock::time_point now = now_();
    // With quick files the 256th candidate since the last checkpoint triggers the next one; with
    // slow files the first candidate after 100 ms does.
    const bool checkpoint =
        candidates_ >= CHECKPOINT_EVERY || now - last_checkpoint_ >= CHECKPOINT_INTERVAL;
    if (checkpoint) {
      out_.checkpoint(f.path);
      candidates_ = 0;
      last_checkpoint_ = now;
    }
    if (!matcher_) {
      out_.hit(f.path);
      return;
    }
    test(f, checkpoint);
  }

 private:
  // The content test of one candidate, protected against panics. A crash in it ends the record
  // stream with the file's checkpoint, which the crash report adds when it was not just written.
  void test(const WalkFile& f, bool named) {
    crash_line_.clear();
    if (!named) append_path_record(crash_line_, "checkpoint", f.path);
    Protected outcome;
    {
      // The inner block ends current as soon as the test is over, before any record of the outcome
      // is written.
      const CurrentTest current(crash_line_);
      outcome = protected_test([&] {
        run_content_test_hook(f.path);
        return matcher_->test_file(f.dir_fd, f.open_name, m_.follow_symlinks);
      });
    }
    switch (outcome) {
      case Protected::Report:
        out_.hit(f.path);
        break;
      case Protected::Skip:
        break;
      case Protected::Panicked: {
        // Taken even when there is no log path, so that the slot does not keep this file's
        // snapshot.
        const std::optional<PanicSnapshot> snapshot = take_panic_snapshot();
        if (m_.log_path) log_panic(*m_.log_path, f.path, snapshot);
        out_.failed_panic(f.path);
        break;
      }
    }
  }

  const SearchManifest& m_;
  RecordWriter& out_;
  const std::optional<GlobSet>& mask_;
  const std::optional<GlobSet>& exclude_;
  std::optional<ContentMatcher> matcher_;
  SearchClock now_;
  std::unordered_set<std::string> skip_;
  std::uint32_t candidates_ = 0;
  Clock::time_point last_checkpoint_;
  std::string crash_line_;
};

}  // namespace

void run_search(const SearchManifest& m, RecordWriter& out, SearchClock now) {
  std::optional<GlobSet> mask;
  std::optional<GlobSet> exclude;
  // Empty text leaves the mask unset, which the visitor treats as no restriction. Past this test
  // an unset mask can only mean that the text did not parse.
  if (!m.mask.empty()) {
    mask = GlobSet::from_mask_text(m.mask);
    if (!mask) {
      out.error("invalid_mask", "could not parse the file mask: " + m.mask);
      out.done();
      return;
    }
  }
  if (!m.exclude.empty()) {
    exclude = GlobSet::from_mask_text(m.exclude);
    if (!exclude) {
      out.error("invalid_mask", "could not parse the file mask: " + m.exclude);
      out.done();
      return;
    }
  }
  std::optional<ContentMatcher> matcher;
  if (m.content) {
    auto compiled = ContentMatcher::compile(*m.content);
    if (!compiled) {
      out.error("invalid_content_query", compiled.error());
      out.done();
      return;
    }
    matcher.emplace(std::move(*compiled));
  }
  SearchVisitor visitor(m, out, mask, exclude, std::move(matcher), now);
  const auto walked = walk_tree(m.root, m.follow_symlinks, visitor);
  if (!walked) {
    // A root that cannot be searched is an error, not an empty result.
    const int err = walked.error();
    out.error("invalid_root", fmt::format("could not read the search root: {}: {}", m.root,
                                          plimbar::os_error_with_code(err)));
  }
  // Also reached after a failed walk, so an invalid_root error is followed by done just as the
  // early returns are.
  out.done();
}

}  // namespace plimbar::search
