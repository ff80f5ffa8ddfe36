/*
 * Turns a panel's state and the drive list into plain entries, and those entries into a comparison
 * key. Entries come out as home, then the drives in the order given, then trash. Each one's
 * selection is worked out separately from the panel's path, so several can be selected at once,
 * such as home and a drive mounted above it.
 */
#include "app/drive_bar.hpp"

#include "panel/panel_tabs.hpp"

namespace plimbar::app {

bool path_has_prefix(std::string_view path, std::string_view prefix) {
  // Trailing slashes go first, but a lone "/" stays: "/mnt/usb/" becomes "/mnt/usb", which then
  // matches "/mnt/usb/a" but not "/mnt/usb2", whose character at index 8 is '2'.
  while (prefix.size() > 1 && prefix.back() == '/')
    prefix.remove_suffix(1);
  if (prefix.empty()) return false;
  if (!path.starts_with(prefix)) return false;
  if (path.size() == prefix.size() || prefix == "/") return true;
  return path[prefix.size()] == '/';
}

std::vector<DriveBarEntry> drive_bar(Side side, const panel::PanelState& panel,
                                     const std::vector<drives::Drive>& drives,
                                     const std::optional<std::string>& busy_device,
                                     const std::string& home) {
  using K = DriveBarEntry::Kind;
  auto navigate = [side](const std::string& path) -> AppMessage {
    return msg::Panel{side, panel::msg::NavigateLocal{path}};
  };
  std::vector<DriveBarEntry> out;
  const std::string home_path = home.empty() ? "/" : home;
  DriveBarEntry h;
  h.kind = K::Home;
  h.text = GLYPH_HOME;
  h.selected = path_has_prefix(panel.path, home_path);
  h.press = navigate(home_path);
  out.push_back(std::move(h));
  for (const auto& d : drives) {
    DriveBarEntry e;
    e.kind = K::Drive;
    e.text = d.name;
    if (d.mount_point) {
      e.selected = path_has_prefix(panel.path, *d.mount_point);
      e.press = navigate(*d.mount_point);
      if (d.removable && d.device) {
        e.split = true;
        e.action_glyph = GLYPH_EJECT;
        e.action_tooltip_id = "drive-eject-tooltip";
        // While the device is busy the eject half gets no message, but the main half still
        // navigates.
        if (busy_device != d.device) e.action_press = msg::EjectDrive{*d.device};
      }
    } else if (d.device) {
      e.split = true;
      e.action_glyph = GLYPH_MOUNT;
      e.action_tooltip_id = "drive-mount-tooltip";
      // An unmounted drive has nowhere to navigate, so both halves mount it, and a busy device
      // leaves both without a message.
      if (busy_device != d.device) {
        e.press = msg::MountDrive{*d.device, side};
        e.action_press = msg::MountDrive{*d.device, side};
      }
    } else {
      // With neither mount point nor device there is nothing to open or mount.
      continue;
    }
    out.push_back(std::move(e));
  }
  DriveBarEntry t;
  t.kind = K::Trash;
  t.text = GLYPH_TRASH;
  t.tooltip_id = "drive-trash-tooltip";
  t.selected = (panel.vfs && panel.vfs->scheme() == "trash") || panel::is_trash_path(panel.path);
  t.press = msg::OpenTrash{side};
  out.push_back(std::move(t));
  return out;
}

std::string drive_bar_key(const std::vector<DriveBarEntry>& entries) {
  std::string key;
  for (const auto& e : entries) {
    key += std::to_string(static_cast<int>(e.kind));
    key += e.selected ? 's' : '-';
    key += e.press ? 'p' : '-';
    key += e.split ? 'x' : '-';
    key += e.action_press ? 'a' : '-';
    key += e.text;
    key += '\x1f';
    key += e.action_glyph;
    key += '\x1f';
    // Targets count too: a drive remounted elsewhere under the same name gets a different key.
    if (e.press)
      if (const auto* p = std::get_if<msg::Panel>(&*e.press))
        if (const auto* n = std::get_if<panel::msg::NavigateLocal>(&p->message)) key += n->path;
    if (e.action_press) {
      if (const auto* m = std::get_if<msg::EjectDrive>(&*e.action_press)) key += m->device;
      if (const auto* m = std::get_if<msg::MountDrive>(&*e.action_press)) key += m->device;
    }
    key += '\x1e';
  }
  return key;
}

}  // namespace plimbar::app
