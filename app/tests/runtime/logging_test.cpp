/*
 * Follows log records from the caller to the outputs. A filter text is parsed into directives,
 * install_logging sets that filter in front of the outputs, and the program's own calls, toolkit
 * messages, spdlog's default logger and the plugin host library all pass through it. A string
 * stream serves as an extra output, so the tests can read what came out. Records are taken only
 * while the guard from install_logging lives, so it has to be held as long as lines are expected.
 * The daily file and its line queue are also tested by themselves, the file with a clock the test
 * controls.
 */
#include "runtime/logging.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "forked_child.hpp"
#include "plugin_host/host_log.hpp"
#include "test_env.hpp"

using namespace plimbar::runtime;
using plimbar::testing::file_text;
using plimbar::testing::run_forked;
using plimbar::testing::ScopedEnv;
using plimbar::testing::TempDir;

namespace {

// sys_days counts in UTC, so the result does not depend on the machine's time zone.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int h, int min, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} + seconds{s};
}

}  // namespace

TEST(LogFilter, Directives) {
  struct Case {
    const char* filter;
    LogLevel level;
    const char* target;
    bool enabled;
  };
  // The most specific matching directive decides, not the loosest. For "plimbar::app::watch" the
  // default, "plimbar" and "plimbar::app" all match, and the last gives trace. "plimbar::config"
  // gets no further than "plimbar=error", so its warning is dropped although the default is debug.
  const Case cases[] = {
      {"info", LogLevel::Info, "plimbar::ops", true},
      {"info", LogLevel::Debug, "plimbar::ops", false},
      {"warn,plimbar::ops=debug", LogLevel::Debug, "plimbar::ops", true},
      {"warn,plimbar::ops=debug", LogLevel::Debug, "plimbar::ops::copy", true},
      {"warn,plimbar::ops=debug", LogLevel::Info, "plimbar::config", false},
      {"debug,plimbar=error,plimbar::app=trace", LogLevel::Trace, "plimbar::app::watch", true},
      {"debug,plimbar=error,plimbar::app=trace", LogLevel::Warn, "plimbar::config", false},
      {"plimbar=info", LogLevel::Error, "qt.qpa", false},  // no default: nothing else passes
      {"", LogLevel::Error, "plimbar", false},
      {"off", LogLevel::Error, "plimbar", false},
      {"INFO", LogLevel::Info, "x", true},
      {" info , x=trace ", LogLevel::Trace, "x", true},
  };
  for (const auto& c : cases) {
    auto f = LogFilter::parse(c.filter);
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " / " << c.target;
  }
  // One bad directive rejects the whole text, even beside a good one as in "info,x=". Unknown
  // levels, an empty target or level and a space within a target all count as bad.
  for (const char* bad : {"app=loud", "loud", "=info", "info,x=", "a b=info"}) {
    EXPECT_FALSE(LogFilter::parse(bad)) << bad;
  }
}

TEST(LogFilter, ConfiguredTextAndChoice) {
  EXPECT_EQ(configured_filter_text("debug", false), "debug");
  std::string quiet = configured_filter_text("", true);
  EXPECT_TRUE(quiet.starts_with("info,qt.qpa=warn,"));
  // Nine commas separate ten directives: the level itself and nine that quiet single targets.
  EXPECT_EQ(std::count(quiet.begin(), quiet.end(), ','), 9);

  // An unparsable level gives "info" alone, without the quiet directives.
  auto fallback = choose_log_filter(std::nullopt, configured_filter_text("app=loud", true));
  ASSERT_EQ(fallback.directives().size(), 1u);
  EXPECT_TRUE(fallback.enabled(LogLevel::Info, "qt.qpa"));

  auto quiet_filter = choose_log_filter(std::nullopt, quiet);
  // The directive for "qt.qpa" also governs the category "qt.qpa.xcb" below it, so info is held
  // back there while the default lets it through elsewhere.
  EXPECT_FALSE(quiet_filter.enabled(LogLevel::Info, "qt.qpa.xcb"));
  EXPECT_TRUE(quiet_filter.enabled(LogLevel::Info, "plimbar"));

  // The environment wins when it parses as a whole; an empty value lets nothing through.
  EXPECT_TRUE(choose_log_filter("trace", "info").enabled(LogLevel::Trace, "x"));
  // "x=bad" spoils the environment's text, so the configured "info" applies. Info passing and
  // debug being dropped on the next line shows that the valid "trace" part was not used either.
  EXPECT_TRUE(choose_log_filter("trace,x=bad", "info").enabled(LogLevel::Info, "x"));
  EXPECT_FALSE(choose_log_filter("trace,x=bad", "info").enabled(LogLevel::Debug, "x"));
  // An empty value is still a value: it parses to no directives, so the configured text is not
  // consulted.
  EXPECT_FALSE(choose_log_filter("", "info").enabled(LogLevel::Error, "x"));
}

