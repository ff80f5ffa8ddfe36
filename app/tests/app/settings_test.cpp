// The settings dialog through the update step: its record, every kind of change read back from
// config.toml, the key capture, and plugins installed and removed on real temporary folders.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "app/app_state.hpp"
#include "app_harness.hpp"
#include "plugin_host/install.hpp"
#include "runtime/executor.hpp"
#include "test_env.hpp"

namespace plimbar::app {
namespace {

namespace fs = std::filesystem;
namespace sm = settings_msg;
using cmd::NamedKey;

using test::read;

// The mode is set after the text is written, and fs::permissions replaces the whole mode, so the
// file ends with exactly these bits whatever the umask was. A plugin script must be given 0755 to
// be run.
void write_file(const fs::path& p, const std::string& text, fs::perms mode = fs::perms(0644)) {
  testkit::write_file(p, text);
  fs::permissions(p, mode);
}

// The id also serves as the extension and the MIME subtype, so two manifests with different ids
// claim different file types: "alpha" gives the extension alpha and application/x-alpha.
std::string manifest_text(const std::string& id, const std::string& kind = "packer") {
  return "id = \"" + id + "\"\nname = \"Name " + id + "\"\nversion = \"2.0\"\nkind = \"" + kind +
         "\"\nexe = \"x\"\n\n[packer]\nextensions = [\"" + id + "\"]\nmime = [\"application/x-" +
         id + "\"]\n";
}

// A plugin script that writes the manifest of `id` beside itself.
std::string plugin_script(const std::string& id) {
  // The quoted 'EOF' stops the shell from expanding anything inside the manifest, and the manifest
  // text ends in a newline, so the closing EOF stands on a line of its own. The output name comes
  // from $0: run as alpha, the script writes alpha.toml into its working directory.
  return "#!/bin/sh\nn=$(basename \"$0\")\ncat > \"$n.toml\" <<'EOF'\n" + manifest_text(id) +
         "EOF\n";
}

// Drives the whole application by messages, as the window would, and reads the results from two
// places: the open dialog's state and the saved configuration. The tests compare both, so a change
// that reaches only one of them is caught.
class Settings : public test::AppHarness {
 public:
  // The prepare hook in options() sees only the base harness and spells these folder names out
  // again. The two spellings must agree, or the plugins placed there would not be in the folders
  // that the tests check.
  fs::path bin = dir.path() / "bin", user = dir.path() / "user-plugins";

  // options() runs before the base class is constructed, so it has to be static and may not touch
  // a member of this class.
  Settings() : AppHarness(options()) {}

  void apply(SettingsMessage m) { send(msg::Dialog{dmsg::Settings{std::move(m)}}); }
  void key(cmd::ChordKey k, cmd::Modifiers m = {}) { send(msg::KeyPressed{k, m, false}); }
  // A failed ASSERT returns from this helper only, not from the test that called it, so a test
  // goes on after a failure here.
  void open_settings() {
    send(msg::Command{cmd::Command(cmd::CommandId::Configuration)});
    ASSERT_TRUE(state());
  }
  // Gives null when no dialog is open or when the open one is not the settings dialog, so
  // ASSERT_TRUE(state()) also checks which dialog is showing. The pointer leads into the current
  // dialog; fetch it again after each message, because a message may close or replace that dialog.
  SettingsState* state() {
    if (!app.dialogs.current) return nullptr;
    auto* s = std::get_if<dlg::Settings>(&*app.dialogs.current);
    return s ? &*s->state : nullptr;
  }
  // Throws for a command without a row because a reference cannot be empty, and GoogleTest reports
  // the exception as a failure of the test. The reference points into the dialog's rows, so use it
  // before the next message is sent. state() must not be null here.
  const KeyBindingRow& row(std::string_view command) {
    for (const auto& r : state()->keybindings)
      if (r.command == command) return r;
    throw std::runtime_error("no row");
  }

