#pragma once
// The window state of the update-step tests (init, keys, commands, terminal, update): the left
// folder holds the folders alpha and beta and the files gamma.txt and delta.TXT, the right one
// the folder omega and the file zeta.bin.
#include <functional>
#include <string>
#include <vector>

#include "app_harness.hpp"

namespace plimbar::app::test {

class Harness : public AppHarness {
 public:
  explicit Harness(const std::function<void(config::Config&)>& adjust = {})
      : AppHarness(options(adjust)) {}

  void key(cmd::ChordKey k, cmd::Modifiers m = {}, bool captured = false) {
    send(msg::KeyPressed{k, m, captured});
    settle();
  }

 private:
  static HarnessOptions options(const std::function<void(config::Config&)>& adjust) {
    HarnessOptions o;
    o.config = adjust;
    o.prepare = [](AppHarness& h) {
      fs::create_directories(h.left / "alpha");
      fs::create_directories(h.left / "beta");
      touch(h.left / "gamma.txt");
      touch(h.left / "delta.TXT");
      fs::create_directories(h.right / "omega");
      touch(h.right / "zeta.bin");
    };
    return o;
  }
};

// The names the panel shows, in its order.
inline std::vector<std::string> names(const panel::PanelState& p) {
  std::vector<std::string> out;
  for (const auto* e : p.visible_entries())
    out.push_back(e->name);
  return out;
}

}  // namespace plimbar::app::test