TEST(Logging, FileLinesCarryTimeLevelTargetMessageFields) {
  TempDir dir;
  auto logs = dir.path() / "data" / "logs";
  std::ostringstream captured;
  LogSettings s;
  s.level_text = "debug";
  s.console = false;
  s.logs_dir = logs;
  s.extra_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  {
    // The inner scope ends the guard before the file is read; lines still waiting for the writer
    // have to reach the disk by then.
    auto guard = install_logging(s);
    EXPECT_TRUE(guard.has_file());
    log_warn("plimbar::config", "failed to read config; using defaults",
             {{"error", "Permission denied"}, {"path", "/x/config.toml"}});
    log_event(LogLevel::Trace, "plimbar::config", "not shown");
  }
  log_error("plimbar", "after the guard: dropped");
  auto files = std::vector<std::filesystem::path>(std::filesystem::directory_iterator(logs), {});
  ASSERT_EQ(files.size(), 1u);
  // The date in the name is the UTC day, like the times inside the lines.
  EXPECT_EQ(files[0].filename().string(),
            "plimbar.log." + utc_date(std::chrono::system_clock::now()));
  std::string text = file_text(files[0]);
  // The match covers the whole text, so the trace record and the late error must both be missing.
  // Levels are padded to five characters, hence two spaces before WARN, and the time has six
  // decimals.
  std::regex line(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN plimbar::config: failed to read config; )"
      R"(using defaults error=Permission denied path=/x/config\.toml\n$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
  // File and extra output receive the same bytes.
  EXPECT_EQ(captured.str(), text);
}

TEST(Logging, EnvironmentFilterReplacesConfiguredLevel) {
  ScopedEnv env;
  // NO_COLOR is removed so that a value from the surrounding shell cannot switch the colours off.
  env.set(kLogFilterEnv, "plimbar::ops=trace").set("NO_COLOR", std::nullopt);
  auto s = log_settings_from_environment("info", true);
  EXPECT_EQ(s.env_filter, "plimbar::ops=trace");
  EXPECT_TRUE(s.color);
  std::ostringstream captured;
  // Outputs are changed only after the settings were read, so the filter taken from the
  // environment stays while nothing goes to the console or a file.
  s.console = false;
  s.logs_dir.reset();
  s.extra_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto guard = install_logging(s);
  log_info("plimbar::config", "hidden");
  log_event(LogLevel::Trace, "plimbar::ops", "shown");
  // The filter names one target and has no default, so even an info record elsewhere is dropped,
  // although the configured level is "info".
  EXPECT_EQ(captured.str().find("hidden"), std::string::npos);
  EXPECT_NE(captured.str().find("TRACE plimbar::ops: shown"), std::string::npos);
}

TEST(Logging, ToolkitMessagesUseTheirCategoryAsTarget) {
  struct Case {
    ToolkitMessage kind;
    const char* category;
    const char* text;
    const char* line;  // what the log shows, or nullptr when the filter drops it
  };
  // An empty category and "default" both become the target "qt". The log has no level above ERROR,
  // so critical and fatal messages share it, and a fatal one is merely logged: the call returns
  // and the check still runs.
  const Case cases[] = {
      {ToolkitMessage::Debug, "qt.qpa.xcb", "xcb detail", nullptr},  // quieted to warn
      {ToolkitMessage::Warning, "qt.qpa.xcb", "xcb trouble", " WARN qt.qpa.xcb: xcb trouble"},
      {ToolkitMessage::Debug, "default", "plain debug", "DEBUG qt: plain debug"},
      {ToolkitMessage::Info, "", "no category", " INFO qt: no category"},
      {ToolkitMessage::Critical, "qt.widgets", "bad", "ERROR qt.widgets: bad"},
      {ToolkitMessage::Fatal, "app.x", "fatal", "ERROR app.x: fatal"},
  };
  std::ostringstream captured;
  LogSettings s;
  s.level_text = "debug";
  s.quiet_ui_logs = true;
  s.console = false;
  s.logs_dir.reset();
  s.extra_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto guard = install_logging(s);
  for (const auto& c : cases) {
    // Emptying the stream first leaves just this case's line in it, so a dropped message can be
    // checked as empty text.
    captured.str("");
    log_toolkit_message(c.kind, c.category, c.text);
    if (c.line == nullptr) {
      EXPECT_EQ(captured.str(), "") << c.text;
    } else {
      EXPECT_NE(captured.str().find(c.line), std::string::npos) << captured.str();
    }
  }
}

