/*
 * Installs a plugin from a chosen executable and removes installed ones. The caller first records
 * the file's size and SHA-256 and derives a target path; the install then copies the file into a
 * new folder of its own, compares the digest of the copy with the recorded one, runs the copy once
 * and reads the manifests that run wrote. The order matters: the copy gets execute permission only
 * after its digest matches, and a failure at any step after the folder is made deletes that
 * folder. Removal works on path names first and touches the disk only for folders below the
 * per-user one.
 */
#include "plugin_host/install.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include <plimbar/os_error.hpp>
#include <plimbar/unique_fd.hpp>
#include <plimbar/utf8.hpp>

namespace plugin_host {

namespace fs = std::filesystem;
using plimbar::os_error_with_code;
using plimbar::posix::UniqueFd;

namespace {

// Buffer size for hashing, copying and draining the child's pipes.
constexpr std::size_t READ_SIZE = 65536;
// Standard error beyond this is read and dropped: only its start is ever shown.
constexpr std::size_t STDERR_KEPT = 65536;
// A manifest file larger than this is not one.
constexpr std::uintmax_t MANIFEST_MAX = 1 << 20;
// Longest sleep between checks of the child, since poll wakes for pipe data but not for the
// child's exit.
constexpr std::chrono::milliseconds POLL_INTERVAL{50};

// A SHA-256 in progress. A failed set-up leaves `ctx` null, which makes `update` return false and
// `finish` return nothing, so callers need no separate check after construction.
struct DigestCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestCtx() {
    if (ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  DigestCtx(const DigestCtx&) = delete;
  DigestCtx& operator=(const DigestCtx&) = delete;
  ~DigestCtx() { EVP_MD_CTX_free(ctx); }
  bool update(const void* data, std::size_t n) {
    return ctx != nullptr && EVP_DigestUpdate(ctx, data, n) == 1;
  }
  // Ends the digest, so call it once, after the last `update`. The result is 64 lower-case hex
  // digits.
  std::optional<std::string> finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (ctx == nullptr || EVP_DigestFinal_ex(ctx, md.data(), &len) != 1 || len != 32)
      return std::nullopt;
    std::string out;
    for (unsigned int i = 0; i < len; ++i)
      out += hex_byte(md[i]);
    return out;
  }
};

std::string trimmed(std::string_view s) {
  const auto* ws = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// The fallback also replaces a value that is not valid UTF-8, not just an unset one.
std::string env_text(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || !plimbar::is_valid_utf8(v)) return fallback;
  return v;
}

// The file name as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_name(const fs::path& p) {
  const std::string raw = p.filename().string();
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    // The lead byte gives the expected length of the character; a piece that is cut short or
    // invalid costs one byte only. In "a\xFFb" the 0xFF asks for 4 bytes, 2 are left, so U+FFFD is
    // written and "b" is still read normally.
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    const std::string_view piece(raw.data() + i, std::min(len, raw.size() - i));
    if (piece.size() == len && plimbar::is_valid_utf8(piece)) {
      out += piece;
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Refuses names that would make a joined path mean the folder itself or its parent.
bool plain_component(const fs::path& name) {
  const std::string s = name.string();
  return !s.empty() && s != "." && s != "..";
}

// The folder the install made: removed whole when the install fails.
class NewFolder {
 public:
  explicit NewFolder(fs::path p) : path_(std::move(p)) {}
  NewFolder(const NewFolder&) = delete;
  NewFolder& operator=(const NewFolder&) = delete;
  // Runs on each early return of `install_plugin` once the folder exists. Errors are dropped,
  // because the install already has its own failure to report.
  ~NewFolder() {
    if (keep_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  void keep() { keep_ = true; }

 private:
  fs::path path_;
  bool keep_ = false;
};

// `error` is set when the run could not be started or followed to its end; `status` (in waitpid
// form) and `stderr_text` count only when it is empty.
struct RunOutcome {
  std::optional<std::string> error;
  int status = 0;
  std::string stderr_text;
};

// Runs the installed executable in its folder and waits for it and both of its pipes, all
// within the deadline.
RunOutcome run_once(const fs::path& exe, const fs::path& folder,
                    std::chrono::milliseconds deadline_after) {
  RunOutcome out;
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile. The copies made
  // on 1 and 2 by dup2 lose the flag, so the child keeps those.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    out.error = "IO error: " + os_error_with_code(errno);
    return out;
  }
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    out.error = "IO error: " + os_error_with_code(errno);
    return out;
  }
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  // The child gets these three variables and nothing else of this process's environment. The
  // strings must outlive the spawn call, as `envp` only points into them.
  std::string env_path = "PATH=" + env_text("PATH", "");
  std::string env_home = "HOME=" + env_text("HOME", "");
  std::string env_tmp = "TMPDIR=" + env_text("TMPDIR", "/tmp");
  char* envp[] = {env_path.data(), env_home.data(), env_tmp.data(), nullptr};
  std::string arg0 = exe.string();
  char* argv[] = {arg0.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  // The folder change happens before the executable is opened, so a relative `exe` would be looked
  // up inside `folder`; the caller passes an absolute path.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a time-out ends whatever it started too; default signal
  // handling and an empty mask whatever this process uses.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored SIGPIPE would otherwise stay ignored across exec.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int spawn_err = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the reads below would never see the end of the
  // pipes.
  out_write.reset();
  err_write.reset();
  if (spawn_err != 0) {
    out.error = "IO error: " + os_error_with_code(spawn_err);
    return out;
  }
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  const auto deadline = std::chrono::steady_clock::now() + deadline_after;
  std::optional<int> status;
  std::string err_bytes;
  bool err_overflow = false;
  std::array<char, READ_SIZE> buf{};
  // Each round reaps the child if it has exited, checks the deadline, then drains the pipes. The
  // loop ends normally only when the child is reaped and both pipes are closed, so a background
  // process still holding a pipe keeps it waiting until the deadline.
  for (;;) {
    if (!status) {
      int st = 0;
      const pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) {
        status = st;
      } else if (r < 0 && errno != EINTR) {
        out.error = "IO error: " + os_error_with_code(errno);
        return out;
      }
    }
    if (status && out_read.get() < 0 && err_read.get() < 0) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // Killing is not enough: the child has to be waited for, or it would remain as a zombie. An
      // exit already collected must not be waited for again.
      if (!status) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }
      char text[128];
      std::snprintf(text, sizeof text, "timed out after %.1fs — binary did not emit a manifest",
                    static_cast<double>(deadline_after.count()) / 1000.0);
      out.error = text;
      return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The added 1 keeps a remainder under a millisecond from becoming a zero wait and a busy loop:
    // 120 ms left gives 51, 0.4 ms left gives 1.
    const int wait_ms = static_cast<int>(std::min(left, POLL_INTERVAL).count()) + 1;
    std::array<pollfd, 2> fds{};
    nfds_t n = 0;
    if (out_read.get() >= 0) fds[n++] = {out_read.get(), POLLIN, 0};
    if (err_read.get() >= 0) fds[n++] = {err_read.get(), POLLIN, 0};
    // With both pipes closed `n` is 0 and this is a plain sleep until the next look at the child.
    const int ready = ::poll(fds.data(), n, wait_ms);
    // A time-out or an interrupted wait goes back to the exit and deadline checks.
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < n; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up is reported unasked, and the read
      // then returns 0 to mark the end.
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got > 0) {
        if (fds[i].fd == err_read.get()) {
          // With 60000 bytes kept and 10000 more read, room is 5536: that much is appended, the
          // rest is dropped and the overflow is noted.
          const auto room = STDERR_KEPT - std::min(STDERR_KEPT, err_bytes.size());
          err_bytes.append(buf.data(), std::min(room, static_cast<std::size_t>(got)));
          err_overflow = err_overflow || static_cast<std::size_t>(got) > room;
        }
        // Standard output is read but not kept; left unread, a full pipe would block the child
        // until the deadline.
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // End of the pipe (or a read error): this reader is done.
      if (fds[i].fd == out_read.get())
        out_read.reset();
      else
        err_read.reset();
    }
  }
  out.status = *status;
  // A pipe whose bytes are not text yields no text; a cut one keeps its whole characters.
  if (err_overflow)
    for (int k = 0; k < 3 && !err_bytes.empty() && !plimbar::is_valid_utf8(err_bytes); ++k)
      err_bytes.pop_back();
  out.stderr_text = plimbar::is_valid_utf8(err_bytes) ? trimmed(err_bytes) : std::string();
  return out;
}

// Exactly 1 MiB is still accepted. The size is checked before anything is loaded, and the caller
// treats no result as a file to skip.
std::optional<std::string> read_small_file(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec || size > MANIFEST_MAX) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  return s.str();
}

