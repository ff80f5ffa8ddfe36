#pragma once
// A panel over real folders, driven message by message. Its tasks run on a manual executor
// with a manual clock, so a test decides when a listing answers and when a timer fires.
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "panel/panel_state.hpp"
#include "runtime/executor.hpp"
#include "testkit/mem_vfs.hpp"
#include "vfs/local_vfs.hpp"

namespace plimbar::paneltest {

using namespace plimbar::panel;
using plugin_host::VfsError;
using plugin_host::VfsResult;

// A file of `size` bytes with a modification time of `mtime` seconds.
inline void make_file(const std::filesystem::path& p, std::size_t size, std::int64_t mtime = 0) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(size, 'x');
  if (mtime != 0) {
    const struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(p.c_str(), tv);
  }
}

inline void make_dir(const std::filesystem::path& p, std::int64_t mtime = 0) {
  std::filesystem::create_directories(p);
  if (mtime != 0) {
    const struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes(p.c_str(), tv);
  }
}

// A store that lists nothing until it is unlocked with its password.
class LockedMemVfs : public fstest::MemVfs {
 public:
  explicit LockedMemVfs(std::string password)
      : MemVfs({}, "plugin"), password_(std::move(password)) {}
  VfsResult<std::vector<VfsEntry>> list_dir(std::string_view p) const override {
    if (!unlocked_.load()) return std::unexpected(VfsError::password_required("locked"));
    return MemVfs::list_dir(p);
  }
  VfsResult<void> unlock(std::string password) const override {
    if (password != password_) return std::unexpected(VfsError::wrong_password("wrong"));
    unlocked_.store(true);
    return {};
  }

 private:
  std::string password_;
  mutable std::atomic<bool> unlocked_{false};
};

// A store reached over a connection: its paths are shown behind its location text.
class LabelledMemVfs : public fstest::MemVfs {
 public:
  explicit LabelledMemVfs(std::string label) : MemVfs({}, "plugin"), label_(std::move(label)) {}
  std::string root_label() const override { return label_; }

 private:
  std::string label_;
};

struct PanelRig {
  runtime::ManualClock clock;
  runtime::ManualExecutor<PanelMessage> exec{clock};
  PanelState panel;

  PanelRig(VfsHandle vfs, std::string path) {
    auto [p, task] = PanelState::create(std::move(vfs), std::move(path), vfs::local_vfs());
    panel = std::move(p);
    exec.run(std::move(task));
  }
  explicit PanelRig(const std::filesystem::path& local, bool settled = true)
      : PanelRig(vfs::local_vfs(), local.string()) {
    if (settled) settle();
  }

  // Applies one message; its task waits in the executor.
  void send(PanelMessage m) { exec.run(panel.update(std::move(m))); }
  // Runs every waiting job, feeding each answer back to the panel, until none is left.
  void settle() {
    exec.settle([this](PanelMessage m) { return panel.update(std::move(m)); });
  }
  // `send`, then `settle`.
  void go(PanelMessage m) {
    send(std::move(m));
    settle();
  }
  // Moves the clock and applies the timers that fell due.
  void advance(std::chrono::milliseconds d) {
    for (PanelMessage& m : exec.advance(d))
      exec.run(panel.update(std::move(m)));
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const VfsEntry* e : panel.visible_entries())
      out.push_back(e->name);
    return out;
  }
  // The row of a visible entry (the ".." row counted), or -1.
  long row_of(const std::string& name) const {
    const auto n = names();
    for (std::size_t i = 0; i < n.size(); ++i)
      if (n[i] == name) return static_cast<long>(i + (panel.has_parent_row() ? 1 : 0));
    return -1;
  }
  std::string cursor_name() const { return panel.cursor_entry_name().value_or("<none>"); }
};

}  // namespace plimbar::paneltest
