#pragma once
// One available update: what the update check found and what the configuration keeps of it
// between runs, so that the program can offer it again without asking the server.
#include <cstdint>
#include <string>

namespace plimbar::selfupdate {

// One available update, with the manifest's values exactly as given.
struct CachedUpdate {
  std::string version;
  std::string notes;
  std::string url;
  std::string sha256;
  std::string signature;
  std::uint64_t size = 0;
  bool operator==(const CachedUpdate&) const = default;
};

}  // namespace plimbar::selfupdate