// Component by component, without touching the disk.
bool strictly_below(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  for (; i != inner.end(); ++i)
    if (!i->empty()) return true;
  return false;
}

bool has_dot_components(const fs::path& p) {
  for (const auto& c : p)
    if (c == "." || c == "..") return true;
  return false;
}

}  // namespace

// The high half comes first and the result is two characters in all cases: 0x0A gives "0a".
std::string hex_byte(std::uint8_t byte) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  return {DIGITS[byte >> 4], DIGITS[byte & 0x0F]};
}

// DIGEST_ERROR stands for every failure, whether opening, reading or hashing. An empty file is no
// failure and has an ordinary digest.
std::string file_sha256(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::string(DIGEST_ERROR);
  DigestCtx digest;
  std::vector<char> buf(READ_SIZE);
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::string(DIGEST_ERROR);
    if (got == 0) break;
    if (!digest.update(buf.data(), static_cast<std::size_t>(got))) return std::string(DIGEST_ERROR);
  }
  return digest.finish().value_or(std::string(DIGEST_ERROR));
}

// Does not fail: an unknown size becomes 0 and an unreadable file gets DIGEST_ERROR, which
// `install_plugin` later refuses. `path` is moved last because both steps before need it.
ChosenExecutable probe_executable(fs::path path) {
  ChosenExecutable out;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  out.size = ec ? 0 : static_cast<std::uint64_t>(size);
  out.digest = file_sha256(path);
  out.path = std::move(path);
  return out;
}