TEST(Logging, SpdlogDefaultLoggerIsForwarded) {
  struct Case {
    spdlog::level::level_enum level;
    const char* text;
    const char* line;  // what the log shows, or nullptr when the filter drops it
  };
  // A leading "[target]" is cut off and becomes the record's target. "[a b]" holds a space, so it
  // is no target: it stays in the text and the record goes to "plimbar".
  const Case cases[] = {
      {spdlog::level::warn, "[plimbar::ui::panel] could not start program=x",
       " WARN plimbar::ui::panel: could not start program=x"},
      {spdlog::level::err, "no target here", "ERROR plimbar: no target here"},
      {spdlog::level::critical, "[a b] spaced", "ERROR plimbar: [a b] spaced"},
      {spdlog::level::debug, "[plimbar::ops] quiet", nullptr},
      {spdlog::level::trace, "[noisy] shown", "TRACE noisy: shown"},
  };
  std::ostringstream captured;
  LogSettings s;
  s.level_text = "info,noisy=trace";
  s.quiet_ui_logs = false;
  s.console = false;
  s.logs_dir.reset();
  s.extra_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto guard = install_logging(s);
  for (const auto& c : cases) {
    captured.str("");
    // spdlog's own level is info by default, so the trace row can pass only if installing opens
    // the default logger that far and leaves the choice to the filter.
    spdlog::log(c.level, c.text);
    if (c.line == nullptr) {
      EXPECT_EQ(captured.str(), "") << c.text;
    } else {
      EXPECT_NE(captured.str().find(std::string(c.line) + "\n"), std::string::npos)
          << captured.str();
    }
  }
}

