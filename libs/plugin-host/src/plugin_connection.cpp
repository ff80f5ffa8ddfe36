// Closing a plugin process and capturing its standard error.
#include "plugin_host/plugin_connection.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>

#include <plimbar/utf8.hpp>

#include "plugin_host/host_log.hpp"
#include "plugin_protocol/wire.hpp"

namespace plugin_host {
namespace {

// Resetting to -1 makes a second call harmless, which matters because close_plugin closes the
// stream and the destructor then does so again.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// How a reaped child ended, as its waitid record tells.
std::string end_text(const siginfo_t& info) {
  // SIGKILL reads "killed by signal 9 (SIGKILL)"; sigabbrev_np returns the name without "SIG", or
  // null for a number it does not know.
  if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
  const char* name = ::sigabbrev_np(info.si_status);
  return "killed by signal " + std::to_string(info.si_status) +
         (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
}

// The kill has to come before the wait, which blocks until the child has ended. Setting pid to -1
// afterwards makes another call return at once. The result is empty if there was no child or the
// wait failed.
std::string kill_and_reap(plugin_protocol::SpawnedChild& child) {
  if (child.pid <= 0) return {};
  // Through the pidfd: a reused process id is never signalled.
  if (child.pidfd >= 0) (void)plugin_protocol::pidfd_signal(child.pidfd, SIGKILL);
  siginfo_t info{};
  int rc = 0;
  while ((rc = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED)) < 0 &&
         errno == EINTR) {
  }
  child.pid = -1;
  return rc == 0 ? end_text(info) : std::string();
}

// Closes descriptors only, so a running child must be reaped first: the pidfd is needed to signal
// it.
void release(plugin_protocol::SpawnedChild& child) {
  close_fd(child.pidfd);
  close_fd(child.stdin_fd);
  close_fd(child.stderr_fd);
}

// Waits up to `grace` for the child to exit, then kills it; reaps it either way. Returns how
// it ended.
std::string finish(plugin_protocol::SpawnedChild child, std::chrono::milliseconds grace) {
  std::string ended;
  if (child.pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      siginfo_t info{};
      const int rc = ::waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED | WNOHANG);
      // With WNOHANG, waitid also returns 0 while the child is still running; si_pid stays 0 then
      // and tells the two cases apart.
      if (rc == 0 && info.si_pid != 0) {
        child.pid = -1;  // reaped
        ended = end_text(info);
        break;
      }
      // The exit check above runs before the deadline check, so even a grace of 0 notices a child
      // that has already ended. A failed wait goes straight to the kill.
      if (rc != 0 || std::chrono::steady_clock::now() >= deadline) {
        ended = kill_and_reap(child);
        // On a timeout this replaces the signal text, so a grace of 500 gives "killed after 500
        // ms".
        if (rc == 0) ended = "killed after " + std::to_string(grace.count()) + " ms";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  release(child);
  return ended;
}

// Length of a White_Space character that ends `s`, 0 when none does.
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  const char c = s.back();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::array<std::string_view, 17> wide{
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF"};
  // Returns the full byte length, so clean_line removes a multi-byte space whole and never leaves
  // half a character.
  for (auto w : wide)
    if (s.ends_with(w)) return w.size();
  if (s.ends_with("\xE2\x81\x9F") || s.ends_with("\xE3\x80\x80")) return 3;
  return 0;
}

std::string clean_line(std::string_view raw, const std::vector<std::string>& secrets) {
  std::string line(raw);
  // Secrets are replaced in the raw bytes, before the lossy conversion could alter them and hide a
  // match.
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t pos = 0; (pos = line.find(secret, pos)) != std::string::npos;) {
      line.replace(pos, secret.size(), "[redacted]");
      // Skips the 10 characters of "[redacted]"; a secret such as "red" would otherwise be found
      // inside the marker again and loop forever.
      pos += 10;
    }
  }
  std::string text = plimbar::utf8_lossy(line, plimbar::Utf8Replace::Byte);
  // Trimming comes before the control check, so the "\r" of a CRLF line vanishes instead of
  // becoming a replacement character.
  while (std::size_t n = trailing_space(text))
    text.resize(text.size() - n);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      out += "\xEF\xBF\xBD";  // a control character could forge log lines or terminal codes
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      out += "\xEF\xBF\xBD";  // C1 controls
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

// The source is emptied because its destructor still runs and would otherwise kill the child that
// now belongs to this object.
PluginConnection::PluginConnection(PluginConnection&& other) noexcept
    : child(other.child), stream(other.stream) {
  other.child = {};
  other.stream = -1;
}

// The connection held so far is shut down without grace before the new one is taken over. The
// self-check keeps an object from killing its own child.
PluginConnection& PluginConnection::operator=(PluginConnection&& other) noexcept {
  if (this != &other) {
    close_fd(stream);
    kill_and_reap(child);
    release(child);
    child = other.child;
    stream = other.stream;
    other.child = {};
    other.stream = -1;
  }
  return *this;
}

// Kills at once; close_plugin is the way to give the plugin time to finish.
PluginConnection::~PluginConnection() {
  close_fd(stream);
  kill_and_reap(child);
  release(child);
}

// "/opt/x/run" gives "run"; a path that ends in a slash, "." or ".." has no usable name and is
// kept whole.
std::string plugin_label(std::string_view exe) {
  const auto slash = exe.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
  return plimbar::utf8_lossy(name.empty() || name == "." || name == ".." ? exe : name,
                             plimbar::Utf8Replace::Byte);
}

std::string close_plugin(PluginConnection connection, std::chrono::milliseconds grace) {
  close_fd(connection.stream);
  // Taking the child out leaves the destructor of `connection` nothing to kill during the grace
  // period.
  return finish(std::exchange(connection.child, {}), grace);
}

// Returns without waiting as long as a thread can be started. If not, the catch finishes the child
// on the calling thread and can block for the whole grace period.
void close_plugin_in_background(PluginConnection connection, std::chrono::milliseconds grace) {
  close_fd(connection.stream);
  auto child = std::exchange(connection.child, {});
  try {
    std::thread([child, grace] { finish(child, grace); }).detach();
  } catch (const std::system_error&) {
    finish(child, grace);
  }
}

// Takes ownership of `fd` and reads until end of file or an error. Reading goes on after the log
// budget is spent, since a plugin would block on a full pipe if nobody drained it.
void pump_plugin_stderr(std::string label, int fd, std::vector<std::string> secrets) {
  std::string line;
  line.reserve(STDERR_LINE_CAP);
  std::uint64_t logged = 0;
  bool suppressed = false;
  auto emit = [&] {
    if (line.empty()) return;
    // The budget counts raw bytes and is checked before a line is added, so the last line logged
    // may go past it. After that, one notice is logged and the rest is dropped.
    if (logged < STDERR_BUDGET) {
      host_log(LogLevel::Warn, "plugin_host", clean_line(line, secrets), {{"plugin", label}});
      logged += line.size();
    } else if (!suppressed) {
      suppressed = true;
      host_log(LogLevel::Warn, "plugin_host", "further plugin output suppressed",
               {{"plugin", label}});
    }
    line.clear();
  };
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        emit();
        continue;
      }
      line.push_back(buf[i]);
      // Splits an overlong line so memory stays bounded. A newline right after a full piece finds
      // `line` empty and logs nothing.
      if (line.size() >= STDERR_LINE_CAP) emit();
    }
  }
  // Logs a last line that ended without a newline.
  emit();
  ::close(fd);
}

// Owns `fd` from the call on: the pump closes it at the end, or the catch does when no thread
// could be started.
void start_stderr_reader(std::string label, int fd, std::vector<std::string> secrets) {
  try {
    std::thread([label, fd, secrets = std::move(secrets)]() mutable {
      // Thread names hold 15 bytes.
      const std::string name = ("plugin-stderr-" + label).substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      pump_plugin_stderr(std::move(label), fd, std::move(secrets));
    }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Steps back over continuation bytes so no character is split: "né" with limit 2 would cut
  // inside the two-byte "é", so cut drops to 1 and the result is "n…". The ellipsis comes on top
  // of `limit`, adding 3 bytes in UTF-8.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

}  // namespace plugin_host
