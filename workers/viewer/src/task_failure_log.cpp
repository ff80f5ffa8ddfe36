// The executor's report of a background task that threw.
#include <cstdio>

namespace plimbar::app::detail {

void log_task_failure(const char* what) {
  std::fprintf(stderr, "plimbar_viewer: background task failed: %s\n", what);
}

}  // namespace plimbar::app::detail