// The plugin host library's records go through the same filter into the same outputs, and every
// field value has its control characters escaped: a file name with a line feed (or a server's
// text with a terminal code) stays inside its one record.
TEST(Logging, PluginHostRecordsAreForwardedAndFieldsStayOnTheirLine) {
  std::ostringstream captured;
  LogSettings s;
  s.level_text = "info,plugin_host::manifest=off";
  s.quiet_ui_logs = false;
  s.console = false;
  s.logs_dir.reset();
  s.extra_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  {
    auto guard = install_logging(s);
    // The value contains quotes, which must come out as they went in: only control characters are
    // escaped.
    plugin_host::host_log(plugin_host::LogLevel::Warn, "plugin_host",
                          "plugin timed out; killing it", {{"exe", "\"zipwell\""}});
    plugin_host::host_log(plugin_host::LogLevel::Debug, "plugin_host", "plugin spawned");
    plugin_host::host_log(plugin_host::LogLevel::Warn, "plugin_host::manifest", "filtered out");
    // The first value imitates the start of a new record after its line feed. The second mixes a
    // tab, a bell, an escape code, the two-byte UTF-8 form of U+0085 and DEL.
    log_warn("plimbar::ops", "copy failed",
             {{"file", "a\n2026-01-01T00:00:00.000000Z ERROR forged: line"},
              {"error", "tab\there, bell\a, escape\x1b[31m, next line\u0085, del\x7f"}});
  }
  // The forwarding ends with the guard, so this record must not reach the captured stream.
  plugin_host::host_log(plugin_host::LogLevel::Warn, "plugin_host", "after the guard: dropped");
  const std::string text = captured.str();
  EXPECT_NE(text.find(" WARN plugin_host: plugin timed out; killing it exe=\"zipwell\"\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("plugin spawned"), std::string::npos) << text;
  EXPECT_EQ(text.find("filtered out"), std::string::npos) << text;
  EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
  EXPECT_NE(text.find(" WARN plimbar::ops: copy failed "
                      "file=a\\n2026-01-01T00:00:00.000000Z ERROR forged: line "
                      "error=tab\\there, bell\\u0007, escape\\u001b[31m, next line\\u0085, "
                      "del\\u007f\n"),
            std::string::npos)
      << text;
  // Three host records and one warning were sent and two passed the filter, so two line feeds are
  // right; a third would mean that a field had broken out of its line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(Logging, ConsoleColoursFollowNoColor) {
  // An empty NO_COLOR counts as not set, so colours are expected for it and not for "1".
  for (const char* no_color : {"1", ""}) {
    // A child process keeps the changed variables and the console output away from the test run.
    const auto [status, out] = run_forked([&] {
      setenv("NO_COLOR", no_color, 1);
      unsetenv(kLogFilterEnv);
      auto s = log_settings_from_environment("info", true);
      s.logs_dir.reset();
      auto guard = install_logging(s);
      log_warn("plimbar", "hello");
    });
    EXPECT_NE(out.find("plimbar: hello"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, *no_color == '\0') << "NO_COLOR=" << no_color;
  }
}

TEST(DailyLogFile, SwitchesFilesAtUtcMidnight) {
  TempDir dir;
  // The time is kept as a count of system_clock ticks so that it fits an atomic: the writer reads
  // the clock while the test moves it. It is declared before the files, and so outlives them.
  std::atomic<std::int64_t> now{utc(2026, 3, 1, 23, 59, 59).time_since_epoch().count()};
  LogClock clock = [&] {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(now.load()));
  };
  {
    DailyLogFile file(dir.path(), clock);
    ASSERT_TRUE(file.ok());
    file.push("first\n");
    // Waits up to five seconds for the writer to put down what is queued.
    file.shutdown(std::chrono::seconds(5));
  }
  {
    // A second writer on the same day must append to the existing file; truncating it would lose
    // "first".
    DailyLogFile file(dir.path(), clock);
    file.push("second\n");
    // Lines are placed by the writer's clock when it writes them.
    for (int i = 0; i < 200 && std::filesystem::file_size(dir.path() / "plimbar.log.2026-03-01") <
                                   std::string("first\nsecond\n").size();
         ++i) {
      // Waits at most 200 times 10 ms, two seconds, for the 13 bytes of both lines. Moving the
      // clock sooner could send "second" into the next day's file.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Two seconds later by the clock, but on the next UTC day, so the same writer has to open a
    // new file.
    now = utc(2026, 3, 2, 0, 0, 1).time_since_epoch().count();
    file.push("third\n");
    file.shutdown(std::chrono::seconds(5));
  }
  EXPECT_EQ(file_text(dir.path() / "plimbar.log.2026-03-01"), "first\nsecond\n");
  EXPECT_EQ(file_text(dir.path() / "plimbar.log.2026-03-02"), "third\n");
}

// With room for two lines, the third is refused and counted, and the older ones stay. The caller
// is told at once instead of being made to wait for space.
TEST(BoundedLineQueue, DropsNewLinesWhenFull) {
  BoundedLineQueue q(2);
  EXPECT_TRUE(q.try_push("a"));
  EXPECT_TRUE(q.try_push("b"));
  EXPECT_FALSE(q.try_push("c"));
  EXPECT_EQ(q.dropped(), 1u);
  // Taking all lines empties the queue in the order they came, which makes room for "d".
  auto lines = q.pop_all();
  EXPECT_EQ(lines, (std::deque<std::string>{"a", "b"}));
  EXPECT_TRUE(q.try_push("d"));
  // Closing refuses new lines but keeps those already queued, so "d" can still be fetched and
  // nothing accepted is lost at shutdown.
  q.close();
  EXPECT_FALSE(q.try_push("e"));
  EXPECT_EQ(q.pop_all().size(), 1u);
  // On a closed and drained queue the call has to return an empty result, as no further line can
  // come.
  EXPECT_TRUE(q.pop_all().empty());
}

// A logs folder that cannot be made must not stop the program: installing still succeeds, and the
// guard reports that there is no file.
TEST(Logging, NoLogsFolderMeansConsoleOnly) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  LogSettings s;
  s.console = false;
  s.logs_dir = dir.path() / "file" / "logs";  // cannot be created
  auto guard = install_logging(s);
  EXPECT_FALSE(guard.has_file());
}
