/*
 * Exercises what a store gets from the Vfs interface when it implements little more than
 * whole-file reads, along with the error texts and path helpers around it. WholeReadStore reads
 * real files below a root, and the inherited defaults build on its read or refuse with a fixed
 * text. StatTableStore replaces its stat with canned answers, to show which errors try_stat takes
 * as absence. The fixture supplies a directory with a ten-byte file, and the last test sends reads
 * through the thread pool.
 */
#include "plugin_host/vfs.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tuple>
#include <utility>
#include <vector>

#include "plugin_host/thread_pool.hpp"

namespace fs = std::filesystem;
using namespace plugin_host;

namespace {

// A store that serves only whole reads of real files below a folder; everything else takes
// the interface's defaults.
class WholeReadStore : public Vfs {
 public:
  explicit WholeReadStore(fs::path root, std::string label = {})
      : root_(std::move(root)), label_(std::move(label)) {}
  std::string scheme() const override { return "whole"; }
  std::string root_label() const override { return label_; }
  // Empty braces mean success here, so these stubs report that they worked while changing nothing.
  VfsResult<std::vector<VfsEntry>> list_dir(std::string_view) const override { return {}; }
  VfsResult<void> mkdir(std::string_view) const override { return {}; }
  VfsResult<void> rename(std::string_view, std::string_view) const override { return {}; }
  VfsResult<void> remove(std::string_view, RemoveMode) const override { return {}; }
  VfsResult<void> trash(std::string_view) const override { return {}; }
  VfsResult<Bytes> read(std::string_view path, std::uint64_t cap) const override {
    std::error_code ec;
    // The leading slash has to go: joining root_ with an absolute path would discard root_ and
    // read from the real filesystem root.
    const auto p = root_ / fs::path(path).relative_path();
    const auto size = fs::file_size(p, ec);
    if (ec) return std::unexpected(VfsError::io(ec.value()));
    // The size is checked before anything is loaded, and a file of exactly cap bytes still passes.
    if (size > cap) return std::unexpected(VfsError::too_large(size, cap));
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  VfsResult<void> write(std::string_view, Bytes) const override { return {}; }
  Caps caps() const override { return {}; }
  VfsResult<VfsEntry> stat(std::string_view) const override { return VfsEntry{}; }

 private:
  fs::path root_;
  std::string label_;
};

class VfsDefaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("plimbar-vfs-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Ten bytes in which each digit equals its own offset, so an expected window can be read off
    // directly.
    std::ofstream(dir_ / "f.bin", std::ios::binary) << "0123456789";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

std::string text(const Bytes& b) {
  return {b.begin(), b.end()};
}

}  // namespace

// The store has no read_range of its own, so the inherited one reads the whole file and cuts the
// window out. A window starting at or beyond the end is an empty success, not an error.
TEST_F(VfsDefaults, ReadRangeCutsAWindowFromAWholeRead) {
  WholeReadStore store(dir_);
  struct Case {
    std::uint64_t offset, len;
    std::string want;
  } cases[] = {{0, 4, "0123"},
               {8, 100, "89"},
               {10, 5, ""},
               {50, 5, ""},
               {3, UINT64_MAX, "3456789"},
               {UINT64_MAX, UINT64_MAX, ""}};
  for (const auto& c : cases) {
    auto got = store.read_range("/f.bin", c.offset, c.len);
    ASSERT_TRUE(got.has_value()) << c.offset;
    EXPECT_EQ(text(*got), c.want) << c.offset << "+" << c.len;
  }
}

TEST_F(VfsDefaults, ReadRangeOfAHugeFileFailsInsteadOfLoadingIt) {
  {
    std::ofstream out(dir_ / "big.bin", std::ios::binary);
    // Seeking to the cap and writing one byte makes the file one byte larger than the cap without
    // writing the rest. The enclosing block closes the stream, so the full size is on disk before
    // the read.
    out.seekp(static_cast<std::streamoff>(DEFAULT_READ_RANGE_CAP));
    out.put('x');
  }
  WholeReadStore store(dir_);
  // Ten bytes would fit easily, but the default has to read the whole file first, so the file's
  // size decides. The error reports the default cap, not the requested length.
  auto got = store.read_range("/big.bin", 0, 10);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), VfsError::Kind::TooLarge);
  EXPECT_EQ(got.error().cap(), DEFAULT_READ_RANGE_CAP);
}

