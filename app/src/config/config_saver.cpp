#include "config/config_saver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include <plimbar/os_error.hpp>
#include <plimbar_posix/rename.hpp>
#include <plimbar_posix/replacer.hpp>

#include "plimbar/utf8.hpp"
#include "runtime/dirs.hpp"
#include "runtime/logging.hpp"

namespace plimbar::config {
namespace fs = std::filesystem;

plimbar::expected<void, std::string> write_config(const fs::path& path, const Config& config) {
  fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return plimbar::unexpected(os_error_with_code(ec.value()));
  }
  std::string text = render_config(config);

  // Written beside the file and synced before it takes the name, so a crash leaves either
  // the old file or the new one; an existing file keeps its mode, a new one gets 0666 less
  // the umask; through a symbolic link the file it names is replaced and the link stays.
  posix::ReplaceOptions options;
  options.mode = posix::ReplaceMode::Replace;
  options.sync = posix::SyncMode::Always;
  auto written = posix::replace_file_contents(path.string(), text, options);
  if (!written) return plimbar::unexpected(os_error_with_code(written.error().code));
  return {};
}

ConfigSnapshot ConfigSaver::snapshot(const Config& live) {
  return ConfigSnapshot{live, next_sequence_.fetch_add(1) + 1};
}

plimbar::expected<void, std::string> ConfigSaver::save(ConfigSnapshot snapshot) {
  {
    std::lock_guard lock(pending_mutex_);
    if (!pending_ || snapshot.sequence > pending_->sequence) pending_ = std::move(snapshot);
  }
  std::lock_guard write_lock(write_mutex_);
  std::optional<ConfigSnapshot> newest;
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_ && pending_->sequence > written_sequence_) {
      newest = std::move(pending_);
      pending_.reset();
    }
  }
  if (!newest) return {};  // a newer snapshot is already on disk
  if (!checked_existing_) {
    // Overwriting a file that could not be moved aside would lose it: keep the snapshot for
    // the next save instead.
    if (auto kept = preserve_unreadable_file(); !kept) {
      std::lock_guard lock(pending_mutex_);
      if (!pending_) pending_ = std::move(newest);
      return kept;
    }
    checked_existing_ = true;
  }
  auto result = write_config(path_, newest->config);
  if (result) written_sequence_ = newest->sequence;
  return result;
}

plimbar::expected<void, std::string> ConfigSaver::preserve_unreadable_file() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};  // missing (or unreadable: then the write fails as well)
  std::string text;
  char buf[65536];
  bool read_ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_ok = false;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!read_ok) return {};  // a folder: the rename over it fails and reports
  if (plimbar::is_valid_utf8(text) && parse_config(text)) return {};

  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  int code = EEXIST;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path target = path_;
    target += fmt::format(".invalid-{}", stamp);
    if (attempt > 0) target += fmt::format("-{}", attempt);
    code = posix::rename_no_replace(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(),
                                    posix::DanglingLink::Occupies);
    if (code == 0) {
      runtime::log_warn("plimbar::config",
                        "config file could not be loaded; kept it aside before saving",
                        {{"path", path_.string()}, {"moved_to", target.string()}});
      return {};
    }
    if (code != EEXIST) break;
  }
  std::string err = os_error_with_code(code);
  runtime::log_warn("plimbar::config", "could not move the unloadable config file aside",
                    {{"path", path_.string()}, {"error", err}});
  return plimbar::unexpected(err);
}

}  // namespace plimbar::config
