/*
 * Gathers typed characters into a search text and scans the shown entries from the top for the
 * first name starting with it.
 */
#include "panel/quick_find.hpp"

#include "panel/text_case.hpp"

namespace plimbar::panel {

std::optional<QuickFind::Typed> QuickFind::update(const Message& message, ShownEntries shown) {
  if (std::holds_alternative<msg::QuickFindClear>(message)) {
    quick_find.clear();
    return std::nullopt;
  }
  if (const auto* expired = std::get_if<msg::QuickFindExpired>(&message)) {
    // Typing "ab" from token 0 starts timers 1 and 2; expiry 1 leaves the text alone, expiry 2
    // empties it.
    if (expired->token == quick_find_token) quick_find.clear();
    return std::nullopt;
  }
  quick_find += utf8_of(std::get<msg::QuickFindChar>(message).ch);
  ++quick_find_token;
  Typed typed{std::nullopt, quick_find_token};
  const std::string needle = to_lower(quick_find);
  for (std::size_t pos = 0; pos < shown.size(); ++pos) {
    if (to_lower(shown.name(pos)).starts_with(needle)) {
      typed.found = pos;
      break;
    }
  }
  return typed;
}

}  // namespace plimbar::panel
