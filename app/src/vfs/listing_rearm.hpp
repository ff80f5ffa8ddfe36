#pragma once
// Folder watchers that stop watching once they have reported a change watch again right before
// that folder is next read. Whatever changes while such a watcher is not watching is then in the
// listing that its report brings about, because that listing reads the folder after the watch is
// back; every change after that is reported again.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace plimbar::vfs {

// Calls `rearm` before every listing of `folder` (the same path text) while it lives.
class RearmOnListing {
 public:
  RearmOnListing(std::string folder, std::function<void()> rearm);
  // Waits for a call that is under way: `rearm` is never called after this returns.
  ~RearmOnListing();
  RearmOnListing(const RearmOnListing&) = delete;
  RearmOnListing& operator=(const RearmOnListing&) = delete;

 private:
  std::uint64_t id_;
};

// Calls every `rearm` registered for `folder`; the local store's listing calls it before it
// opens the folder.
void rearm_before_listing(std::string_view folder);

}  // namespace plimbar::vfs
