#include "app/parts/dialogs.hpp"

#include <utility>
#include <variant>

namespace plimbar::app {

void Dialogs::remember_search() {
  const auto* search = current ? std::get_if<dlg::Search>(&*current) : nullptr;
  if (!search) return;
  dlg::Search copy = *search;
  // The copy shows no search in progress: its search stops when the dialog closes.
  if (std::holds_alternative<search_status::Running>(copy.status))
    copy.status = search_status::Cancelled{};
  copy.scroll_request = {};
  // An empty list stands for the remembered results only while the dialog still shows the
  // remembered form and nothing was searched since: a search that found nothing, or a form
  // changed since, must not show the hits of another search under its own masks.
  if (copy.results.empty() && remembered_search && !copy.searched &&
      dlg::same_search_form(copy, *remembered_search))
    copy.results = std::move(remembered_search->results);
  copy.searched = false;
  remembered_search = std::move(copy);
}

void Dialogs::remember_settings_category() {
  if (current)
    if (const auto* settings = std::get_if<dlg::Settings>(&*current))
      remembered_settings_category = settings->state->category;
}

}  // namespace plimbar::app
