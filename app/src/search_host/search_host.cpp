#include "search_host/search_host.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include <fmt/format.h>
#include <plimbar/os_error.hpp>
#include <plimbar/utf8.hpp>

extern char** environ;

namespace plimbar::search_host {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

fs::path temp_dir() {
  const char* env = std::getenv("TMPDIR");
  return (env != nullptr && *env != '\0') ? fs::path(env) : fs::path("/tmp");
}

// A new folder `prefix` + six random letters and digits in the temporary folder, mode 0700.
plimbar::expected<fs::path, std::string> make_private_folder(const std::string& prefix) {
  std::string templ = (temp_dir() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return plimbar::unexpected(plimbar::os_error_text(errno));
  return fs::path(templ);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Opens an existing log for writing only when it is a plain file of this user: a log path is
// never a way to write into someone else's file.
int open_own_file(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starts the search with an empty log: a new file where there is none, else this user's own
// plain file emptied. Failures are ignored: the search goes on without its log.
void empty_log(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    fd = open_own_file(path, 0);
    if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
      // left as it is
    }
  }
  if (fd >= 0) ::close(fd);
}

void append_log(const fs::path& path, std::string_view entry) {
  const int fd = open_own_file(path, O_APPEND | O_CREAT);
  if (fd < 0) return;
  (void)write_all(fd, entry);
  ::close(fd);
}

// Lines of the worker's output, each waited for at most a given time. A partly received line
// stays in the buffer for the next call.
class LineReader {
 public:
  enum class Result { Line, Timeout, End, Error };

  explicit LineReader(int fd) : fd_(fd) {}

  // True when a whole line is already buffered, so that the next read returns at once.
  bool has_line() const { return buf_.find('\n', scanned_) != std::string::npos; }

  // A line is handed out as a view into the reader's buffer: valid until the next call.
  Result next(std::chrono::milliseconds wait, std::string_view& line) {
    std::optional<Clock::time_point> deadline;
    for (;;) {
      if (const auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        line = std::string_view(buf_).substr(start_, nl - start_);
        start_ = scanned_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return plimbar::is_valid_utf8(line) ? Result::Line : Result::Error;
      }
      // The clock is read only when the reader has to wait.
      if (!deadline) deadline = Clock::now() + wait;
      // The lines taken are dropped only when more must be read, not one by one.
      buf_.erase(0, start_);
      start_ = 0;
      scanned_ = buf_.size();
      if (eof_) return Result::End;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Result::Error;
      }
      if (r == 0) return Result::Timeout;
      // A pipe's worth at a time: fewer, larger batches while hits pour in.
      const std::size_t old = buf_.size();
      buf_.resize(old + kChunk);
      const ssize_t n = ::read(fd_, buf_.data() + old, kChunk);
      buf_.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Result::Error;
      }
      if (n == 0) {
        // A last line without its newline is not a record: the worker died while writing it.
        eof_ = true;
        return Result::End;
      }
    }
  }

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  int fd_;
  std::string buf_;
  std::size_t start_ = 0;    // where the first line not yet taken begins
  std::size_t scanned_ = 0;  // up to where no newline was found
  bool eof_ = false;
};

// Gathers events into batches: what was read in one go travels together, and a batch goes out
// before the host waits for more output, after 256 events, after 30 ms, or with an end.
class Batcher {
 public:
  explicit Batcher(const SearchSink& sink) : sink_(sink) {}

  bool push(SearchEvent event) {
    if (!alive_) return false;
    if (pending_.empty()) {
      pending_.reserve(kBatchEvents);
      first_ = Clock::now();
    }
    const bool terminal = event.terminal();
    pending_.push_back(std::move(event));
    // The age of the batch is looked at every few events rather than for each one: the clock
    // is a good part of what a hit costs here.
    if (terminal || pending_.size() >= kBatchEvents ||
        (pending_.size() % 16 == 0 && Clock::now() - first_ >= std::chrono::milliseconds(30)))
      return flush();
    return true;
  }

