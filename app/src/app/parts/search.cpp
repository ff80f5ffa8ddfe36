#include "app/parts/search.hpp"

namespace plimbar::app {

void SearchSession::stop() {
  if (cancel) {
    cancel->store(true);
    cancel.reset();
  }
  // Nothing of a stopped search reaches a dialog opened later.
  active.reset();
}

}  // namespace plimbar::app