TEST_F(VfsDefaults, UnsupportedOperationsCarryTheirFixedTexts) {
  WholeReadStore store(dir_);
  // The calls run first and their results are collected, so one loop can check kind and text
  // together. The display form puts the kind's prefix before the bare text.
  std::vector<std::pair<VfsResult<void>, std::string>> cases;
  cases.emplace_back(store.write_chunk("/x", 0, {}), "write_chunk not supported");
  cases.emplace_back(store.pack("/a.zip", {}, {}, {}), "pack not supported");
  cases.emplace_back(store.add_local({}, {}), "add_local not supported");
  cases.emplace_back(store.unlock("pw"), "unlock not supported");
  cases.emplace_back(store.set_perms("/x", 0644), "set_perms not supported");
  cases.emplace_back(store.upload("/l", "/x", 0, 1), "local transfer not supported");
  cases.emplace_back(store.download("/x", "/l", 0, 1), "local transfer not supported");
  for (const auto& [result, payload] : cases) {
    ASSERT_FALSE(result.has_value()) << payload;
    EXPECT_EQ(result.error().kind(), VfsError::Kind::Unsupported);
    EXPECT_EQ(result.error().display(), "scheme not yet implemented: " + payload);
  }
  EXPECT_EQ(store.open_read_stream("/x").error().text(), "read stream not supported");
  EXPECT_EQ(store.read_stream_chunk(1).error().text(), "read stream not supported");
  EXPECT_EQ(store.stat_tree("/").error().text(), "stat_tree not supported");
  // Closing a stream that was never opened succeeds, unlike opening or reading one, so cleanup
  // code can call it without checking for support.
  EXPECT_TRUE(store.close_read_stream(7).has_value());
  EXPECT_FALSE(store.spawn_info().has_value());
  EXPECT_EQ(store.fork_session(), nullptr);
}

TEST(VfsError, DisplayTexts) {
  // The order of the rows is part of the test: the loop below expects the numeric value of each
  // kind to equal its row, starting at 0. A kind inserted in the middle needs its row in the same
  // place.
  const std::pair<VfsError, std::string> cases[] = {
      {VfsError::io_message("file name contained an unexpected NUL byte"),
       "io: file name contained an unexpected NUL byte"},
      {VfsError::task_join("cancelled"), "task join: cancelled"},
      {VfsError::not_a_directory("/a"), "not a directory: /a"},
      {VfsError::trash("x"), "trash: x"},
      {VfsError::already_exists("/b"), "target already exists: /b"},
      {VfsError::too_large(11, 10), "file too large: 11 bytes (cap 10)"},
      {VfsError::read_only("search results"), "read-only filesystem: search results"},
      {VfsError::not_found("/c"), "not found: /c"},
      {VfsError::plugin("boom"), "plugin: boom"},
      {VfsError::unsupported("pack not supported"),
       "scheme not yet implemented: pack not supported"},
      {VfsError::password_required("a.zip"), "password required: a.zip"},
      {VfsError::wrong_password("a.zip"), "wrong password: a.zip"},
      {VfsError::permission_denied("/d"), "permission denied: /d"},
  };
  std::uint8_t index = 0;
  for (const auto& [error, want] : cases) {
    EXPECT_EQ(static_cast<std::uint8_t>(error.kind()), index++);
    EXPECT_EQ(error.display(), want);
  }
  // An error made from a system code keeps that code and takes its text from the system, with the
  // number appended.
  const auto enoent = VfsError::io(ENOENT);
  EXPECT_EQ(enoent.os_code(), ENOENT);
  EXPECT_EQ(enoent.display(), "io: No such file or directory (os error 2)");
}

// A store whose status query answers from a table: the forms "nothing there" takes.
class StatTableStore : public WholeReadStore {
 public:
  // The root stays empty because this store is used for its stat answers, not for reading files.
  explicit StatTableStore(std::vector<std::pair<std::string, VfsResult<VfsEntry>>> table)
      : WholeReadStore({}), table_(std::move(table)) {}
  VfsResult<VfsEntry> stat(std::string_view path) const override {
    for (const auto& [p, answer] : table_)
      if (p == path) return answer;
    // A path without a row gives a plugin error rather than not-found, so a gap in the table
    // cannot pass for an absent file.
    return std::unexpected(VfsError::plugin("no row"));
  }