  bool flush() {
    if (!alive_ || pending_.empty()) return alive_;
    std::vector<SearchEvent> batch;
    batch.swap(pending_);
    alive_ = sink_(std::move(batch));
    return alive_;
  }

 private:
  static constexpr std::size_t kBatchEvents = 256;
  const SearchSink& sink_;
  std::vector<SearchEvent> pending_;
  Clock::time_point first_;
  bool alive_ = true;
};

// A running worker; killed and reaped when dropped.
struct Worker {
  pid_t pid = -1;
  int in = -1;   // the worker's standard input, held open and never written
  int out = -1;  // its standard output

  Worker() = default;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() {
    close_output();
    close_input();
    kill_and_wait();
  }

  void close_input() {
    if (in >= 0) ::close(in);
    in = -1;
  }
  void close_output() {
    if (out >= 0) ::close(out);
    out = -1;
  }
  void kill_and_wait() {
    if (pid <= 0) return;
    if (::kill(pid, SIGKILL) == 0 || errno == ESRCH) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
  }
};

// Starts the worker on the request file; an error is the system's text.
plimbar::expected<void, std::string> spawn_worker(const fs::path& program,
                                                  const fs::path& request_file, Worker& w) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return plimbar::unexpected(plimbar::os_error_text(errno));
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return plimbar::unexpected(plimbar::os_error_text(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string prog = program.string();
  const std::string req = request_file.string();
  std::string flag = "--manifest";
  char* argv[] = {const_cast<char*>(prog.c_str()), flag.data(), const_cast<char*>(req.c_str()),
                  nullptr};
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (err != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return plimbar::unexpected(plimbar::os_error_text(err));
  }
  w.pid = pid;
  w.in = in_pipe[1];
  w.out = out_pipe[0];
  return {};
}

enum class RunEnd { Done, Error, Cancelled, Crashed };

const nlohmann::json* path_of(const nlohmann::json& record) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find("path");
  return (it != record.end() && it->is_string()) ? &*it : nullptr;
}

// The path records the worker writes: {"v":1,"<kind>":{"path":"<path>"}}.
struct PlainRecord {
  enum class Kind : std::uint8_t { Hit, Checkpoint } kind;
  std::string_view path;
};

// Takes apart a hit or checkpoint line of exactly the worker's own shape whose path needs no
// unescaping (no quote, backslash or control character). Such a line means the same to the JSON
// parser; every other line goes through the parser.
std::optional<PlainRecord> plain_path_record(std::string_view line) {
  constexpr std::string_view head = R"({"v":1,")";
  constexpr std::string_view middle = R"(":{"path":")";
  constexpr std::string_view tail = R"("}})";
  if (line.size() < head.size() + tail.size() || !line.starts_with(head) || !line.ends_with(tail))
    return std::nullopt;
  line.remove_prefix(head.size());
  line.remove_suffix(tail.size());
  constexpr std::string_view hit = "hit";
  constexpr std::string_view checkpoint = "checkpoint";
  PlainRecord record{};
  if (line.starts_with(hit)) {
    record.kind = PlainRecord::Kind::Hit;
    line.remove_prefix(hit.size());
  } else if (line.starts_with(checkpoint)) {
    record.kind = PlainRecord::Kind::Checkpoint;
    line.remove_prefix(checkpoint.size());
  } else {
    return std::nullopt;
  }
  if (!line.starts_with(middle)) return std::nullopt;
  line.remove_prefix(middle.size());
  for (const char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '"' || c == '\\') return std::nullopt;
  }
  record.path = line;
  return record;
}

