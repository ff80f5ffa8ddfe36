#pragma once
// The search session: the running search's cancel flag, the search whose events reach the
// search dialog, the number the next search takes, and this run's folder of search logs.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "search_host/search_host.hpp"

namespace plimbar::app {

struct SearchSession {
  // Setting it stops the running search.
  std::shared_ptr<std::atomic<bool>> cancel;
  std::optional<std::uint64_t> active;
  std::uint64_t next_id = 0;
  // This run's private folder of search logs, removed when the program ends.
  std::shared_ptr<search_host::SearchLogFolder> logs =
      std::make_shared<search_host::SearchLogFolder>();

  // Stops the running search; nothing of it reaches a dialog opened later.
  void stop();
};

}  // namespace plimbar::app
