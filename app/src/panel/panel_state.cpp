/*
 * Builds a panel and answers questions about it: its rows, the entry under the cursor, the paths
 * to act on, and the texts for its tab and saved location. A row becomes an entry in two steps:
 * the parent row, if there is one, is taken off, then `order` turns the position into an index in
 * `entries`. The indexes in `order` must therefore fit the current `entries`, which are read
 * through it unchecked. Scrolling is only requested here, by storing a `scroll_request` with a new
 * token.
 */
#include "panel/panel_state.hpp"

#include <atomic>

#include "i18n/localizer.hpp"
#include "panel/panel_path.hpp"
#include "panel/panel_tasks.hpp"
#include "panel/text_case.hpp"
#include "runtime/dirs.hpp"
#include "vfs/results_vfs.hpp"

namespace plimbar::panel {

namespace {
std::atomic<std::uint64_t> scroll_tokens{0};

constexpr std::size_t LABEL_CHARS = 28;

std::string first_chars(std::string_view text, std::size_t n) {
  return std::string(text.substr(0, char_offset(text, n)));
}

std::string last_chars(std::string_view text, std::size_t n) {
  const std::size_t total = char_count(text);
  // Guards the unsigned subtraction: a text shorter than `n` comes back whole.
  return std::string(text.substr(char_offset(text, total > n ? total - n : 0)));
}

bool ends_with_ext(const std::string& lower, std::string_view kind) {
  // One character more than the ending is needed for the dot: "a.tgz" matches "tgz", a file named
  // just "tgz" does not. The size test comes first because it keeps the index in range.
  return lower.size() > kind.size() && lower.ends_with(kind) &&
         lower[lower.size() - kind.size() - 1] == '.';
}

}  // namespace

std::uint64_t next_scroll_token() {
  // The first token is 1, so 0 stays with a default ScrollRequest. Relaxed order is enough, as no
  // other data is published through the counter.
  return scroll_tokens.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::pair<PanelState, PanelTask> PanelState::create(VfsHandle vfs, std::string path,
                                                    VfsHandle local_vfs) {
  PanelState p;
  p.vfs = std::move(vfs);
  p.path = std::move(path);
  p.local_vfs = std::move(local_vfs);
  p.path_editor.path_text = p.path;
  p.nav.history.push_back(p.path);
  // Has to come before `p` is moved from, since the task copies its store handle, path and token.
  auto task = p.listing();
  return {std::move(p), std::move(task)};
}

bool PanelState::is_local() const {
  return vfs->scheme() == "file";
}

bool PanelState::is_special() const {
  const std::string scheme = vfs->scheme();
  return scheme == "search" || scheme == "trash";
}

PanelTask PanelState::listing() const {
  return listing_task(vfs, path, location_token);
}

PanelTask PanelState::reload_task() const {
  return listing();
}

bool PanelState::has_parent_row() const {
  // The root of an entered store has no parent path, but the row is still there because an outer
  // store is on the stack.
  return path_parent(path).has_value() || !stores.nested.empty();
}

std::size_t PanelState::row_count() const {
  return order.size() + (has_parent_row() ? 1 : 0);
}

std::vector<const VfsEntry*> PanelState::visible_entries() const {
  std::vector<const VfsEntry*> out;
  out.reserve(order.size());
  for (std::size_t i : order)
    out.push_back(&entries[i]);
  return out;
}

const VfsEntry* PanelState::visible_entry(std::size_t position) const {
  return position < order.size() ? &entries[order[position]] : nullptr;
}

// With a parent row, rows 0 and 1 both give 0, so a caller has to rule out the parent row first,
// as cursor_entry_name does.
std::size_t PanelState::cursor_entry_index() const {
  return has_parent_row() && cursor != 0 ? cursor - 1 : cursor;
}

std::optional<std::string> PanelState::cursor_entry_name() const {
  if (has_parent_row() && cursor == 0) return std::nullopt;
  const VfsEntry* e = visible_entry(cursor_entry_index());
  if (!e) return std::nullopt;
  return e->name;
}

std::optional<std::string> PanelState::cursor_path() const {
  auto name = cursor_entry_name();
  if (!name) return std::nullopt;
  return path_join(path, *name);
}

std::vector<std::string> PanelState::selected_paths() const {
  std::vector<std::string> out;
  if (selection.marked.empty()) {
    if (auto p = cursor_path()) out.push_back(std::move(*p));
    return out;
  }
  // Walks `entries` rather than `order`, so a marked entry that is not currently displayed is
  // included too, and the paths come in listing order.
  for (const VfsEntry& e : entries)
    if (selection.marked.contains(e.name)) out.push_back(path_join(path, e.name));
  return out;
}

std::string PanelState::display_path() const {
  const std::string label = vfs->root_label();
  const std::string& text = path_editor.path_text;
  if (!label.empty() && text.starts_with(label)) return text.substr(label.size());
  return text;
}

void PanelState::request_scroll_to_cursor() {
  scroll_request = ScrollRequest{ScrollRequest::MAKE_VISIBLE, 0.0f, cursor, next_scroll_token()};
}

void PanelState::request_scroll_offset(float offset) {
  scroll_request = ScrollRequest{ScrollRequest::OFFSET, offset, 0, next_scroll_token()};
}

void PanelState::select_by_name(std::string_view name) {
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    if (entries[order[pos]].name == name) {
      cursor = pos + (has_parent_row() ? 1 : 0);
      break;
    }
  }
  // Requested even when the name was not found and the cursor stayed where it was.
  request_scroll_to_cursor();
}

std::string PanelState::tab_label() const {
  const std::string scheme = vfs->scheme();
  if (scheme == "trash") return i18n::tr("tab-trash");
  if (scheme == "search") return i18n::tr("tab-search");
  const std::string root = vfs->root_label();
  if (!root.empty()) return shorten_label(root);
  if (!stores.nested.empty()) {
    const std::string& name = stores.nested.back().reselect_name;
    const std::string lower = to_lower(name);
    std::string kind;
    // Tried before the last dot, which would give only "gz" for "a.tar.gz" instead of "tar.gz".
    for (std::string_view k : {"tar.gz", "tar.bz2", "tar.xz", "tar.zst", "tgz"}) {
      if (ends_with_ext(lower, k)) {
        kind = k;
        break;
      }
    }
    if (kind.empty()) {
      const auto dot = name.rfind('.');
      kind = dot != std::string::npos ? name.substr(dot + 1) : name;
    }
    return shorten_label(kind + "://" + name);
  }
  auto last = path_file_name(path);
  return shorten_label(runtime::to_utf8_lossy(last ? *last : path));
}

namespace {

// Works outwards through the entered stores: frame `depth - 1` holds the store and path just
// outside `vfs`, and the recursion ends at a store with a root label or at depth 0. With "a.zip"
// entered from "/home" and the inner path "/docs", the outer call gives "/home", the archive
// becomes "/home/a.zip" and the result is "/home/a.zip/docs".
std::string location_of(const VfsHandle& vfs, const std::string& path,
                        const std::vector<NestedVfsFrame>& frames, std::size_t depth) {
  const std::string label = vfs->root_label();
  if (!label.empty()) return label + path;
  if (depth == 0) return path;
  const std::string scheme = vfs->scheme();
  const bool special = scheme == "search" || scheme == "trash";
  // Below its root a special listing shows plain local folders.
  if (special && !vfs::is_results_root(path)) return path;
  const NestedVfsFrame& top = frames[depth - 1];
  const std::string outer = location_of(top.outer_vfs, top.outer_path, frames, depth - 1);
  if (special) return outer;
  std::string archive;
  if (top.reselect_name != MOUNT_LABEL) {
    archive = path_join(outer, top.reselect_name);
  } else if (auto info = vfs->spawn_info();
             info && info->args.size() == 1 && info->args.front().starts_with('/')) {
    // A store entered under MOUNT_LABEL has no entry name to join, so its single absolute spawn
    // argument stands for the archive; without one, the outer location is the result.
    archive = info->args.front();
  } else {
    return outer;
  }
  if (path_components(path).empty()) return archive;
  // The leading '/' has to go, because path_join would let an absolute inner path replace the
  // archive.
  return path_join(archive, path.starts_with('/') ? path.substr(1) : path);
}

}  // namespace

std::string PanelState::saved_location() const {
  return runtime::to_utf8_lossy(location_of(vfs, path, stores.nested, stores.nested.size()));
}

// Cuts the middle out of the part before the last component. For
// "/home/user/projects/alpha/readme" (32 characters) the tail "/readme" and the ellipsis use 8,
// leaving 20 of 28 for the head: its first 12 and last 8, giving "/home/user/p…ts/alpha/readme".
std::string shorten_label(std::string_view text) {
  if (char_count(text) <= LABEL_CHARS) return std::string(text);
  std::string_view prefix;
  std::string_view body = text;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    prefix = text.substr(0, sep + 3);
    body = text.substr(sep + 3);
  }
  std::string_view head = body;
  std::string_view tail;
  // A slash at position 0 would leave an empty head, so "/name" is cut as one piece.
  if (const auto slash = body.rfind('/'); slash != std::string_view::npos && slash != 0) {
    head = body.substr(0, slash);
    tail = body.substr(slash);
  }
  const std::size_t used = char_count(prefix) + char_count(tail) + 1;
  const std::size_t budget = used > LABEL_CHARS ? 0 : LABEL_CHARS - used;
  const std::size_t head_chars = char_count(head);
  if (budget > 1 && budget < head_chars) {
    const std::size_t keep = budget * 3 / 5;
    return std::string(prefix) + first_chars(head, keep) + "\u2026" +
           last_chars(head, budget - keep) + std::string(tail);
  }
  // Reached when the prefix and last component leave the head fewer than 2 characters; the whole
  // text is then cut to 16 + 1 + 11 = 28.
  return first_chars(text, 16) + "\u2026" + last_chars(text, 11);
}

}  // namespace plimbar::panel
