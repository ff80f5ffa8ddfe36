#pragma once
// The saved network shares; its messages are the connection form's.
#include <cstdint>
#include <vector>

#include "config/config.hpp"

namespace plimbar::app {

namespace dlg {
struct NetworkShares {
  std::vector<config::NetworkShare> shares;
  std::uint64_t selected = 0;
};
}  // namespace dlg

}  // namespace plimbar::app
