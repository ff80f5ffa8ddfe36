#include "viewer_app.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <QString>

#include "text_scan/text_scan.hpp"

namespace plimbar::viewer {

namespace {

// Out of line: GCC 12 reports a false maybe-uninitialized for variants built in place inside
// the large visitor below.
template <class E>
[[gnu::noinline]] void add_effect(ViewerCommand& cmd, E e) {
  cmd.effects.emplace_back(std::in_place_type<E>, std::move(e));
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// Parses a go-to-line input: blanks around, an optional plus, decimal digits that fit 64 bits.
std::optional<std::uint64_t> parse_line_number(const std::string& input) {
  const QString trimmed =
      QString::fromUtf8(input.data(), static_cast<qsizetype>(input.size())).trimmed();
  QStringView digits(trimmed);
  if (digits.startsWith(QLatin1Char('+'))) digits = digits.mid(1);
  if (digits.isEmpty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const QChar c : digits) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c.unicode() - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

std::string display_file_name(const std::string& path) {
  const std::filesystem::path p(path);
  if (path.empty() || !p.has_filename()) return path;
  const std::string name = p.filename().string();
  if (name == "..") return path;
  return name;
}

bool theme_is_dark(const std::string& theme, const DarkPreference& dark_preference) {
  if (theme == "light") return false;
  if (theme == "dark") return true;
  return dark_preference ? dark_preference() : true;
}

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
    // Reading access manifests comes with the manifest road; until then the window says so
    // instead of loading forever.
    tasks.push_back(ViewerTask::blocking([] -> ViewerMessage {
      return msg::SourceOpened{nullptr, "open source: access manifests are not supported yet"};
    }));
  } else {
    app.title = display_file_name(flags.path);
    auto bytes = map_local_file(flags.path);
    if (!bytes) {
      app.content = ViewContent::failed(bytes.error());
      app.mode = ViewMode::Hex;
      app.loading = false;
    } else if (flags.plugin) {
      app.content = ViewContent::loaded(*bytes);
      app.raw_bytes = *bytes;
      app.mode = ViewMode::Text;
      app.loading = true;
      // Preview plugins come with the renderer link; until then the file shows as text or hex.
      tasks.push_back(ViewerTask::blocking([] -> ViewerMessage {
        return msg::RenderFinished{nullptr, "render: preview plugins are not supported yet"};
      }));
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

SharedBytes ViewerApp::search_bytes() const {
  if (mode == ViewMode::Hex && raw_bytes) return raw_bytes;
  if (content.is_failed()) return nullptr;
  return content.bytes;
}

std::string match_counter(const ViewerApp& app) {
  const std::size_t n =
      app.mode == ViewMode::Hex ? app.search.hex_matches->size() : app.search.text_matches->size();
  if (n > 0) {
    const std::size_t i = app.search.current ? *app.search.current + 1 : 0;
    // A full list was cut short at the cap: "+" says there are more.
    return std::to_string(i) + "/" + std::to_string(n) + (n >= text_scan::MATCH_CAP ? "+" : "");
  }
  return app.search.searched_query.empty() ? std::string() : std::string("no matches");
}

void ViewerApp::step_match(int direction) {
  if (search.query.empty()) return;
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
  ViewerConfig record = app.config;
  if (app.config_path) {
    std::error_code ec;
    if (std::filesystem::exists(*app.config_path, ec))
      record = load_viewer_config(*app.config_path);
  }
  change(record);
  app.config = record;
  if (!app.config_path) return;
  if (auto saved = save_viewer_config(*app.config_path, record); !saved) {
    std::fprintf(stderr, "plimbar_viewer: saving %s: %s\n", app.config_path->c_str(),
                 saved.error().c_str());
    app.last_save_error = saved.error();
  }
}

}  // namespace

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
            fresh.query = std::move(search.query);
            fresh.generation = search.generation + 1;
            search = std::move(fresh);
            text_scroll_to.reset();
            hex_scroll_to.reset();
          },
          [&](msg::ZoomBy& m) {
            if (not_image()) return;
            const float next = std::min(20.0f, std::max(0.05f, zoom * (1.0f + 0.15f * m.step)));
            pan.x *= next / zoom;
            pan.y *= next / zoom;
            zoom = next;
          },
          [&](msg::ResetZoom&) {
            if (not_image()) return;
            zoom = 1.0f;
            pan = {};
            add_effect<effect::ScrollImageTo>(cmd, {{0, 0}});
          },
          [&](msg::StepFrame& m) {
            if (not_image()) return;
            if (image && *image && (*image)->entries > 0) {
              const auto n = static_cast<std::int64_t>((*image)->entries);
              const std::int64_t f = (static_cast<std::int64_t>(frame) + m.step) % n;
              frame = static_cast<std::uint64_t>(f < 0 ? f + n : f);
            }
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
              loading = true;
              content = ViewContent::loaded(m.source->bytes);
              raw_bytes = m.source->bytes;
              cmd.task = ViewerTask::blocking([] -> ViewerMessage {
                return msg::RenderFinished{nullptr,
                                           "render: preview plugins are not supported yet"};
              });
              return;
            }
            text_available = text_scan::looks_like_text(*m.source->bytes);
            mode = text_available ? ViewMode::Text : ViewMode::Hex;
            image.reset();
            raw_bytes.reset();
            content = ViewContent::loaded(m.source->bytes);
          },
          [&](msg::RenderFinished& m) {
            loading = false;
            if (!m.reply) {
              content = ViewContent::failed(m.error);
              mode = ViewMode::Hex;
              image.reset();
              return;
            }
            // Image containers are read with the renderer link; a reply is shown as text or hex.
            text_available = text_scan::looks_like_text(*m.reply);
            mode = text_available ? ViewMode::Text : ViewMode::Hex;
            image.reset();
            content = ViewContent::loaded(m.reply);
          },
          [&](msg::LevelFetched&) { status = "image levels are not supported yet"; },
          [&](msg::RegionFetched&) { status = "image regions are not supported yet"; },
          [&](msg::ImageScrolled& m) { pan = m.offset; },
          [&](msg::WindowResized& m) {
            window_size = m.size;
            if (config.remember_window_size) {
              ++size_generation;
              cmd.task = ViewerTask::delayed(SIZE_SAVE_DELAY, msg::SaveWindowSize{size_generation});
            }
          },
          [&](msg::CopyText& m) { add_effect<effect::Clipboard>(cmd, {std::move(m.text)}); },
          [&](msg::CopyBytes& m) { add_effect<effect::Clipboard>(cmd, {std::move(m.text)}); },
          [&](msg::QueryChanged& m) {
            search.query = std::move(m.text);
            ++search.generation;
            if (search.query.empty()) {
              search.text_matches = std::make_shared<const std::vector<text_scan::TextMatch>>();
              search.hex_matches = std::make_shared<const std::vector<text_scan::HexMatch>>();
              search.searched_query.clear();
              search.current.reset();
              text_scroll_to.reset();
              hex_scroll_to.reset();
              return;
            }
            cmd.task =
                ViewerTask::delayed(SEARCH_DEBOUNCE, msg::SearchDebounced{search.generation});
          },
          [&](msg::FindNext&) { step_match(+1); },
          [&](msg::FindPrevious&) { step_match(-1); },
          [&](msg::SearchDebounced& m) {
            if (m.generation != search.generation) return;
            SharedBytes bytes = search_bytes();
            if (!bytes) return;
            cmd.task = search_task(search.query, std::move(bytes), m.generation,
                                   config.search_case_sensitive, config.search_unicode,
                                   mode == ViewMode::Hex);
          },
          [&](msg::FocusFind&) {
            if (not_image()) add_effect<effect::Focus>(cmd, {WidgetId::FindInput});
          },
          [&](msg::SearchFinished& m) {
            if (m.generation != search.generation) return;
            search.text_matches = std::move(m.text);
            search.hex_matches = std::move(m.hex);
            search.searched_query = search.query;
            search.current.reset();
            step_match(+1);
          },
          [&](msg::SetCaseSensitive& m) {
            change_settings(*this, [&](ViewerConfig& c) { c.search_case_sensitive = m.on; });
            if (search.query.empty()) return;
            search.searched_query.clear();
            ++search.generation;
            cmd.task = ViewerTask::delayed(std::chrono::milliseconds(0),
                                           msg::SearchDebounced{search.generation});
          },
          [&](msg::SetUnicode& m) {
            change_settings(*this, [&](ViewerConfig& c) { c.search_unicode = m.on; });
            if (search.query.empty()) return;
            search.searched_query.clear();
            ++search.generation;
            cmd.task = ViewerTask::delayed(std::chrono::milliseconds(0),
                                           msg::SearchDebounced{search.generation});
          },
          [&](msg::SaveWindowSize& m) {
            if (m.generation != size_generation || !window_size) return;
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
            goto_input = std::string();
            add_effect<effect::Focus>(cmd, {WidgetId::GoToLineInput});
          },
          [&](msg::GoToLineInput& m) { goto_input = std::move(m.text); },
          [&](msg::GoToLineSubmit&) {
            if (!goto_input) return;
            if (auto n = parse_line_number(*goto_input); n && *n >= 1) text_scroll_to = *n - 1;
            goto_input.reset();
          },
          [&](msg::CloseGoToLine&) { goto_input.reset(); },
          [&](msg::ToggleHelp&) { help_shown = !help_shown; },
          [&](msg::PanStart&) {
            panning = true;
            pan_anchor.reset();
          },
          [&](msg::PanMove& m) {
            if (!panning) return;
            if (!pan_anchor) {
              pan_anchor = m.position;
              return;
            }
            const Vec2 d{pan_anchor->x - m.position.x, pan_anchor->y - m.position.y};
            pan_anchor = m.position;
            if (std::abs(d.x) > 0.5f || std::abs(d.y) > 0.5f) {
              pan.x = std::max(0.0f, pan.x + d.x);
              pan.y = std::max(0.0f, pan.y + d.y);
              add_effect<effect::ScrollImageBy>(cmd, {d});
            }
          },
          [&](msg::PanEnd&) {
            panning = false;
            pan_anchor.reset();
          },
          [&](msg::WindowAction& m) { add_effect<effect::WindowCommand>(cmd, {m.window}); },
          [&](msg::Noop&) {},
          [&](msg::Escape&) {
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