// Handles one record line; returns how it ended the run, if it did.
std::optional<RunEnd> handle_record(std::string_view line, Batcher& out,
                                    std::optional<std::string>& checkpoint) {
  if (const auto plain = plain_path_record(line)) {
    if (plain->kind == PlainRecord::Kind::Checkpoint) {
      checkpoint.emplace(plain->path);
      return std::nullopt;
    }
    if (!out.push({SearchEvent::Kind::Hit, std::string(plain->path)})) return RunEnd::Cancelled;
    return std::nullopt;
  }
  const auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  if (const auto it = j.find("hit"); it != j.end()) {
    if (const auto* p = path_of(*it))
      if (!out.push({SearchEvent::Kind::Hit, p->get<std::string>()})) return RunEnd::Cancelled;
    return std::nullopt;
  }
  if (const auto it = j.find("failed"); it != j.end()) {
    if (const auto* p = path_of(*it))
      if (!out.push({SearchEvent::Kind::Failed, p->get<std::string>()})) return RunEnd::Cancelled;
    return std::nullopt;
  }
  if (const auto it = j.find("checkpoint"); it != j.end()) {
    if (const auto* p = path_of(*it)) checkpoint = p->get<std::string>();
    return std::nullopt;
  }
  if (j.contains("done")) {
    out.push({SearchEvent::Kind::Done, {}});
    return RunEnd::Done;
  }
  if (const auto it = j.find("error"); it != j.end()) {
    std::string msg = "worker reported an error";
    if (it->is_object())
      if (const auto m = it->find("msg"); m != it->end() && m->is_string()) msg = *m;
    out.push({SearchEvent::Kind::Error, std::move(msg)});
    return RunEnd::Error;
  }
  return std::nullopt;
}

RunEnd run_once(const SearchRequest& request, const fs::path& request_file, Batcher& out,
                std::optional<std::string>& checkpoint) {
  Worker w;
  if (auto started = spawn_worker(request.worker, request_file, w); !started) {
    out.push({SearchEvent::Kind::Error,
              fmt::format("spawn {}: {}", request.worker.string(), started.error())});
    return RunEnd::Error;
  }
  LineReader reader(w.out);
  std::string_view line;
  for (;;) {
    if (request.cancel && request.cancel->load()) {
      w.kill_and_wait();
      out.push({SearchEvent::Kind::Cancelled, {}});
      return RunEnd::Cancelled;
    }
    // Everything read so far goes out before the host waits for the worker.
    if (!reader.has_line() && !out.flush()) return RunEnd::Cancelled;
    switch (reader.next(std::chrono::milliseconds(100), line)) {
      case LineReader::Result::Timeout:
        continue;
      case LineReader::Result::End:
      case LineReader::Result::Error:
        // A worker that keeps writing would block on a full pipe and never exit: stop it
        // before waiting for it.
        w.close_output();
        w.close_input();
        w.kill_and_wait();
        return RunEnd::Crashed;
      case LineReader::Result::Line:
        if (const auto end = handle_record(line, out, checkpoint)) return *end;
        continue;
    }
  }
}

bool same_path(const std::string& a, const std::string& b) {
  return fs::path(a) == fs::path(b);
}

}  // namespace

