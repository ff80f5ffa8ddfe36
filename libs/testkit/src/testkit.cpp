/*
 * Backs test programs with temporary folders, whole-file reads and writes, child processes and
 * scoped environment changes. A failed setup step prints a message or simply aborts, while results
 * that a test wants to examine come back as values. run() is the base for programs: shell() passes
 * its command to it, and write_noise_file() goes through shell(). folder_snapshot() reads files
 * with try_read_file(), and killed_midway_leaves_folder() compares two snapshots taken around a
 * killed plugin.
 */
#include "testkit/testkit.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

// The live environment of this process; run() passes it on, so changes made by a ScopedEnv in
// force reach the started program.
extern char** environ;

namespace testkit {

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp overwrites the six X's in place, so the pattern must be a writable string; path_ takes
  // it only afterwards.
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // A moved-from TempDir has an empty path and owns nothing, so only the object that took the path
  // removes the folder.
  if (path_.empty()) return;
  std::error_code ignored;
  // Folders a test made unreadable still go.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       !ignored && it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Owner rights are added before the increment steps into the folder, so its contents can be
    // listed and deleted. Links are skipped because changing permissions would follow them to a
    // target outside the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

std::vector<std::string> TempDir::names() const {
  std::vector<std::string> out;
  // With an error code the iterator does not throw when the folder cannot be opened; the result is
  // then empty.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(path_, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> try_read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // Tests the file stream, not `ss`: copying an empty file sets the fail bit on `ss`, yet an empty
  // string is the right answer.
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string read_file(const fs::path& path) {
  auto text = try_read_file(path);
  if (!text) {
    std::fprintf(stderr, "testkit: cannot read %s\n", path.c_str());
    std::abort();
  }
  return std::move(*text);
}

void write_file(const fs::path& path, std::string_view data) {
  std::error_code ec;
  // An error here is not examined; if the folder is still missing, the open below fails and the
  // check after close() aborts.
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffer, so a write error that shows only then is still seen by the check
  // below.
  out.close();
  if (!out) {
    std::fprintf(stderr, "testkit: cannot write %s\n", path.c_str());
    std::abort();
  }
}

std::vector<std::pair<std::string, std::string>> folder_snapshot(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    std::string what;
    // Links are tested first because the folder and regular-file tests follow them and would
    // report the target instead.
    if (e.is_symlink(ec))
      what = "<link>";
    else if (e.is_directory(ec))
      what = "<folder>";
    else if (e.is_regular_file(ec))
      what = try_read_file(e.path()).value_or("<unreadable>");
    else
      what = "<other>";
    out.emplace_back(e.path().filename().string(), std::move(what));
  }
  // Directory order is unspecified; sorting lets two snapshots be compared with ==.
  std::sort(out.begin(), out.end());
  return out;
}

void write_noise_file(const fs::path& path, std::uint64_t size) {
  auto r =
      shell("head -c " + std::to_string(size) + " /dev/urandom > " + shell_quote(path.string()));
  // The size is checked as well as the exit status, and only after success, since file_size()
  // throws for a missing file.
  if (!r.ok() || fs::file_size(path) != size) {
    std::fprintf(stderr, "testkit: cannot write %s: %s\n", path.c_str(), r.output.c_str());
    std::abort();
  }
}

std::string bsdtar_member(const fs::path& archive, const std::string& member) {
  // Uses popen rather than run(), which would mix bsdtar's error messages into the member's bytes.
  const std::string cmd =
      "LC_ALL=C.UTF-8 bsdtar -xOf " + shell_quote(archive.string()) + " " + shell_quote(member);
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[65536];
  for (std::size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
    out.append(buf, n);
  if (p) ::pclose(p);
  return out;
}

::testing::AssertionResult killed_midway_leaves_folder(const std::string& exe,
                                                       const std::string& archive,
                                                       plugin_protocol::Op op,
                                                       const fs::path& folder,
                                                       std::uint64_t bytes) {
  // Taken before the plugin starts, so anything it leaves behind at any stage counts as a change.
  const auto before = folder_snapshot(folder);
  auto host = TestHost::start(exe, {archive});
  if (!host) return ::testing::AssertionFailure() << "start: " << host.error();
  auto killed = host->kill_after_writing(std::move(op), bytes);
  // Two layers: an error means that the attempt itself failed, while a false value means that the
  // plugin answered before writing `bytes` bytes, so nothing was proved.
  if (!killed) return ::testing::AssertionFailure() << killed.error();
  if (!*killed) return ::testing::AssertionFailure() << "the request ended before it was half-way";
  const auto after = folder_snapshot(folder);
  if (after == before) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "the folder changed; now:";
  for (const auto& [name, data] : after)
    failure << " " << name << " (" << data.size() << " bytes)";
  return failure;
}

// Wraps the text in single quotes, where the shell expands nothing. A quote inside closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. Empty input gives '',
// which still counts as one argument.
std::string shell_quote(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

RunResult run(const std::vector<std::string>& argv, const std::string& cwd) {
  RunResult result;
  if (argv.empty()) return result;
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the program; the copies made by adddup2 as 1
  // and 2 stay open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // Drains the pipe before waiting, since a program blocked on a full pipe would never exit. End
  // of file comes only once all write ends are closed, including the parent's own, closed just
  // above.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // posix_spawnp returns the error number instead of setting errno. There is no child to wait for,
  // so status keeps its initial -1.
  if (spawned != 0) {
    result.output += "spawn " + argv[0] + ": " + std::to_string(spawned);
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit code 3 gives 3; death by SIGKILL gives -9.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return result;
}

RunResult shell(const std::string& command, const std::string& cwd) {
  return run({"/bin/sh", "-c", command}, cwd);
}

plugin_host::PluginTimeouts patient_timeouts() {
  using namespace std::chrono_literals;
  plugin_host::PluginTimeouts t;
  // One long limit for all four waits; only the grace period at closing is short.
  t.spawn = t.hello = t.quick = t.slow = 20s;
  t.close_grace = 500ms;
  return t;
}

std::vector<std::string> entry_names(const std::vector<plugin_host::VfsEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.is_dir ? e.name + "/" : e.name);
  return out;
}

ScopedEnv& ScopedEnv::set(std::string name, const std::optional<std::string>& value) {
  // The old value is copied into saved_ before setenv or unsetenv, which may invalidate the
  // pointer from getenv.
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so a variable set twice ends with its oldest value: saved "old" then "new", it
  // gets "new" back and then "old".
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

}  // namespace testkit
