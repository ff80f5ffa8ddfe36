/*
 * Keeps a panel's marks as a set of names, changed by whole-list messages, single toggles and
 * shift-click ranges. Display positions are turned into names on the spot, so re-sorting does not
 * disturb marks. The range anchor is a name too and is looked up again for each range.
 */
#include "panel/selection.hpp"

#include <algorithm>

#include <plimbar/overloaded.hpp>

#include "panel/mask.hpp"

namespace plimbar::panel {

void Selection::update(const Message& message, ShownEntries shown) {
  std::visit(Overloaded{
                 [&](const msg::InvertMarks&) {
                   for (std::size_t pos = 0; pos < shown.size(); ++pos) {
                     const std::string& name = shown.name(pos);
                     // erase reports how many names it removed, so 0 means the name was unmarked
                     // and gets marked.
                     if (marked.erase(name) == 0) marked.insert(name);
                   }
                 },
                 [&](const msg::MarkAll&) {
                   for (std::size_t pos = 0; pos < shown.size(); ++pos)
                     marked.insert(shown.name(pos));
                 },
                 [&](const msg::UnmarkAll&) { marked.clear(); },
                 [&](const msg::MarkByMask& m) {
                   auto mask = Mask::compile(m.mask, !m.case_sensitive);
                   // A mask that does not compile leaves the marks as they were.
                   if (!mask) return;
                   for (std::size_t pos = 0; pos < shown.size(); ++pos) {
                     const std::string& name = shown.name(pos);
                     if (!mask->matches(name)) continue;
                     if (m.select) {
                       marked.insert(name);
                     } else {
                       marked.erase(name);
                     }
                   }
                 },
             },
             message);
}

bool Selection::toggle(const std::string& name) {
  if (marked.erase(name) > 0) return false;
  marked.insert(name);
  return true;
}

void Selection::mark_range(ShownEntries shown, std::size_t position, bool keep) {
  if (!keep) marked.clear();
  std::optional<std::size_t> anchor;
  if (range_anchor) {
    for (std::size_t pos = 0; pos < shown.size(); ++pos)
      if (shown.name(pos) == *range_anchor) {
        anchor = pos;
        break;
      }
  }
  if (anchor) {
    // The anchor may lie on either side: anchor 5 and position 2 mark 2 to 5. It stays put, so the
    // next shift-click spans from 5 again. `position` must be a shown row.
    for (std::size_t pos = std::min(*anchor, position); pos <= std::max(*anchor, position); ++pos)
      marked.insert(shown.name(pos));
  } else {
    range_anchor = shown.name(position);
    marked.insert(shown.name(position));
  }
}

void Selection::clear() {
  marked.clear();
  range_anchor.reset();
}

}  // namespace plimbar::panel
