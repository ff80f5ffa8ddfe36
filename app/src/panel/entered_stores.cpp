/*
 * Takes a panel into an inner store in two steps: the request is held until its listing answers,
 * and a success pushes the frame that leave() later pops.
 */
#include "panel/entered_stores.hpp"

#include <utility>

namespace plimbar::panel {

void EnteredStores::begin(VfsHandle vfs, std::string label, std::uint64_t generation) {
  pending_vfs = PendingVfs{std::move(label), std::move(vfs), generation};
}

EnteredStores::Answer EnteredStores::update(msg::VfsOpened&& message, const std::string& outer_path,
                                            const VfsHandle& outer_vfs) {
  if (!pending_vfs || pending_vfs->generation != message.generation) return {};
  PendingVfs pending = std::move(*pending_vfs);
  // Cleared before the result is looked at, so a failure spends the request too and a repeated
  // answer is ignored.
  pending_vfs.reset();
  if (message.result) {
    nested.push_back(NestedVfsFrame{outer_path, std::move(pending.label), outer_vfs});
    return Entered{std::move(pending.vfs), std::move(*message.result)};
  }
  if (message.result.error().password_required) {
    // The handle moves into the request, and Failed without text ends loading without showing an
    // error.
    password_request = PasswordRequest{std::move(pending.label), std::move(pending.vfs)};
    return Failed{};
  }
  return Failed{std::move(message.result.error().text)};
}

std::optional<NestedVfsFrame> EnteredStores::leave() {
  if (nested.empty()) return std::nullopt;
  NestedVfsFrame frame = std::move(nested.back());
  nested.pop_back();
  return frame;
}

}  // namespace plimbar::panel
