// Find files at application level: where a search starts, starting and stopping the search
// worker's host, feeding its events to the search dialog, and what a hit leads to.
#include <algorithm>
#include <memory>
#include <type_traits>

#include "app/app_state.hpp"
#include "panel/panel_path.hpp"
#include "runtime/dirs.hpp"
#include "runtime/logging.hpp"
#include "vfs/local_vfs.hpp"
#include "vfs/results_vfs.hpp"

namespace plimbar::app {

namespace {

constexpr std::string_view TARGET = "plimbar::app::search";

namespace pm = panel::msg;
namespace sh = search_host;

std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

// The dialog's result area back to its empty state.
void clear_results(dlg::Search& d) {
  d.results.clear();
  d.failed_paths.clear();
  d.crashed_paths.clear();
  d.log_path.reset();
  d.scroll_request = {};
  d.selected = 0;
}

}  // namespace

std::optional<std::string> App::search_root(Side side) const {
  const panel::PanelState& p = panel(side);
  const std::string scheme = p.vfs->scheme();
  if (scheme == "file") return p.path;
  if (scheme == "search" || scheme == "trash") {
    // Below the listing's root every folder is an ordinary local folder.
    if (!vfs::is_results_root(p.path)) return p.path;
    if (!p.stores.nested.empty()) {
      const auto& frame = p.stores.nested.back();
      if (frame.outer_vfs && frame.outer_vfs->scheme() == "file") return frame.outer_path;
      return std::nullopt;
    }
    return runtime::home_dir_or_root();
  }
  return std::nullopt;
}

AppTask App::start_search(dlg::Search d) {
  d.mask = trimmed(d.mask);
  d.exclude = trimmed(d.exclude);
  d.searched = true;
  if (d.mask.empty()) {
    // Nothing to search for: the form stays, the result area empties. A search still running
    // would go on filling the emptied list, so it stops.
    search.stop();
    search.active.reset();
    clear_results(d);
    d.status = search_status::Idle{};
    dialogs.current = std::move(d);
    return {};
  }
  if (search.cancel) search.cancel->store(true);  // a search still running stops
  const std::uint64_t id = search.next_id++;
  search.cancel = std::make_shared<std::atomic<bool>>(false);
  search.active = id;

  sh::SearchRequest request;
  request.worker = plugins.dir / "plimbar_search";
  request.mask = d.mask;
  request.exclude = d.exclude;
  request.root = d.root;
  if (d.find_content)
    request.content = sh::ContentQuery{d.query, static_cast<sh::ContentMode>(d.mode),
                                       d.case_sensitive, d.whole_word, d.negative};
  request.log_path = search.logs->log_path(id);
  request.cancel = search.cancel;

  clear_results(d);
  if (request.log_path) d.log_path = request.log_path->string();
  d.status = search_status::Running{};
  dialogs.current = std::move(d);
  log_info(TARGET, "search started", {{"id", std::to_string(id)}, {"root", request.root.string()}});
  return sh::search_event_stream<AppMessage>(
      std::move(request), id, [](sh::SearchEventBatch batch) -> AppMessage {
        return msg::SearchEvent{batch.search_id, std::move(batch.events), std::move(batch.credit)};
      });
}

void App::search_events(msg::SearchEvent& batch) {
  // Events of a finished or replaced search are dropped.
  if (!search.active || *search.active != batch.search_id) return;
  dlg::Search* d = dialogs.current ? std::get_if<dlg::Search>(&*dialogs.current) : nullptr;
  for (sh::SearchEvent& e : batch.events) {
    using K = sh::SearchEvent::Kind;
    if (d) {
      switch (e.kind) {
        case K::Hit:
          d->results.push_back(std::move(e.text));
          break;
        case K::Failed:
          d->failed_paths.push_back(std::move(e.text));
          break;
        case K::Crashed:
          d->crashed_paths.push_back(std::move(e.text));
          break;
        case K::Done:
          d->status = search_status::Done{};
          break;
        case K::Cancelled:
          d->status = search_status::Cancelled{};
          break;
        case K::Error:
          d->status = search_status::Error{std::move(e.text)};
          d->results.clear();
          d->selected = 0;
          break;
      }
    }
    if (e.terminal()) {
      log_info(TARGET, "search finished",
               {{"id", std::to_string(batch.search_id)},
                {"kind", std::to_string(static_cast<int>(e.kind))},
                {"hits", d ? std::to_string(d->results.size()) : std::string("-")}});
      search.active.reset();
      search.cancel.reset();
      return;
    }
  }
}

AppTask App::open_search_hit(const std::string& path) {
  const Side side = active_side;
  // A hit is a local path: a panel listing an archive, a connection or a results store is
  // first brought back to the local disk, never asked for the same path inside its store.
  if (panel(side).vfs->scheme() != "file") {
    auto parent = panel::path_parent(path);
    auto name = panel::path_file_name(path);
    if (!parent || !name) return {};
    AppTask task = on_panel_message(side, pm::NavigateLocal{*parent});
    panel_mut(side).reselect = *name;
    return task;
  }
  cmd::Command go{cmd::CommandId::GoToFile};
  go.file = path;
  return run_command(std::move(go));
}

AppTask App::show_search_results(std::vector<std::string> results) {
  const Side side = active_side;
  auto listing = std::make_shared<vfs::ResultsVfs>(std::move(results), "search");
  return panel_task(panel_mut(side).open_search_results(std::move(listing)), side);
}

AppTask App::search_hit_action(const SearchMessage& message) {
  auto* d = dialogs.current ? std::get_if<dlg::Search>(&*dialogs.current) : nullptr;
  if (!d) return {};
  if (const auto* open = std::get_if<search_msg::OpenRow>(&message)) {
    if (open->row >= d->results.size()) return {};
    const std::string path = d->results[open->row];
    search.stop();
    dialogs.remember_search();
    dialogs.current.reset();
    return open_search_hit(path);
  }
  if (std::holds_alternative<search_msg::ShowInPanel>(message)) {
    if (d->results.empty()) return {};
    std::vector<std::string> results = d->results;
    dialogs.remember_search();
    search.stop();
    dialogs.current.reset();
    return show_search_results(std::move(results));
  }
  // The log and the hits are files of the local disk, whatever the active panel lists.
  if (std::holds_alternative<search_msg::ViewLog>(message)) {
    if (!d->log_path) return {};
    return view_local_files({*d->log_path});
  }
  if (d->results.empty()) return {};
  std::string path = d->results[std::min<std::uint64_t>(d->selected, d->results.size() - 1)];
  if (std::holds_alternative<search_msg::Edit>(message))
    return perform(action::Edit{std::move(path)});
  if (std::holds_alternative<search_msg::Preview>(message))
    return view_local_files({std::move(path)});
  return {};
}

}  // namespace plimbar::app
