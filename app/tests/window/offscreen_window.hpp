#pragma once
// The program's window drawn offscreen from an X session's settings and the build's plugins, at
// `size`: a test reads there where the controls of the real window under that session lie.
#include <QSize>
#include <QWidget>
#include <fstream>
#include <memory>

#include "config/config.hpp"
#include "ui_widgets/fonts.hpp"
#include "window/app_window.hpp"
#include "x_session.hpp"

namespace plimbar::app {

inline std::unique_ptr<window::AppWindow> offscreen_window(const testing::XSession& x, QSize size) {
  ui_widgets::load_embedded_fonts();
  InitOptions o;
  o.settings_path = x.config_dir / "plimbar" / "offscreen.toml";
  std::ofstream(*o.settings_path) << config::render_config(x.config);
  o.plugin_dir = PLIMBAR_BIN_DIR;
  o.user_plugins_dir = x.data_dir / "plimbar" / "plugins";
  auto [app, first] = App::init(o, Services::of_process());
  auto window = std::make_unique<window::AppWindow>(
      std::move(app), std::move(first),
      window::window_settings_for(static_cast<float>(size.width()),
                                  static_cast<float>(size.height())),
      false);
  window->show();
  window->view()->resize(size);
  return window;
}

}  // namespace plimbar::app