 private:
  static test::HarnessOptions options() {
    test::HarnessOptions o;
    o.left = o.right = "";
    // One plugin of the program's own and one placed by hand in the per-user root.
    o.prepare = [](test::AppHarness& h) {
      // This manifest has a folder of its own below the program's plugins, while the next one lies
      // directly in the per-user root. The removal test relies on both places: neither plugin may
      // be offered for removal.
      write_file(h.dir.path() / "bin" / "plugins" / "own" / "own.toml", manifest_text("own"));
      write_file(h.dir.path() / "user-plugins" / "loose.toml", manifest_text("loose"));
    };
    o.write_first_save = true;
    return o;
  }
};

// A number field has two values: the text as typed, which the dialog shows again unchanged, and
// the stored number, which moves only when the text is acceptable.
TEST(SettingsMessages, NumberFieldsKeepTheTextAndStoreOnlyPositiveWholeNumbers) {
  Settings s;
  s.open_settings();
  struct Case {
    const char* text;
    std::uint64_t stored;
  };
  // The rows run in order on one dialog, so a refused text must leave the number of an earlier
  // row. " 15 " is stored as 15 despite its spaces, the next four leave 15, "+7" stores 7, and the
  // last text is above the 64-bit maximum of 18446744073709551615, so 7 stays.
  for (const Case& c : std::vector<Case>{{" 15 ", 15},
                                         {"0", 15},
                                         {"-3", 15},
                                         {"1.5", 15},
                                         {"", 15},
                                         {"+7", 7},
                                         {"99999999999999999999", 7}}) {
    SCOPED_TRACE(c.text);
    s.apply(sm::RefreshDelayChanged{c.text});
    EXPECT_EQ(s.state()->refresh_delay_text, c.text);
    EXPECT_EQ(s.saved().watch_debounce_secs, c.stored);
  }
  // The second number field follows the same rule: a leading plus is accepted, and "x" stays
  // visible in the field while 8 remains stored.
  s.apply(sm::SizeJobsChanged{"+8"});
  EXPECT_EQ(s.saved().size_jobs_max, 8u);
  s.apply(sm::SizeJobsChanged{"x"});
  EXPECT_EQ(s.state()->size_jobs_text, "x");
  EXPECT_EQ(s.saved().size_jobs_max, 8u);
}

TEST(SettingsMessages, ChangesAreSavedAndTheDialogFollows) {
  Settings s;
  s.open_settings();
  // Each channel is scaled to 255 and rounded: 0.98 gives 249.9, so 250 or fa; 0.55 gives 140.25,
  // so 8c; 0.15 gives 38.25, so 26. The alpha of 0.3 leaves no trace in the text. Picking a colour
  // also switches the theme to custom.
  s.apply(sm::PickPrimaryColor{{0.98f, 0.55f, 0.15f, 0.3f}});
  auto c = s.saved();
  EXPECT_EQ(c.colors.primary, "#fa8c26");
  EXPECT_EQ(c.theme, "custom");
  EXPECT_EQ(s.state()->theme, "custom");
  // The dialog holds the colour as it was saved, 250/255 or about 0.9804, and not the 0.98 that
  // was picked. The tolerance is small enough to tell the two apart.
  EXPECT_NEAR(s.state()->primary_color.r, 250 / 255.0f, 1e-6);

  // Resetting brings back the default colours but does not leave the custom theme.
  s.apply(sm::ResetColors{});
  c = s.saved();
  EXPECT_EQ(c.colors, config::ColorScheme{});
  EXPECT_EQ(c.theme, "custom");

  // Disabling twice keeps one entry; enabling removes it.
  s.apply(sm::TogglePlugin{"own", false});
  s.apply(sm::TogglePlugin{"own", false});
  EXPECT_EQ(s.saved().disabled_plugins, std::vector<std::string>{"own"});
  // The rows have to follow the saved list at once, and a plugin that is not named in it counts as
  // enabled.
  for (const auto& row : s.state()->plugins)
    EXPECT_EQ(row.enabled, row.id != "own") << row.id;
  s.apply(sm::TogglePlugin{"own", true});
  EXPECT_TRUE(s.saved().disabled_plugins.empty());

  // A blank part adds nothing and keeps the typed text; a whole entry is added, inputs cleared.
  s.apply(sm::NewEditorMimeChanged{"  "});
  s.apply(sm::NewEditorCommandChanged{"code --wait"});
  s.apply(sm::AddEditor{});
  EXPECT_EQ(s.state()->new_editor_command, "code --wait");
  EXPECT_TRUE(s.saved().editors.empty());
  s.apply(sm::NewEditorMimeChanged{" text/* "});
  s.apply(sm::AddEditor{});
  EXPECT_EQ(s.saved().editors, (std::vector<config::EditorEntry>{{"text/*", "code --wait"}}));
  EXPECT_TRUE(s.state()->new_editor_mime.empty());
  ASSERT_EQ(s.state()->editors.size(), 1u);
  // An index past the end is ignored: with one entry, 5 removes nothing and 0 then removes the
  // entry.
  s.apply(sm::RemoveEditor{5});
  EXPECT_EQ(s.saved().editors.size(), 1u);
  s.apply(sm::RemoveEditor{0});
  EXPECT_TRUE(s.saved().editors.empty());

  // These settings are sent one after another and read back once at the end, so a change that
  // overwrote an earlier one with an old value would show. Setting the custom base after the theme
  // must not switch the theme from dark back to custom.
  s.apply(sm::SetLanguage{"pl"});
  s.apply(sm::SetTheme{"dark"});
  s.apply(sm::SetCustomBase{"light"});
  s.apply(sm::SetLogLevel{"debug"});
  s.apply(sm::SetAutoClose{false});
  s.apply(sm::SetQuietUiLogs{false});
  s.apply(sm::SetAutoCheckUpdates{true});
  s.apply(sm::SetSingleInstance{true});
  s.apply(sm::SetSizeDecimals{2});
  s.apply(sm::SetBinaryUnits{false});
  s.apply(sm::TerminalChanged{" kitty "});
  c = s.saved();
  EXPECT_EQ(c.language, "pl");
  EXPECT_EQ(c.theme, "dark");
  EXPECT_EQ(c.custom_base, "light");
  EXPECT_EQ(c.log_level, "debug");
  EXPECT_FALSE(c.auto_close_progress);
  EXPECT_FALSE(c.quiet_ui_logs);
  EXPECT_TRUE(c.auto_check_updates);
  EXPECT_TRUE(c.single_instance);
  EXPECT_EQ(c.size_decimals, 2);
  EXPECT_FALSE(c.size_binary_units);
  // Unlike the MIME type of an editor, the terminal command keeps the spaces around it.
  EXPECT_EQ(c.terminal_command, " kitty ");
  EXPECT_EQ(s.state()->language, "pl");

  // The page is remembered for the next opening.
  s.apply(sm::SelectCategory{SettingsCategory::Misc});
  s.apply(sm::Close{});
  EXPECT_FALSE(s.app.dialogs.current);
  s.open_settings();
  EXPECT_EQ(s.state()->category, SettingsCategory::Misc);
}

// While a rebind is being captured, key presses belong to the capture and not to the dialog or the
// keymap. The steps build on one another: each rebind starts from the keymap that the one before
// it left.
TEST(SettingsKeyCapture, TheCaptureTakesEveryKeyFirst) {
  Settings s;
  s.open_settings();
  const auto escape = cmd::ChordKey{NamedKey::Escape};
  EXPECT_EQ(s.row("cm_SwitchHidden").chord, "ctrl+h");

  // Escape cancels and leaves the dialog open.
  s.apply(sm::StartRebind{"cm_SwitchHidden"});
  EXPECT_EQ(s.state()->capturing, "cm_SwitchHidden");
  // Without a capture Escape could act on the dialog, so the dialog's presence is asserted before
  // its state is read.
  s.key(escape);
  ASSERT_TRUE(s.state());
  EXPECT_FALSE(s.state()->capturing);
  EXPECT_EQ(s.row("cm_SwitchHidden").chord, "ctrl+h");

  // A modifier alone is no chord: the capture goes on.
  s.apply(sm::StartRebind{"cm_SwitchHidden"});
  s.send(msg::ModifiersChanged{cmd::Modifiers{.shift = true}});
  EXPECT_EQ(s.state()->capturing, "cm_SwitchHidden");

  // Shift+Escape binds; the unbound default is saved as "".
  s.key(escape, cmd::Modifiers{.shift = true});
  EXPECT_FALSE(s.state()->capturing);
  EXPECT_EQ(s.row("cm_SwitchHidden").chord, "shift+escape");
  auto c = s.saved();
  // The saved table holds only differences from the default keymap. Without the empty entry for
  // ctrl+h the default would come back when the table is laid over the defaults again.
  EXPECT_EQ(c.keybindings, (std::map<std::string, std::string>{
                               {"ctrl+h", ""}, {"shift+escape", "cm_SwitchHidden"}}));

  // A chord of another command's default is taken from it.
  s.apply(sm::StartRebind{"cm_SwitchHidden"});
  // F5 belongs to Copy by default. The new entry for f5 overrides that default by itself, so no
  // empty entry is needed for it, and shift+escape vanishes from the table because it is no
  // default and its command has moved on.
  s.key(cmd::FunctionKey{5});
  EXPECT_EQ(s.row("cm_SwitchHidden").chord, "f5");
  EXPECT_EQ(s.row("cm_Copy").chord, "");
  c = s.saved();
  EXPECT_EQ(c.keybindings,
            (std::map<std::string, std::string>{{"ctrl+h", ""}, {"f5", "cm_SwitchHidden"}}));
  // F5 now toggles hidden files, Copy has no key.
  EXPECT_EQ(cmd::command_for_key(s.app.keymap, cmd::FunctionKey{5}, {})->id,
            cmd::CommandId::SwitchHidden);

  // An unknown name keeps capturing and changes nothing.
  s.apply(sm::StartRebind{"cm_Nothing"});
  // The capture is still open after this key, so the plain Escape below is needed to end it before
  // the next step.
  s.key(U'q', cmd::Modifiers{.ctrl = true});
  EXPECT_EQ(s.state()->capturing, "cm_Nothing");
  s.key(escape);

  // Clearing the table restores both sides of the earlier conflict: the hidden-files command gets
  // ctrl+h back and Copy gets F5 back.
  s.apply(sm::ResetKeybindings{});
  EXPECT_TRUE(s.saved().keybindings.empty());
  EXPECT_EQ(s.row("cm_SwitchHidden").chord, "ctrl+h");
  EXPECT_EQ(s.row("cm_Copy").chord, "f5");

  // After a restart on the saved table the new chord holds.
  s.apply(sm::StartRebind{"cm_SwitchHidden"});
  s.key(U'j', cmd::Modifiers{.ctrl = true});
  s.saved();
  // A second application is started on the same settings file and plugin folders, so its keymap
  // can have the new chord only from the saved file.
  InitOptions o;
  o.settings_path = s.settings;
  o.plugin_dir = s.bin;
  o.user_plugins_dir = s.user;
  auto [again, task] = App::init(o, app::Services::of_process());
  EXPECT_EQ(cmd::command_for_key(again.keymap, U'j', cmd::Modifiers{.ctrl = true})->id,
            cmd::CommandId::SwitchHidden);
  // The default chord must stay unbound after the restart too, which depends on its empty entry
  // having been saved.
  EXPECT_FALSE(cmd::command_for_key(again.keymap, U'h', cmd::Modifiers{.ctrl = true}));
}

TEST(SettingsPlugins, InstallThroughTheDialogsAndRemoveOneLeavingTheOther) {
  Settings s;
  s.open_settings();
  // The chosen files lie outside both plugin folders, so whatever turns up under the per-user root
  // was put there by the install.
  const fs::path chosen = s.dir.path() / "chosen";
  write_file(chosen / "alpha", plugin_script("alpha"), fs::perms(0755));
  write_file(chosen / "beta", plugin_script("beta"), fs::perms(0755));

  // Plays one whole install: the request for a file chooser, the chosen file with its digest and
  // size, the confirmation dialog, then the finished work. An ASSERT that fails in here leaves
  // only the lambda.
  auto install = [&](const fs::path& source) {
    s.apply(sm::InstallPlugin{});
    ASSERT_TRUE(s.state()->installing);
    ASSERT_FALSE(s.app.window_requests.empty());
    EXPECT_TRUE(std::holds_alternative<request::ChoosePluginFile>(s.app.window_requests.back()));
    // Emptied so that the check in the next install sees a fresh request and not this one.
    s.app.window_requests.clear();
    auto probe = plugin_host::probe_executable(source);
    s.send(msg::PluginBinaryChosen{source.string(), probe.digest, probe.size});
    auto* d = std::get_if<dlg::PluginInstall>(&*s.app.dialogs.current);
    ASSERT_NE(d, nullptr);
    // Each plugin gets a folder named after its file: alpha goes to alpha/alpha below the per-user
    // root. That separate folder is what lets one plugin be removed without touching another.
    EXPECT_EQ(d->target, (s.user / source.filename() / source.filename()).string());
    // Install does nothing before the acknowledgement.
    s.send(msg::Dialog{dmsg::PluginInstall{plugin_install_msg::Install{}}});
    ASSERT_TRUE(std::holds_alternative<dlg::PluginInstall>(*s.app.dialogs.current));
    s.send(msg::Dialog{dmsg::PluginInstall{plugin_install_msg::Acknowledge{true}}});
    s.send(msg::Dialog{dmsg::PluginInstall{plugin_install_msg::Install{}}});
    // The settings dialog is back at once with its installing mark set, while the result arrives
    // only after settle(). Checking before and after it shows that the mark is both set and
    // cleared.
    ASSERT_TRUE(s.state());
    EXPECT_TRUE(s.state()->installing);
    s.settle();
    ASSERT_TRUE(s.state());
    EXPECT_FALSE(s.state()->installing);
    EXPECT_FALSE(s.state()->install_error) << *s.state()->install_error;
  };
  install(chosen / "alpha");
  install(chosen / "beta");
  // Collected in a set because the order of the loaded manifests does not matter here.
  std::set<std::string> ids;
  for (const auto& p : s.app.plugins.manifests)
    ids.insert(p.id);
  EXPECT_EQ(ids, (std::set<std::string>{"own", "loose", "alpha", "beta"}));
  // Only the two plugins installed through the dialog, each in its own folder below the per-user
  // root, can be removed.
  for (const auto& row : s.state()->plugins)
    EXPECT_EQ(row.removable, row.id == "alpha" || row.id == "beta") << row.id;

  // The hand-placed manifest in the root and the program's own plugin are never removed.
  s.apply(sm::TogglePlugin{"beta", false});
  s.apply(sm::RemovePlugin{"loose"});
  s.apply(sm::RemovePlugin{"own"});
  EXPECT_TRUE(fs::exists(s.user / "loose.toml"));
  EXPECT_TRUE(fs::exists(s.bin / "plugins" / "own" / "own.toml"));
  EXPECT_EQ(s.app.plugins.manifests.size(), 4u);

  // The bytes of alpha are kept from before the removal of beta, so the comparison afterwards also
  // catches a file that was rewritten or emptied.
  const std::string alpha_exe = read(s.user / "alpha" / "alpha");
  const std::string alpha_toml = read(s.user / "alpha" / "alpha.toml");
  s.apply(sm::RemovePlugin{"beta"});
  EXPECT_FALSE(fs::exists(s.user / "beta"));
  EXPECT_EQ(read(s.user / "alpha" / "alpha"), alpha_exe);
  EXPECT_EQ(read(s.user / "alpha" / "alpha.toml"), alpha_toml);
  ids.clear();
  for (const auto& p : s.app.plugins.manifests)
    ids.insert(p.id);
  EXPECT_EQ(ids, (std::set<std::string>{"own", "loose", "alpha"}));
  EXPECT_TRUE(s.saved().disabled_plugins.empty());
  ASSERT_TRUE(s.state());
  EXPECT_EQ(s.state()->plugins.size(), 3u);
}

// The same file is offered twice: once to go back from the confirmation, once to install it and
// have it fail.
TEST(SettingsPlugins, AFailedInstallReopensSettingsWithTheErrorAndBackInstallsNothing) {
  Settings s;
  s.open_settings();
  const fs::path bad = s.dir.path() / "chosen" / "bad";
  // The script writes no manifest, prints one word to standard error and exits with 3. Both the
  // code and the word must appear in the message shown to the user.
  write_file(bad, "#!/bin/sh\necho nope >&2\nexit 3\n", fs::perms(0755));
  auto probe = plugin_host::probe_executable(bad);
  s.send(msg::PluginBinaryChosen{bad.string(), probe.digest, probe.size});
  s.send(msg::Dialog{dmsg::PluginInstall{plugin_install_msg::Back{}}});
  ASSERT_TRUE(s.state());
  EXPECT_FALSE(fs::exists(s.user / "bad"));

  // Going back closed the confirmation, so the file has to be offered again, and the
  // acknowledgement has to be given before Install takes effect.
  s.send(msg::PluginBinaryChosen{bad.string(), probe.digest, probe.size});
  s.send(msg::Dialog{dmsg::PluginInstall{plugin_install_msg::Acknowledge{true}}});
  s.send(msg::Dialog{dmsg::PluginInstall{plugin_install_msg::Install{}}});
  s.settle();
  ASSERT_TRUE(s.state());
  EXPECT_EQ(s.state()->install_error, "binary exited with code 3: nope");
  // A failed install must leave no folder behind in the per-user root.
  EXPECT_FALSE(fs::exists(s.user / "bad"));
  s.apply(sm::DismissInstallError{});
  EXPECT_FALSE(s.state()->install_error);

  // A cancelled chooser closes the dialog and installs nothing.
  s.apply(sm::InstallPlugin{});
  s.send(msg::Dialog{dmsg::Cancel{}});
  EXPECT_FALSE(s.app.dialogs.current);
}

// Builds the dialog's state directly, without an application, so the environment, the plugins and
// the keymap can be chosen freely for each check.
TEST(SettingsState, SnapshotOfTheSettings) {
  testing::TempDir dir;
  const fs::path bin1 = dir.path() / "bin1";
  const fs::path bin2 = dir.path() / "bin2";
  // konsole and xterm share the first folder and ptyxis is alone in the second, so the cases can
  // tell the choice of terminal from the order of folders in PATH.
  for (const char* p : {"bin1/xterm", "bin1/konsole", "bin2/ptyxis"})
    write_file(dir.path() / p, "#!/bin/sh\n", fs::perms(0755));
  const std::string path = bin1.string() + ":" + bin2.string();
  struct Case {
    std::optional<std::string> terminal;
    std::optional<std::string> desktop;
    std::string path;
    std::string hint;
  };
  // A set TERMINAL wins without being looked up, since foot is in neither folder, and an empty one
  // still counts as set. Otherwise the desktop decides: GNOME gives ptyxis and KDE gives konsole.
  // With no desktop ptyxis wins although its folder comes second, and with only the first folder
  // konsole is preferred to xterm.
  const std::vector<Case> cases = {
      {"foot", "gnome", path, "foot  ($TERMINAL)"},
      {"", std::nullopt, path, "  ($TERMINAL)"},
      {std::nullopt, "ubuntu:GNOME", path, "ptyxis  (detected)"},
      {std::nullopt, "KDE", path, "konsole  (detected)"},
      {std::nullopt, std::nullopt, path, "ptyxis  (detected)"},
      {std::nullopt, "xfce", bin1.string(), "konsole  (detected)"},
      {std::nullopt, std::nullopt, (dir.path() / "none").string(),
       "No terminal found — enter a command"},
  };
  config::Config config = config::Config::defaults();
  for (const auto& c : cases) {
    auto s = SettingsState::make(config, {}, cmd::default_keymap(), SettingsCategory::Theme,
                                 std::nullopt, TerminalEnv{c.terminal, c.desktop, c.path});
    EXPECT_EQ(s.terminal_hint, c.hint);
  }
  {
    // Here the values come from the real process environment. With TERMINAL unset, the session
    // name plasma leads to konsole, as KDE does in the table; once TERMINAL is set, it takes over.
    testing::ScopedEnv env;
    env.set("TERMINAL", std::nullopt).set("DESKTOP_SESSION", "plasma").set("PATH", path);
    EXPECT_EQ(terminal_hint(TerminalEnv::from_process()), "konsole  (detected)");
    env.set("TERMINAL", "alacritty");
    EXPECT_EQ(terminal_hint(TerminalEnv::from_process()), "alacritty  ($TERMINAL)");
  }

  // Rows, chords and colours.
  cmd::Keymap keymap;
  // Copy gets two chords but its row can show just one. alt+b is expected, the one that comes
  // first in chord order, although its letter comes later.
  keymap[*cmd::parse_chord("ctrl+a")] = cmd::Command(cmd::CommandId::Copy);
  keymap[*cmd::parse_chord("alt+b")] = cmd::Command(cmd::CommandId::Copy);
  config.colors.primary = "#zzzzzz";
  // Ids are compared with case: "ZIP" in the disabled list leaves the plugin "zip" enabled.
  config.disabled_plugins = {"ZIP"};
  config.watch_debounce_secs = 12;
  const fs::path user = dir.path() / "user";
  // The three folders cover the removal rule: one outside the per-user root, one in a folder below
  // it, and one that is the root itself. Only the middle one is removable. The third keeps the
  // default kind, which the label shows as vfs.
  std::vector<plugin_host::PluginManifest> plugins(3);
  plugins[0].id = "zip";
  plugins[0].name = "Zip";
  plugins[0].kind = plugin_host::PluginKind::Packer;
  plugins[0].version = "1.4.4";
  plugins[0].dir = bin1 / "plugins" / "zipwell";
  plugins[1].id = "mine";
  plugins[1].name = "Mine";
  plugins[1].kind = plugin_host::PluginKind::Viewer;
  plugins[1].dir = user / "mine";
  plugins[2].id = "root";
  plugins[2].name = "Root";
  plugins[2].dir = user;
  auto s = SettingsState::make(config, plugins, keymap, SettingsCategory::Plugins, user, {});
  ASSERT_EQ(s.keybindings.size(), 61u);
  // The two excluded commands need a payload, a file or a character, which a plain key binding
  // cannot supply, so they get no row.
  for (const auto& r : s.keybindings) {
    EXPECT_NE(r.command, "cm_GoToFile");
    EXPECT_NE(r.command, "cm_QuickFindChar");
    if (r.command == "cm_Copy") {
      EXPECT_EQ(r.chord, "alt+b");
      EXPECT_EQ(r.label, "Copy");
    } else {
      EXPECT_EQ(r.chord, "") << r.command;
    }
  }
  // A colour text that cannot be read gives opaque black instead of an error.
  EXPECT_EQ(s.primary_color, (SettingsColor{0, 0, 0, 1}));
  EXPECT_EQ(s.refresh_delay_text, "12");
  ASSERT_EQ(s.plugins.size(), 3u);
  EXPECT_EQ(s.plugins[0], (PluginRow{"zip", "Zip   (packer)", "1.4.4", true, false}));
  EXPECT_EQ(s.plugins[1], (PluginRow{"mine", "Mine   (viewer)", std::nullopt, true, true}));
  EXPECT_EQ(s.plugins[2].label, "Root   (vfs)");
  EXPECT_FALSE(s.plugins[2].removable);
  EXPECT_FALSE(s.installing || s.install_error || s.capturing);

  config.colors.primary = "#89b4fa";
  // Without a per-user root no plugin is removable, not even the one that was removable above. The
  // colour is now readable, and each pair of hex digits is divided by 255.
  s = SettingsState::make(config, plugins, keymap, SettingsCategory::Plugins, std::nullopt, {});
  EXPECT_EQ(s.primary_color, (SettingsColor{0x89 / 255.0f, 0xb4 / 255.0f, 0xfa / 255.0f, 1}));
  EXPECT_FALSE(s.plugins[1].removable);
}

}  // namespace
}  // namespace plimbar::app