// The executable gets a folder of the same name: "/tmp/foo" with "/u/plugins" gives
// "/u/plugins/foo/foo". An empty path means there is no usable target.
fs::path install_target(const std::optional<fs::path>& user_dir, const fs::path& source) {
  if (!user_dir || user_dir->empty()) return {};
  const fs::path name = source.filename();
  if (!plain_component(name)) return {};
  return *user_dir / name / name;
}

plimbar::expected<std::vector<PluginManifest>, std::string> install_plugin(
    const InstallRequest& request) {
  using Result = plimbar::expected<std::vector<PluginManifest>, std::string>;
  auto fail = [](std::string text) -> Result { return plimbar::unexpected(std::move(text)); };
  // Only into a folder of its own directly below the per-user plugin folder: never into the
  // current folder, never over another plugin's files.
  if (!request.user_dir || request.user_dir->empty())
    return fail("IO error: there is no per-user plugin folder");
  // Both paths are made absolute and normal so that the parent comparison below can be by name
  // alone.
  fs::path user_dir = fs::absolute(*request.user_dir).lexically_normal();
  if (user_dir.filename().empty()) user_dir = user_dir.parent_path();  // a trailing separator
  const fs::path target = fs::absolute(request.target).lexically_normal();
  const fs::path folder = target.parent_path();
  // "/u/plugins/foo/foo" passes; "/u/plugins/foo" does not, as its folder's parent is "/u". Dots
  // are looked for in the path as requested, because normalising has already removed them from
  // `target`.
  if (!plain_component(target.filename()) || !plain_component(folder.filename()) ||
      folder.parent_path() != user_dir || has_dot_components(request.target))
    return fail("IO error: plugin has no parent directory");

  // 1. The ids already taken, disabled plugins included.
  std::set<std::string> installed;
  // This must come before the plugin runs, or its own fresh manifests would count as installed and
  // clash with themselves. The empty callback silences warnings about other plugins.
  for (const auto& m : load_plugin_registry(request.base, user_dir, [](const ManifestLogEvent&) {}))
    installed.insert(m.id);

  // 2. The per-user folder, then the plugin's own folder, made new.
  std::error_code ec;
  fs::create_directories(user_dir, ec);
  if (ec) return fail(os_error_with_code(ec.value()));
  // mkdir both tests and claims the name in one step, so two installs of the same plugin cannot
  // both go on.
  if (::mkdir(folder.c_str(), 0777) != 0) {
    const int err = errno;
    if (err == EEXIST)
      return fail("'" + lossy_name(target) +
                  "' is already installed — remove it first to reinstall.");
    return fail(os_error_with_code(err));
  }
  // Created only after mkdir succeeded; any earlier, an "already installed" failure would delete
  // the existing plugin.
  NewFolder made(folder);

  // 3. The private copy, digested as it is written.
  UniqueFd src(::open(request.source.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return fail("copy failed: " + os_error_with_code(errno));
  // The file must be new and starts without execute permission, which it gets only once the digest
  // matches.
  UniqueFd dst(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (dst.get() < 0) return fail("copy failed: " + os_error_with_code(errno));
  DigestCtx digest;
  std::vector<char> buf(READ_SIZE);
  for (;;) {
    ssize_t got = ::read(src.get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("copy failed: " + os_error_with_code(errno));
    if (got == 0) break;
    // The bytes hashed are the very ones written below, so the digest describes the copy even if
    // the source changes during the read.
    digest.update(buf.data(), static_cast<std::size_t>(got));
    std::size_t done = 0;
    // A write may take only part of the buffer, so it goes on from `done` until the whole chunk is
    // out.
    while (done < static_cast<std::size_t>(got)) {
      const ssize_t w = ::write(dst.get(), buf.data() + done, static_cast<std::size_t>(got) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("copy failed: " + os_error_with_code(errno));
      done += static_cast<std::size_t>(w);
    }
  }
  src.reset();
  // 4. What runs is what the user checked.
  const auto copied = digest.finish();
  if (request.digest == DIGEST_ERROR)
    return fail("the file could not be read when it was chosen, so its SHA-256 is unknown");
  if (!copied || *copied != request.digest)
    return fail("the file changed after it was chosen (its SHA-256 is now " +
                copied.value_or(std::string(DIGEST_ERROR)) + ")");
  // Changes the mode through the open descriptor, so it applies to the file just written whatever
  // its path now names.
  if (::fchmod(dst.get(), 0755) != 0) return fail("chmod failed: " + os_error_with_code(errno));
  // The copy must be closed before it runs, since Linux refuses to execute a file open for
  // writing. Closing by hand also shows late write errors, and `release` prevents a second close.
  if (::close(dst.release()) != 0) return fail("copy failed: " + os_error_with_code(errno));

  // 5. One run, bounded as a whole by the deadline.
  RunOutcome run = run_once(target, folder, request.deadline);
  if (run.error) return fail(*run.error);
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    // A child ended by a signal has no exit code and is reported as -1.
    const int code = WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1;
    if (run.stderr_text.empty()) return fail("binary exited with code " + std::to_string(code));
    return fail("binary exited with code " + std::to_string(code) + ": " + run.stderr_text);
  }

  // 6. Its manifests: the `.toml` files of the new folder, nothing below it.
  std::vector<fs::path> emitted;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("IO error: " + os_error_with_code(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".toml") continue;
    std::error_code sec;
    // The type is taken without following links, so a linked manifest is passed over, as is a
    // folder named x.toml.
    if (!fs::is_regular_file(fs::symlink_status(p, sec)) || sec) continue;
    emitted.push_back(p);
  }
  if (emitted.empty()) return fail("binary ran but wrote no .toml manifest file");
  // Sorting fixes the order of the returned records, which the folder listing does not.
  std::sort(emitted.begin(), emitted.end());
  std::vector<PluginManifest> records;
  // Files that cannot be read or parsed are skipped without a message; one good manifest is enough
  // for success.
  for (const auto& p : emitted) {
    auto text = read_small_file(p);
    if (!text) continue;
    auto parsed = parse_manifest(*text);
    if (!parsed) continue;
    parsed->dir = folder;
    records.push_back(std::move(*parsed));
  }
  if (records.empty()) return fail("could not parse any of the emitted manifest files");
  std::string clashes;
  for (const auto& r : records) {
    if (!installed.contains(r.id)) continue;
    // The separator carries the inner quotes and the message adds the outer ones: ids a and b come
    // out as 'a', 'b'.
    if (!clashes.empty()) clashes += "', '";
    clashes += r.id;
  }
  if (!clashes.empty())
    return fail("a plugin with id '" + clashes + "' is already installed — remove it first.");
  // The last step that decides: every return before this one deletes the new folder with all its
  // contents.
  made.keep();
  return records;
}

// Decides from the path text alone, without the disk. Dots are refused because a comparison by
// component would take "/u/plugins/../x" for a path below "/u/plugins".
bool plugin_folder_removable(const fs::path& folder, const std::optional<fs::path>& user_dir) {
  if (!user_dir || user_dir->empty() || folder.empty()) return false;
  if (!folder.is_absolute() || !user_dir->is_absolute()) return false;
  if (has_dot_components(folder) || has_dot_components(*user_dir)) return false;
  return strictly_below(folder, *user_dir);
}

// False means nothing was touched. True means removal was attempted: files that could not be
// deleted are added to `failures`, and the folder itself goes only if it ends up empty.
bool remove_plugin_folder(const fs::path& folder, const std::optional<fs::path>& user_dir,
                          std::vector<std::pair<std::string, std::string>>& failures) {
  if (!plugin_folder_removable(folder, user_dir)) return false;
  std::error_code ec;
  // A link in place of the folder is never followed into someone else's files.
  if (!fs::is_directory(fs::symlink_status(folder, ec)) || ec) return false;
  // Paths are collected first so that the folder does not change while it is being listed.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const auto st = fs::symlink_status(it->path(), sec);
    if (sec) continue;
    // Takes regular files of any name, plus anything ending in .toml, such as a link, where unlink
    // removes the link and not its target. Subfolders and other links stay.
    if (fs::is_regular_file(st) || it->path().extension() == ".toml") doomed.push_back(it->path());
  }
  for (const auto& p : doomed) {
    if (fs::is_directory(fs::symlink_status(p, ec))) continue;  // a folder named x.toml stays
    if (::unlink(p.c_str()) != 0) failures.emplace_back(p.string(), os_error_with_code(errno));
  }
  ::rmdir(folder.c_str());
  return true;
}

}  // namespace plugin_host