 private:
  std::vector<std::pair<std::string, VfsResult<VfsEntry>>> table_;
};

// try_stat answers on two levels: the outer result says whether the query worked, the inner
// optional whether the entry exists. Absence is thus a success with an empty optional, and a
// caller can tell it from a lost connection.
TEST(TryStat, EveryNotFoundFormIsAbsentAndOtherErrorsStayErrors) {
  VfsEntry file;
  file.name = "f";
  file.size = 3;
  enum class Want { Present, Absent, Error };
  // Absence comes in two forms, the not-found kind and an io error with ENOENT. Another code such
  // as EACCES, or an io error with text alone like "gone away", stays an error.
  const std::tuple<std::string, VfsResult<VfsEntry>, Want> cases[] = {
      {"/f", file, Want::Present},
      {"/gone", std::unexpected(VfsError::not_found("/gone")), Want::Absent},
      {"/enoent", std::unexpected(VfsError::io(ENOENT)), Want::Absent},
      {"/eacces", std::unexpected(VfsError::io(EACCES)), Want::Error},
      {"/eio-text", std::unexpected(VfsError::io_message("gone away")), Want::Error},
      {"/denied", std::unexpected(VfsError::permission_denied("/denied")), Want::Error},
      {"/unsupported", std::unexpected(VfsError::unsupported("stat")), Want::Error},
      {"/plugin", std::unexpected(VfsError::plugin("connection lost")), Want::Error},
  };
  // The rows are copied because the table is moved into the store, while the originals are still
  // needed for comparison.
  std::vector<std::pair<std::string, VfsResult<VfsEntry>>> table;
  for (const auto& [path, answer, want] : cases)
    table.emplace_back(path, answer);
  const StatTableStore store(std::move(table));
  for (const auto& [path, answer, want] : cases) {
    SCOPED_TRACE(path);
    const auto got = try_stat(store, path);
    switch (want) {
      case Want::Present:
        ASSERT_TRUE(got && got->has_value());
        EXPECT_EQ(**got, file);
        break;
      case Want::Absent:
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->has_value());
        EXPECT_TRUE(is_not_found(answer.error()));
        break;
      case Want::Error:
        ASSERT_FALSE(got);
        // The original error must come through unchanged, which also catches the store's own "no
        // row" answer.
        EXPECT_EQ(got.error(), answer.error());
        EXPECT_FALSE(is_not_found(answer.error()));
        break;
    }
  }
}

TEST_F(VfsDefaults, LocationsSchemesAndPaths) {
  // Without a label the location is just the path. With one, the path is appended as it stands,
  // keeping the space and the trailing slash.
  EXPECT_EQ(location_text(WholeReadStore(dir_), "/a/b"), "/a/b");
  EXPECT_EQ(location_text(WholeReadStore(dir_, "sftp://host"), "/a b/"), "sftp://host/a b/");
  for (auto s : {"file", "search", "trash"})
    EXPECT_TRUE(is_local_scheme(s)) << s;
  // The match is exact, so a different case, a longer word and the empty string are all refused.
  for (auto s : {"plugin", "File", "", "files"})
    EXPECT_FALSE(is_local_scheme(s)) << s;
  // The result starts with a slash and has no trailing one except for the root itself. Going up
  // from the root stays there, so "/../../x" becomes "/x".
  const std::pair<const char*, const char*> paths[] = {
      {"", "/"}, {"//", "/"}, {"a//b/./c/", "/a/b/c"}, {"/../../x", "/x"}, {"/a/b/../..", "/"}};
  for (auto [in, want] : paths)
    EXPECT_EQ(normalize_path(in), want) << in;
}

TEST_F(VfsDefaults, CallsRunOnThePoolAndBrokenTasksBecomeTaskJoin) {
  auto store = std::make_shared<WholeReadStore>(dir_);
  // The task holds its own shared pointer, so the store lives at least as long as the call on the
  // other thread.
  auto ok = spawn_blocking([store] { return store->read("/f.bin", 100); });
  auto got = await_vfs(ok);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(text(*got), "0123456789");

  // The exception is thrown on the pool thread and kept in the future. await_vfs turns it into an
  // ordinary error, so callers have one failure path to handle.
  auto throws = spawn_blocking([]() -> VfsResult<Bytes> { throw std::runtime_error("boom"); });
  auto failed = await_vfs(throws);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "task join: boom");
}
