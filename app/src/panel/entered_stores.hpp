#pragma once
// Stores a panel entered from inside another (archives, search results, the trash listing):
// the stack of frames to return to, the store being entered while its first listing is in
// flight, and the request for a password when entering one needs it.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "panel/panel_message.hpp"

namespace plimbar::panel {

struct NestedVfsFrame {
  std::string outer_path;
  std::string reselect_name;
  VfsHandle outer_vfs;
};

struct PendingVfs {
  std::string label;
  VfsHandle vfs;
  std::uint64_t generation = 0;
};

struct PasswordRequest {
  std::string label;
  VfsHandle vfs;
};

struct EnteredStores {
  // The innermost frame last.
  std::vector<NestedVfsFrame> nested;
  std::optional<PendingVfs> pending_vfs;
  // Outbox: a store whose first listing wants a password; the application takes it.
  std::optional<PasswordRequest> password_request;

  // Starts entering `vfs`, to be returned from to the entry `label`; the answer must carry
  // `generation`. A request still pending is forgotten.
  void begin(VfsHandle vfs, std::string label, std::uint64_t generation);

  // What the answer to the pending request asks of the panel: show the entered store with
  // its first listing, or stop loading (with the error text unless a password was asked for).
  struct Entered {
    VfsHandle vfs;
    std::vector<VfsEntry> entries;
  };
  struct Failed {
    std::optional<std::string> error;
  };
  using Answer = std::variant<std::monostate, Entered, Failed>;
  // The answer to entering a store from `outer_path` of `outer_vfs`: entered, the frame to
  // return there is pushed. An answer to an earlier request changes nothing and asks nothing.
  Answer update(msg::VfsOpened&& message, const std::string& outer_path,
                const VfsHandle& outer_vfs);

  // Pops the innermost frame; none at the outermost store.
  std::optional<NestedVfsFrame> leave();
};

}  // namespace plimbar::panel
