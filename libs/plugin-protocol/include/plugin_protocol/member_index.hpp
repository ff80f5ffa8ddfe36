#pragma once
// Answers an archive plugin gives from its member index: a map from the absolute path of each
// member to its record (with `is_dir` and `size`), beside the set of every folder path.
#include <optional>
#include <string>

#include <plugin_protocol/wire.hpp>

namespace plugin_protocol {

// The bytes and files below the absolute path `key`, or those of the one file `key` names;
// nullopt when `key` is neither a file of `index` nor "/" nor one of `folders`.
template <class Index, class Folders>
std::optional<reply::TreeStats> index_tree_stats(const Index& index, const Folders& folders,
                                                 const std::string& key) {
  if (auto it = index.find(key); it != index.end() && !it->second.is_dir)
    return reply::TreeStats{it->second.size, 1};
  if (key != "/" && !folders.contains(key)) return std::nullopt;
  const std::string prefix = key == "/" ? "/" : key + "/";
  reply::TreeStats stats;
  const auto add = [&](const auto& record) {
    if (record.is_dir) return;
    stats.total_bytes += record.size;
    ++stats.file_count;
  };
  if constexpr (requires { index.lower_bound(prefix); }) {
    // A sorted index holds the paths below `key` side by side.
    for (auto it = index.lower_bound(prefix); it != index.end() && it->first.starts_with(prefix);
         ++it)
      add(it->second);
  } else {
    for (const auto& [path, record] : index)
      if (path.starts_with(prefix)) add(record);
  }
  return stats;
}

}  // namespace plugin_protocol
