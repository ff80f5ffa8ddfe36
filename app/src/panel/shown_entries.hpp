#pragma once
// The entries a panel shows, in display order: what marking and quick find act on.
#include <cstddef>
#include <string>
#include <vector>

#include "panel/panel_message.hpp"

namespace plimbar::panel {

struct ShownEntries {
  const std::vector<VfsEntry>& entries;
  const std::vector<std::size_t>& order;  // indexes into `entries`

  std::size_t size() const { return order.size(); }
  const std::string& name(std::size_t position) const { return entries[order[position]].name; }
};

}  // namespace plimbar::panel
