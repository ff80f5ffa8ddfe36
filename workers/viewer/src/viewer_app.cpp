/*
 * Holds the viewer's state machine: init builds the first state and update changes it for one
 * message at a time. Both return a ViewerCommand, made of effects such as focus or clipboard and a
 * task whose result comes back as a further message. The blocking tasks capture their own inputs
 * and not the app, so they don't touch its state. Because results arrive late, searches and
 * window-size saves carry a generation number, and one that no longer matches is dropped. For
 * pictures with levels, a change of view clears the remembered failures first and then asks for
 * the level and region it needs.
 */
#include "viewer_app.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <QString>

#include "access_manifest.hpp"
#include "text_scan/text_scan.hpp"

namespace plimbar::viewer {

namespace {

// Out of line: GCC 12 reports a false maybe-uninitialized for variants built in place inside
// the large visitor below.
template <class E>
[[gnu::noinline]] void add_effect(ViewerCommand& cmd, E e) {
  cmd.effects.emplace_back(std::in_place_type<E>, std::move(e));
}

// Joins the lambdas into one visitor. They take their message by non-const reference, so a message
// type without a lambda of its own does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Parses a go-to-line input: blanks around, an optional plus, decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_line_number(const std::string& input) {
  const QString trimmed =
      QString::fromUtf8(input.data(), static_cast<qsizetype>(input.size())).trimmed();
  // A view into `trimmed`, which must therefore outlive it.
  QStringView digits(trimmed);
  if (digits.startsWith(QLatin1Char('+'))) digits = digits.mid(1);
  if (digits.isEmpty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const QChar c : digits) {
    // Only ASCII digits pass; a second plus, a minus or a blank between digits rejects the whole
    // input.
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c.unicode() - '0');
    // Tested before multiplying, since the product could wrap. With n = 1844674407370955161, a
    // last digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// The last component of the path, or the whole path where that would say nothing: "a/b.txt" gives
// "b.txt", while "dir/" and "a/.." come back as they are.
std::string display_file_name(const std::string& path) {
  const std::filesystem::path p(path);
  if (path.empty() || !p.has_filename()) return path;
  const std::string name = p.filename().string();
  if (name == "..") return path;
  return name;
}

// Any theme other than "light" or "dark" follows the preference callback, and is dark when no
// callback is given.
bool theme_is_dark(const std::string& theme, const DarkPreference& dark_preference) {
  if (theme == "light") return false;
  if (theme == "dark") return true;
  return dark_preference ? dark_preference() : true;
}

// Picks one of three starts. A manifest goes first and is opened in a task, with empty content
// until SourceOpened arrives. Otherwise the path is mapped right here, and is either handed to a
// plugin or shown directly as text or hex, depending on its bytes.
std::pair<ViewerApp, ViewerCommand> ViewerApp::init(const ViewerFlags& flags,
                                                    const DarkPreference& dark_preference) {
  ViewerApp app;
  ViewerCommand cmd;
  add_effect<effect::SetTheme>(cmd, {theme_is_dark(flags.theme, dark_preference)});
  std::vector<ViewerTask> tasks;
  if (flags.manifest) {
    app.title = "Loading…";
    app.loading = true;
    app.mode = ViewMode::Text;
    app.content = ViewContent::loaded(ui_widgets::make_shared_bytes({}));
    tasks.push_back(open_source_task(*flags.manifest, flags.plugin));
  } else {
    app.title = display_file_name(flags.path);
    auto bytes = map_local_file(flags.path);
    if (!bytes) {
      app.content = ViewContent::failed(bytes.error());
      app.mode = ViewMode::Hex;
      app.loading = false;
    } else if (flags.plugin) {
      app.content = ViewContent::loaded(*bytes);
      // Keeps the file's own bytes, since RenderFinished replaces `content` with the plugin's
      // reply; search_bytes prefers these in hex mode.
      app.raw_bytes = *bytes;
      app.mode = ViewMode::Text;
      app.loading = true;
      tasks.push_back(render_task(*flags.plugin, flags.path));
    } else {
      const bool text = text_scan::looks_like_text(**bytes);
      app.content = ViewContent::loaded(*bytes);
      app.mode = text ? ViewMode::Text : ViewMode::Hex;
      app.text_available = text;
      app.loading = false;
    }
  }
  app.config_path = flags.config_path;
  app.config = flags.config;
  cmd.task = ViewerTask::batch(std::move(tasks));
  add_effect<effect::WindowCommand>(cmd, {std::nullopt});
  return {std::move(app), std::move(cmd)};
}

// Runs the plugin off the GUI thread. Errors and standard exceptions both become a RenderFinished
// with a null reply, because that message is what ends the loading state.
ViewerTask render_task(std::string exe, std::string path) {
  return ViewerTask::blocking([exe = std::move(exe), path = std::move(path)] -> ViewerMessage {
    try {
      auto r = connect_viewer_plugin(exe, path);
      if (!r) return msg::RenderFinished{nullptr, r.error(), nullptr};
      // The session travels with the reply, so that levels and regions can be requested from it
      // later.
      return msg::RenderFinished{r->bytes, {}, r->session};
    } catch (const std::exception& e) {
      return msg::RenderFinished{nullptr, std::string("render task: ") + e.what(), nullptr};
    }
  });
}

// Like render_task: a failure comes back as a message with a null source and the error text, so
// update can leave the loading state.
ViewerTask open_source_task(std::string manifest, std::optional<std::string> plugin) {
  return ViewerTask::blocking(
      [manifest = std::move(manifest), plugin = std::move(plugin)] -> ViewerMessage {
        try {
          auto r = open_source(manifest, plugin);
          if (!r) return msg::SourceOpened{nullptr, r.error()};
          return msg::SourceOpened{*r, {}};
        } catch (const std::exception& e) {
          return msg::SourceOpened{nullptr, std::string("open source: ") + e.what()};
        }
      });
}

namespace {

// The level number goes out again with the answer, as update needs it to store the level or to
// mark it as failed.
ViewerTask level_fetch_task(RenderSessionHandle link, std::uint32_t level) {
  return ViewerTask::blocking([link = std::move(link), level] -> ViewerMessage {
    try {
      auto r = request_level(link, level);
      if (!r) return msg::LevelFetched{level, nullptr, r.error()};
      return msg::LevelFetched{level, *r, {}};
    } catch (const std::exception& e) {
      return msg::LevelFetched{level, nullptr, std::string("level task: ") + e.what()};
    }
  });
}

// Level and rectangle both come back with the answer: together they identify the region that was
// stored or that failed.
ViewerTask region_fetch_task(RenderSessionHandle link, std::uint32_t level, Rect rect) {
  return ViewerTask::blocking([link = std::move(link), level, rect] -> ViewerMessage {
    try {
      auto r = request_region(link, level, rect.x, rect.y, rect.width, rect.height);
      if (!r) return msg::RegionFetched{level, rect, nullptr, r.error()};
      return msg::RegionFetched{level, rect, *r, {}};
    } catch (const std::exception& e) {
      return msg::RegionFetched{level, rect, nullptr, std::string("region task: ") + e.what()};
    }
  });
}

std::optional<std::shared_ptr<const plugin_protocol::ImgContainer>> read_container(
    const SharedBytes& bytes) {
  // Nothing here means "not a picture", which is no error: RenderFinished then shows the reply as
  // text or hex.
  if (!bytes) return std::nullopt;
  auto c = plugin_protocol::read_img_container(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!c) return std::nullopt;
  // Sizes come from the plugin: a bitmap entry must carry all of its pixels, counted in
  // 64 bits, or the reply is not taken for a picture.
  if (!(c->flags & plugin_protocol::IMG_FLAG_LEVEL_TABLE)) {
    // A bitmap container without entries has no frame to show. Level tables skip these checks; the
    // levels fetched for them go through check_level_reply on arrival.
    if (c->entries.empty()) return std::nullopt;
    for (const auto& e : c->entries)
      if (!has_whole_pixels(e)) return std::nullopt;
  }
  // Moved into shared ownership before anyone points into it: RenderFinished builds Pictures from
  // pointers to these entries.
  return std::make_shared<const plugin_protocol::ImgContainer>(std::move(*c));
}

}  // namespace

// One snapshot of the view, so that the choice of level and of region rests on the same numbers.
// The window part stays unset while no size is known.
ViewGeometry ViewerApp::geometry() const {
  ViewGeometry g;
  if (window_size) g.window = std::pair{window_size->width, window_size->height};
  g.zoom = zoom;
  g.scale = ui_scale;
  g.pan_x = pan.x;
  g.pan_y = pan.y;
  return g;
}

// `levels` exists only for a level table that came with a session, so text, hex and plain bitmaps
// get an empty task here.
ViewerTask ViewerApp::ensure_level_task() {
  if (!levels) return ViewerTask::none();
  if (auto level = ensure_level(*levels, geometry(), frame))
    return level_fetch_task(levels->link, *level);
  return ViewerTask::none();
}

ViewerTask ViewerApp::ensure_region_task() {
  if (!levels) return ViewerTask::none();
  if (auto region = ensure_region(*levels, geometry()))
    return region_fetch_task(levels->link, region->first, region->second);
  return ViewerTask::none();
}

ViewerTask ViewerApp::refresh_image_requests() {
  std::vector<ViewerTask> tasks;
  tasks.push_back(ensure_level_task());
  tasks.push_back(ensure_region_task());
  return ViewerTask::batch(std::move(tasks));
}

// Forgets what failed, so that the new view may ask for it again. The marks otherwise stay, or
// each failure would lead straight to the same request. Call it before the ensure functions, not
// after.
void ViewerApp::view_changed() {
  if (!levels) return;
  levels->failed_level.reset();
  levels->failed_region.reset();
}

SharedBytes ViewerApp::search_bytes() const {
  // Checked before the failure below, so a file whose rendering failed can still be searched in
  // hex mode.
  if (mode == ViewMode::Hex && raw_bytes) return raw_bytes;
  if (content.is_failed()) return nullptr;
  return content.bytes;
}

std::string match_counter(const ViewerApp& app) {
  const std::size_t n =
      app.mode == ViewMode::Hex ? app.search.hex_matches->size() : app.search.text_matches->size();
  if (n > 0) {
    // Positions count from one: current = 2 of 17 matches reads "3/17", and "0/17" means none is
    // selected yet.
    const std::size_t i = app.search.current ? *app.search.current + 1 : 0;
    // A full list was cut short at the cap: "+" says there are more.
    return std::to_string(i) + "/" + std::to_string(n) + (n >= text_scan::MATCH_CAP ? "+" : "");
  }
  // An error counts only for the generation it came from; after the next edit of the query it is
  // no longer shown.
  if (app.search.error && app.search.error_generation == app.search.generation)
    return "search failed: " + *app.search.error;
  // Without a finished search the counter stays blank, so that "no matches" is not claimed while
  // the first search is still pending.
  return app.search.searched_query.empty() ? std::string() : std::string("no matches");
}

// Moves the selection by one match and sets where the view scrolls. SearchFinished calls it too,
// to select the first match of a new result.
void ViewerApp::step_match(int direction) {
  if (search.query.empty()) return;
  // Reached when the user steps before the delayed search has delivered: the search then runs
  // here, on the calling thread, so that the step has matches to move through.
  if (search.query != search.searched_query) {
    if (mode == ViewMode::Hex) {
      const SharedBytes bytes = raw_bytes ? raw_bytes : content.bytes;
      std::vector<text_scan::HexMatch> hits;
      const auto pattern = text_scan::parse_hex_query(search.query);
      if (bytes && !content.is_failed() && pattern && pattern->size() <= bytes->size())
        hits = text_scan::find_bytes(*bytes, *pattern);
      search.hex_matches =
          std::make_shared<const std::vector<text_scan::HexMatch>>(std::move(hits));
      search.searched_query = search.query;
      search.current.reset();
      hex_scroll_to.reset();
    } else if (!content.is_failed() && content.bytes) {
      search.text_matches =
          std::make_shared<const std::vector<text_scan::TextMatch>>(text_scan::find_matches(
              *content.bytes, search.query, config.search_case_sensitive, config.search_unicode));
      search.searched_query = search.query;
      search.current.reset();
      text_scroll_to.reset();
    } else {
      search.text_matches = std::make_shared<const std::vector<text_scan::TextMatch>>();
      search.current.reset();
    }
  }
  const std::size_t n =
      mode == ViewMode::Hex ? search.hex_matches->size() : search.text_matches->size();
  if (n == 0) return;
  std::size_t next = 0;
  // Wraps at both ends. With n = 5, forward from 4 gives 0 and back from 0 gives (0 + 5 - 1) % 5 =
  // 4; adding n first keeps the unsigned value from going below zero. With nothing selected,
  // forward starts at the first match and backward at the last.
  if (search.current)
    next = direction >= 0 ? (*search.current + 1) % n : (*search.current + n - 1) % n;
  else
    next = direction >= 0 ? 0 : n - 1;
  search.current = next;
  if (mode == ViewMode::Hex)
    hex_scroll_to = (*search.hex_matches)[next].start;
  else
    text_scroll_to = (*search.text_matches)[next].line;
}

namespace {

// The settings write of the toggles and the window size: merge into the file's current content,
// keep the result in memory, write it; a failure is printed and otherwise ignored.
template <class Change>
void change_settings(ViewerApp& app, Change change) {
  // The copy in memory is the base only when there is no file to read. Otherwise the file is read
  // again, so that settings written to it since, say by another viewer, are not overwritten with
  // old values.
  ViewerConfig record = app.config;
  if (app.config_path) {
    std::error_code ec;
    if (std::filesystem::exists(*app.config_path, ec))
      record = load_viewer_config(*app.config_path);
  }
  change(record);
  // Set before the write, so the change holds for this run even if saving fails.
  app.config = record;
  if (!app.config_path) return;
  if (auto saved = save_viewer_config(*app.config_path, record); !saved) {
    std::fprintf(stderr, "plimbar_viewer: saving %s: %s\n", app.config_path->c_str(),
                 saved.error().c_str());
    app.last_save_error = saved.error();
  }
}

}  // namespace

// A `return` inside a handler ends only that message's case; whatever was put in `cmd` by then is
// still returned. The handlers take the message by reference and may move its contents out.
ViewerCommand ViewerApp::update(ViewerMessage message) {
  ViewerCommand cmd;
  const auto not_image = [this] { return mode != ViewMode::Image; };
  std::visit(
      Overload{
          [&](msg::ToggleHex& m) {
            mode = m.mode;
            // Everything but the query starts over; the generation keeps growing so that a
            // late result of the other mode is never taken for the next query's.
            SearchState fresh;
            // No search starts here; the kept query is searched again when the user steps to a
            // match or edits it.
            fresh.query = std::move(search.query);
            fresh.generation = search.generation + 1;
            search = std::move(fresh);
            text_scroll_to.reset();
            hex_scroll_to.reset();
          },
          [&](msg::ZoomBy& m) {
            if (not_image()) return;
            // One step in multiplies by 1.15 and one step out by 0.85, within 0.05 and 20, so in
            // and out again gives 0.9775 and not 1.
            const float next = std::min(20.0f, std::max(0.05f, zoom * (1.0f + 0.15f * m.step)));
            // The offset grows with the picture: from zoom 2 to 2.3 a pan of 100 becomes 115. It
            // uses the clamped value, so at a limit the ratio is 1 and nothing shifts, and it must
            // come before `zoom` is overwritten.
            pan.x *= next / zoom;
            pan.y *= next / zoom;
            zoom = next;
            view_changed();
            cmd.task = refresh_image_requests();
          },
          [&](msg::ResetZoom&) {
            if (not_image()) return;
            zoom = 1.0f;
            pan = {};
            // Setting `pan` changes only the state; this effect moves the scroll area along with
            // it.
            add_effect<effect::ScrollImageTo>(cmd, {{0, 0}});
            view_changed();
            cmd.task = refresh_image_requests();
          },
          [&](msg::StepFrame& m) {
            if (not_image()) return;
            if (image && *image && !(*image)->entries.empty()) {
              const auto n = static_cast<std::int64_t>((*image)->entries.size());
              // Signed arithmetic, since the remainder can be negative: frame 0 with step -1 of 4
              // entries gives -1, and adding n makes it 3. Forward from 3 gives 0.
              const std::int64_t f = (static_cast<std::int64_t>(frame) + m.step) % n;
              frame = static_cast<std::uint64_t>(f < 0 ? f + n : f);
            }
            view_changed();
            cmd.task = ensure_level_task();
          },
          [&](msg::SourceOpened& m) {
            loading = false;
            if (!m.source) {
              content = ViewContent::failed(m.error);
              title = "Error";
              return;
            }
            title = m.source->display_name;
            status = m.source->status;
            if (m.source->renderer_exe) {
              // Still loading: the plugin has yet to render. Until RenderFinished, the source's
              // own bytes are the content.
              loading = true;
              content = ViewContent::loaded(m.source->bytes);
              raw_bytes = m.source->bytes;
              cmd.task = render_task(*m.source->renderer_exe, m.source->path);
              return;
            }
            text_available = text_scan::looks_like_text(*m.source->bytes);
            mode = text_available ? ViewMode::Text : ViewMode::Hex;
            frames.clear();
            image.reset();
            levels.reset();
            // With no plugin involved, `content` is the file itself, and search_bytes falls back
            // to it.
            raw_bytes.reset();
            content = ViewContent::loaded(m.source->bytes);
          },
          [&](msg::RenderFinished& m) {
            loading = false;
            // Dropped whatever the outcome, because they belong to the session of the previous
            // picture.
            levels.reset();
            if (!m.reply) {
              content = ViewContent::failed(m.error);
              mode = ViewMode::Hex;
              image.reset();
              frames.clear();
              return;
            }
            auto container = read_container(m.reply);
            if (!container) {
              // The plugin may answer with something other than a picture, such as plain text; the
              // reply itself is then the content.
              text_available = text_scan::looks_like_text(*m.reply);
              mode = text_available ? ViewMode::Text : ViewMode::Hex;
              image.reset();
              frames.clear();
              content = ViewContent::loaded(m.reply);
              return;
            }
            frames.clear();
            image = *container;
            mode = ViewMode::Image;
            text_available = false;
            content = ViewContent::loaded(m.reply);
            if ((*container)->flags & plugin_protocol::IMG_FLAG_LEVEL_TABLE) {
              frame = 0;
              pan = {};
              // Without a session no level can be requested, so `levels` stays empty and no task
              // is started.
              if (m.session) {
                levels.emplace(m.session, *container);
                frame = levels->chosen_level;
                cmd.task = refresh_image_requests();
              }
              return;
            }
            // One Picture per entry, each given the shared container along with a pointer into it.
            for (const auto& e : (*container)->entries)
              frames.push_back(Picture(*container, &e));
            frame = 0;
          },
          [&](msg::LevelFetched& m) {
            // The picture this level was meant for is gone, so the reply is dropped; the task is
            // empty too, as there are no levels.
            if (!levels) {
              cmd.task = ensure_level_task();
              return;
            }
            // Cleared on success and on failure, and before ensure_level_task looks at the state
            // again below.
            levels->level_in_flight.reset();
            // A null reply carries its error in the message; one that did arrive must still pass
            // the check before it is stored.
            std::expected<CachedLevel, std::string> checked =
                m.reply ? check_level_reply(*m.reply) : std::unexpected(m.error);
            if (checked) {
              store_level(*levels, m.level, std::move(*checked));
            } else {
              // Shown counting from one, so level 0 reads "level 1". Widening to 64 bits first
              // keeps the addition from wrapping at the largest 32-bit level.
              levels->level_error =
                  "level " + std::to_string(std::uint64_t{m.level} + 1) + ": " + checked.error();
              // Remembered until view_changed, so that the request below does not repeat the one
              // that just failed.
              levels->failed_level = m.level;
            }
            std::vector<ViewerTask> tasks;
            tasks.push_back(ensure_level_task());
            tasks.push_back(ensure_region_task());
            cmd.task = ViewerTask::batch(std::move(tasks));
          },
          [&](msg::RegionFetched& m) {
            if (!levels) {
              cmd.task = ensure_region_task();
              return;
            }
            levels->region_in_flight.reset();
            std::expected<CachedLevel, std::string> checked =
                m.reply ? check_level_reply(*m.reply) : std::unexpected(m.error);
            if (checked) {
              store_region(*levels, m.level, m.rect, std::move(checked->image));
            } else {
              levels->region_error = "region: " + checked.error();
              // The rectangle is part of the mark: what failed is this region of this level, not
              // the level as a whole.
              levels->failed_region = std::pair{m.level, m.rect};
            }
            cmd.task = ensure_region_task();
          },
          [&](msg::ImageScrolled& m) {
            // Only a real move is a new view: a scroll area that repeats its offset must not
            // ask a failed region again.
            if (m.offset != pan) view_changed();
            pan = m.offset;
            cmd.task = ensure_region_task();
          },
          [&](msg::WindowResized& m) {
            if (window_size != m.size) view_changed();
            window_size = m.size;
            std::vector<ViewerTask> tasks;
            if (config.remember_window_size) {
              // Every resize outdates the timers before it. Dragging through 30 sizes within the
              // delay starts 30 timers, but the first 29 carry an old number and only the last one
              // saves.
              ++size_generation;
              tasks.push_back(
                  ViewerTask::delayed(SIZE_SAVE_DELAY, msg::SaveWindowSize{size_generation}));
            }
            tasks.push_back(refresh_image_requests());
            cmd.task = ViewerTask::batch(std::move(tasks));
          },
          [&](msg::CopyText& m) { add_effect<effect::Clipboard>(cmd, {std::move(m.text)}); },
          [&](msg::CopyBytes& m) { add_effect<effect::Clipboard>(cmd, {std::move(m.text)}); },
          [&](msg::QueryChanged& m) {
            search.query = std::move(m.text);
            // Raised for an emptied query as well, so that a search still running cannot bring its
            // matches back.
            ++search.generation;
            if (search.query.empty()) {
              // Empty lists and not null ones, since match_counter and step_match dereference them
              // unchecked.
              search.text_matches = std::make_shared<const std::vector<text_scan::TextMatch>>();
              search.hex_matches = std::make_shared<const std::vector<text_scan::HexMatch>>();
              search.searched_query.clear();
              search.current.reset();
              text_scroll_to.reset();
              hex_scroll_to.reset();
              return;
            }
            // Typing three letters quickly might schedule generations 5, 6 and 7; when the timers
            // fire, only 7 still matches and starts a search.
            cmd.task =
                ViewerTask::delayed(SEARCH_DEBOUNCE, msg::SearchDebounced{search.generation});
          },
          [&](msg::FindNext&) { step_match(+1); },
          [&](msg::FindPrevious&) { step_match(-1); },
          [&](msg::SearchDebounced& m) {
            if (m.generation != search.generation) return;
            SharedBytes bytes = search_bytes();
            if (!bytes) return;
            // The task gets its own share of the bytes, so they stay alive even if `content` is
            // replaced during the search.
            cmd.task = search_task(search.query, std::move(bytes), m.generation,
                                   config.search_case_sensitive, config.search_unicode,
                                   mode == ViewMode::Hex);
          },
          [&](msg::FocusFind&) {
            if (not_image()) add_effect<effect::Focus>(cmd, {WidgetId::FindInput});
          },
          [&](msg::SearchFinished& m) {
            // The query, the mode or a search option has changed since this search began.
            if (m.generation != search.generation) return;
            search.text_matches = std::move(m.text);
            search.hex_matches = std::move(m.hex);
            // Equal generations mean the query is still the one that was searched. This must be
            // set before step_match below, which would otherwise search again on this thread.
            search.searched_query = search.query;
            search.error = std::move(m.error);
            search.error_generation = m.generation;
            search.current.reset();
            step_match(+1);
          },
          [&](msg::SetCaseSensitive& m) {
            change_settings(*this, [&](ViewerConfig& c) { c.search_case_sensitive = m.on; });
            if (search.query.empty()) return;
            // The old matches were found under the other setting. Clearing this makes a step
            // search anew, and the new generation discards a search still running with the old
            // option.
            search.searched_query.clear();
            ++search.generation;
            cmd.task = ViewerTask::delayed(std::chrono::milliseconds(0),
                                           msg::SearchDebounced{search.generation});
          },
          [&](msg::SetUnicode& m) {
            change_settings(*this, [&](ViewerConfig& c) { c.search_unicode = m.on; });
            if (search.query.empty()) return;
            // As for case sensitivity: old matches and running searches no longer count, and the
            // new search starts without the typing delay.
            search.searched_query.clear();
            ++search.generation;
            cmd.task = ViewerTask::delayed(std::chrono::milliseconds(0),
                                           msg::SearchDebounced{search.generation});
          },
          [&](msg::SaveWindowSize& m) {
            if (m.generation != size_generation || !window_size) return;
            // Back at the saved size, so there is nothing to write.
            if (config.window_width == window_size->width &&
                config.window_height == window_size->height)
              return;
            const WindowSize size = *window_size;
            change_settings(*this, [&](ViewerConfig& c) {
              c.window_width = size.width;
              c.window_height = size.height;
            });
          },
          [&](msg::OpenGoToLine&) {
            if (mode != ViewMode::Text) return;
            // The input box is open while this holds a value, even an empty string, and closed
            // when it is reset.
            goto_input = std::string();
            add_effect<effect::Focus>(cmd, {WidgetId::GoToLineInput});
          },
          [&](msg::GoToLineInput& m) { goto_input = std::move(m.text); },
          [&](msg::GoToLineSubmit&) {
            if (!goto_input) return;
            // Users count lines from one and the view from zero: "1" scrolls to 0. With "0" or
            // unreadable input the box closes and the view stays.
            if (auto n = parse_line_number(*goto_input); n && *n >= 1) text_scroll_to = *n - 1;
            goto_input.reset();
          },
          [&](msg::CloseGoToLine&) { goto_input.reset(); },
          [&](msg::ToggleHelp&) { help_shown = !help_shown; },
          [&](msg::PanStart&) {
            panning = true;
            // The start message carries no position, so the first PanMove only sets the anchor and
            // moves nothing.
            pan_anchor.reset();
          },
          [&](msg::PanMove& m) {
            if (!panning) return;
            if (!pan_anchor) {
              pan_anchor = m.position;
              return;
            }
            // Anchor minus position, because the picture follows the mouse: dragging from x = 100
            // to 90 gives 10 and raises the pan from 50 to 60.
            const Vec2 d{pan_anchor->x - m.position.x, pan_anchor->y - m.position.y};
            pan_anchor = m.position;
            if (std::abs(d.x) > 0.5f || std::abs(d.y) > 0.5f) {
              // Bounded only at zero here; ImageScrolled later replaces `pan` with the offset it
              // reports.
              pan.x = std::max(0.0f, pan.x + d.x);
              pan.y = std::max(0.0f, pan.y + d.y);
              add_effect<effect::ScrollImageBy>(cmd, {d});
            }
          },
          [&](msg::PanEnd&) {
            panning = false;
            pan_anchor.reset();
            // The region is requested once the drag ends; PanMove itself asks for nothing.
            view_changed();
            cmd.task = ensure_region_task();
          },
          [&](msg::WindowAction& m) { add_effect<effect::WindowCommand>(cmd, {m.window}); },
          [&](msg::Noop&) {},
          [&](msg::Escape&) {
            // One press closes one thing: the help first, then the go-to-line box, and only with
            // neither open does it exit.
            if (help_shown)
              help_shown = false;
            else if (goto_input)
              goto_input.reset();
            else
              add_effect<effect::Exit>(cmd, {});
          },
      },
      message);
  return cmd;
}

}  // namespace plimbar::viewer
