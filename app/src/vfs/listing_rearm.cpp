#include "vfs/listing_rearm.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace plimbar::vfs {

namespace {

struct Registration {
  std::uint64_t id;
  std::string folder;
  std::function<void()> rearm;
};

// Held while a `rearm` runs, so that a registration is never called once it is removed.
std::mutex registry_mutex;
std::vector<Registration> registry;
std::uint64_t next_id = 0;
// Lets a listing with no watcher anywhere skip the lock.
std::atomic<std::size_t> registered{0};

}  // namespace

RearmOnListing::RearmOnListing(std::string folder, std::function<void()> rearm) {
  std::lock_guard lock(registry_mutex);
  id_ = ++next_id;
  registry.push_back({id_, std::move(folder), std::move(rearm)});
  registered.store(registry.size());
}

RearmOnListing::~RearmOnListing() {
  std::lock_guard lock(registry_mutex);
  std::erase_if(registry, [this](const Registration& r) { return r.id == id_; });
  registered.store(registry.size());
}

void rearm_before_listing(std::string_view folder) {
  if (registered.load() == 0) return;
  std::lock_guard lock(registry_mutex);
  for (const Registration& r : registry)
    if (r.folder == folder) r.rearm();
}

}  // namespace plimbar::vfs
