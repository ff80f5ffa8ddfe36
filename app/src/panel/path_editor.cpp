/*
 * Turns typing in the path field into folder completions through a chain of requests that the
 * panel carries out. An edit asks for a debounce timer, its tick asks for a folder listing, and
 * the listing becomes the candidates that moves then cycle through. One edit token runs along the
 * whole chain, and a tick or listing whose token is no longer current is dropped.
 */
#include "panel/path_editor.hpp"

#include <algorithm>
#include <utility>

#include <plimbar/overloaded.hpp>

#include "panel/panel_path.hpp"
#include "panel/text_case.hpp"
#include "runtime/dirs.hpp"

namespace plimbar::panel {
namespace {

// Compares plain chars, so bytes of multi-byte UTF-8 characters never count as space and no locale
// is involved.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

PathEditor::Request PathEditor::update(Message message, std::string_view shown_text) {
  return std::visit(
      Overloaded{
          [&](msg::PathEdited& m) -> Request {
            // Typing two characters from token 0 starts timers 1 and 2; tick 1 is ignored and tick
            // 2 does the listing.
            path_text = std::move(m.text);
            ++path_edit_token;
            return Debounce{path_edit_token};
          },
          [&](msg::CompletionTick& m) -> Request {
            if (m.token != path_edit_token) return {};
            const auto slash = shown_text.rfind('/');
            if (slash == std::string_view::npos) {
              completion.reset();
              return {};
            }
            // "/usr/lo" splits into folder "/usr" and prefix "lo". For "/us" the part before the
            // slash is empty, so the root is put back.
            std::string folder(shown_text.substr(0, slash));
            if (folder.empty()) folder = std::string(1, '/');
            return ListFolder{std::move(folder), std::string(shown_text.substr(slash + 1)),
                              m.token};
          },
          [&](msg::CompletionListed& m) -> Request {
            if (m.token != path_edit_token) return {};
            const std::string prefix = to_lower(m.prefix);
            std::vector<std::pair<std::string, std::string>> found;  // lower-cased name, name
            for (VfsEntry& e : m.entries) {
              if (!e.is_dir) continue;
              std::string lower = to_lower(e.name);
              if (lower.starts_with(prefix))
                found.emplace_back(std::move(lower), std::move(e.name));
            }
            // Closing here keeps candidates non-empty, which the modulo in CompletionMoved relies
            // on.
            if (found.empty()) {
              completion.reset();
              return {};
            }
            // Names that differ only in case keep their listing order.
            std::stable_sort(found.begin(), found.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            Completion c;
            c.base = std::move(m.base);
            c.token = m.token;
            for (auto& f : found)
              c.candidates.push_back(std::move(f.second));
            completion = std::move(c);
            return {};
          },
          [&](msg::CompletionMoved& m) -> Request {
            if (!completion) return {};
            const auto count = static_cast<std::int64_t>(completion->candidates.size());
            if (!completion->selected) {
              // The first move only picks an end, whatever the step size.
              completion->selected = m.step >= 0 ? 0 : static_cast<std::size_t>(count - 1);
              return {};
            }
            // Signed arithmetic lets backward moves wrap: with 3 candidates, 0 - 1 gives -1 % 3 =
            // -1, then 2.
            std::int64_t next = (static_cast<std::int64_t>(*completion->selected) + m.step) % count;
            if (next < 0) next += count;
            completion->selected = static_cast<std::size_t>(next);
            return {};
          },
          [&](msg::CompletionClosed&) -> Request {
            completion.reset();
            return {};
          },
      },
      message);
}

std::optional<std::string> PathEditor::completion_target(std::size_t index) const {
  if (!completion || index >= completion->candidates.size()) return std::nullopt;
  std::string text = path_join(completion->base, completion->candidates[index]);
  if (!text.ends_with('/')) text += '/';
  return text;
}

void PathEditor::reset_to(const std::string& path) {
  path_text = path;
  completion.reset();
  ++path_edit_token;
}

std::string expand_tilde(std::string_view text) {
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  // Forms such as "~name" stay as typed, as does a tilde when no home folder is known.
  if (text == "~" || text.starts_with("~/")) {
    if (auto home = runtime::home_dir()) {
      if (text == "~") return home->string();
      return path_join(home->string(), text.substr(2));
    }
  }
  return std::string(text);
}

}  // namespace plimbar::panel