plimbar::expected<std::pair<fs::path, fs::path>, std::string> write_private_temp_file(
    const std::string& prefix, const std::string& file_name, std::string_view bytes) {
  auto folder = make_private_folder(prefix);
  if (!folder) return plimbar::unexpected(folder.error());
  const fs::path file = *folder / file_name;
  const auto fail = [&](int err) {
    std::error_code ec;
    fs::remove_all(*folder, ec);
    return plimbar::unexpected(plimbar::os_error_text(err));
  };
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(errno);
  if (!write_all(fd, bytes)) {
    const int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(errno);
  return std::pair{*folder, file};
}

plimbar::expected<std::pair<fs::path, fs::path>, std::string> write_temp_manifest(
    const std::string& prefix, const nlohmann::ordered_json& document) {
  std::string bytes;
  try {
    bytes = document.dump();
  } catch (const nlohmann::json::exception& e) {
    return plimbar::unexpected(std::string(e.what()));
  }
  return write_private_temp_file(prefix, "manifest.json", bytes);
}

nlohmann::ordered_json search_request_document(const SearchRequest& request,
                                               const std::vector<std::string>& skip_paths) {
  nlohmann::ordered_json doc;
  doc["v"] = 1;
  doc["root"] = request.root.string();
  doc["mask"] = request.mask;
  doc["exclude"] = request.exclude;
  doc["follow_symlinks"] = false;
  if (request.content) {
    const auto& c = *request.content;
    nlohmann::ordered_json content;
    content["query"] = c.query;
    content["mode"] = c.mode == ContentMode::Regex ? "regex"
                      : c.mode == ContentMode::Hex ? "hex"
                                                   : "literal";
    content["case_sensitive"] = c.case_sensitive;
    content["whole_word"] = c.whole_word;
    content["negative"] = c.negative;
    doc["content"] = std::move(content);
  } else {
    doc["content"] = nullptr;
  }
  doc["skip_paths"] = skip_paths;
  if (request.log_path)
    doc["log_path"] = request.log_path->string();
  else
    doc["log_path"] = nullptr;
  return doc;
}

std::string crash_log_entry(std::int64_t unix_seconds, const std::string& path) {
  const std::time_t t = static_cast<std::time_t>(std::max<std::int64_t>(unix_seconds, 0));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format(
      "[{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z] subprocess died (signal=unknown) "
      "while scanning {}\n\n",
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, path);
}

void run_search_worker(const SearchRequest& request, const SearchSink& sink) {
  Batcher out(sink);
  if (request.log_path) empty_log(*request.log_path);
  std::vector<std::string> skip_paths;
  std::uint8_t crashes = 0;
  for (;;) {
    if (request.cancel && request.cancel->load()) {
      out.push({SearchEvent::Kind::Cancelled, {}});
      return;
    }
    auto manifest =
        write_temp_manifest("plimbar-search-", search_request_document(request, skip_paths));
    if (!manifest) {
      out.push({SearchEvent::Kind::Error, "prepare manifest: " + manifest.error()});
      return;
    }
    std::optional<std::string> checkpoint;
    const RunEnd end = run_once(request, manifest->second, out, checkpoint);
    std::error_code ec;
    fs::remove_all(manifest->first, ec);
    if (end != RunEnd::Crashed) {
      out.flush();
      return;
    }
    const std::string crashed = checkpoint.value_or("<unknown>");
    if (request.log_path)
      append_log(*request.log_path,
                 crash_log_entry(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count(),
                                 crashed));
    out.push({SearchEvent::Kind::Crashed, crashed});
    ++crashes;
    if (crashes >= kSearchCrashLimit) {
      out.push({SearchEvent::Kind::Error,
                fmt::format("search worker crashed {} times in a row — aborting. See the search "
                            "log for details.",
                            kSearchCrashLimit)});
      return;
    }
    if (std::none_of(skip_paths.begin(), skip_paths.end(),
                     [&](const std::string& p) { return same_path(p, crashed); }))
      skip_paths.push_back(crashed);
  }
}

SearchLogFolder::~SearchLogFolder() {
  if (folder_) {
    std::error_code ec;
    fs::remove_all(*folder_, ec);
  }
}

std::optional<fs::path> SearchLogFolder::log_path(std::uint64_t search_id) {
  std::lock_guard lock(mutex_);
  if (!folder_) {
    auto made = make_private_folder("plimbar-search-");
    if (!made) return std::nullopt;
    folder_ = std::move(*made);
  }
  return *folder_ / fmt::format("plimbar_search-{}.log", search_id);
}

SearchChannel::SearchChannel(std::size_t slots) : state_(std::make_shared<State>()) {
  state_->free = slots;
}

std::shared_ptr<void> SearchChannel::acquire(const std::function<bool()>& give_up) {
  {
    std::unique_lock lock(state_->mutex);
    while (state_->free == 0) {
      if (give_up()) break;
      state_->freed.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (state_->free > 0)
      --state_->free;
    else
      return nullptr;  // taken beyond the bound; nothing to give back
  }
  return std::shared_ptr<void>(state_.get(), [st = state_](void*) {
    {
      std::lock_guard lock(st->mutex);
      ++st->free;
    }
    st->freed.notify_one();
  });
}

}  // namespace plimbar::search_host
