// Marking, quick find and path completion of a panel.
#include <algorithm>

#include "panel/panel_path.hpp"
#include "panel/panel_state.hpp"
#include "panel/panel_tasks.hpp"
#include "panel/text_case.hpp"

namespace plimbar::panel {

void PanelState::toggle_mark_at_cursor() {
  auto name = cursor_entry_name();
  if (!name) return;
  if (marked.erase(*name) > 0) return;
  auto first = std::find_if(entries.begin(), entries.end(),
                            [&](const VfsEntry& e) { return e.name == *name; });
  if (first != entries.end() && first->is_dir) size_queue.push_back(*name);
  marked.insert(std::move(*name));
}

void PanelState::range_click(std::size_t row, bool keep) {
  cursor = row;
  completion.reset();
  const bool parent_row = has_parent_row();
  if (parent_row && row == 0) return;
  const std::size_t p = parent_row ? row - 1 : row;
  if (p >= order.size()) return;
  if (!keep) marked.clear();
  std::optional<std::size_t> anchor;
  if (range_anchor) {
    for (std::size_t i = 0; i < order.size(); ++i)
      if (entries[order[i]].name == *range_anchor) {
        anchor = i;
        break;
      }
  }
  if (anchor) {
    for (std::size_t i = std::min(*anchor, p); i <= std::max(*anchor, p); ++i)
      marked.insert(entries[order[i]].name);
  } else {
    range_anchor = entries[order[p]].name;
    marked.insert(entries[order[p]].name);
  }
}

void PanelState::mark_by_mask(std::string_view mask_text, bool select, bool case_sensitive) {
  auto mask = compile_mask(mask_text, !case_sensitive);
  if (!mask) return;
  for (std::size_t i : order) {
    const std::string& name = entries[i].name;
    if (!mask->matches(name)) continue;
    if (select) {
      marked.insert(name);
    } else {
      marked.erase(name);
    }
  }
}

PanelTask PanelState::quick_find_char(char32_t ch) {
  quick_find += utf8_of(ch);
  ++quick_find_token;
  const std::string needle = to_lower(quick_find);
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    if (to_lower(entries[order[pos]].name).starts_with(needle)) {
      cursor = pos + (has_parent_row() ? 1 : 0);
      request_scroll_to_cursor();
      break;
    }
  }
  return quick_find_expiry_task(quick_find_token);
}

PanelTask PanelState::completion_tick(std::uint64_t token) {
  if (token != path_edit_token) return {};
  const std::string text = display_path();
  const auto slash = text.rfind('/');
  if (slash == std::string::npos) {
    completion.reset();
    return {};
  }
  std::string folder = text.substr(0, slash);
  if (folder.empty()) folder = std::string(1, '/');
  return completion_list_task(vfs, expand_tilde(folder), text.substr(slash + 1), token);
}

void PanelState::completion_listed(msg::CompletionListed&& m) {
  if (m.token != path_edit_token) return;
  const std::string prefix = to_lower(m.prefix);
  std::vector<std::pair<std::string, std::string>> found;  // lower-cased name, name
  for (VfsEntry& e : m.entries) {
    if (!e.is_dir) continue;
    std::string lower = to_lower(e.name);
    if (lower.starts_with(prefix)) found.emplace_back(std::move(lower), std::move(e.name));
  }
  if (found.empty()) {
    completion.reset();
    return;
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Completion c;
  c.base = std::move(m.base);
  c.token = m.token;
  for (auto& f : found)
    c.candidates.push_back(std::move(f.second));
  completion = std::move(c);
}

void PanelState::completion_moved(std::int32_t step) {
  if (!completion) return;
  const auto count = static_cast<std::int64_t>(completion->candidates.size());
  if (!completion->selected) {
    completion->selected = step >= 0 ? 0 : static_cast<std::size_t>(count - 1);
    return;
  }
  std::int64_t next = (static_cast<std::int64_t>(*completion->selected) + step) % count;
  if (next < 0) next += count;
  completion->selected = static_cast<std::size_t>(next);
}

PanelTask PanelState::apply_completion(std::size_t index) {
  if (!completion || index >= completion->candidates.size()) return {};
  std::string text = path_join(completion->base, completion->candidates[index]);
  if (!text.ends_with('/')) text += '/';
  return navigate_to(expand_tilde(text));
}

}  // namespace plimbar::panel
