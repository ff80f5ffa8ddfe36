/*
 * Checks what a dying process leaves behind, on two routes: the panic hook, which also takes
 * uncaught exceptions, and the handler for fatal signals. Both end the process, so the real
 * failures happen in a forked child, and the parent then reads the exit status and the files left
 * on disk. A fresh temporary folder per case, handed over through the environment or as an
 * argument, keeps the reports apart. The hook's logging is tested in this process instead, by
 * calling the hook as a plain function.
 */
#include "runtime/crash_report.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "forked_child.hpp"
#include "runtime/logging.hpp"
#include "test_env.hpp"

using namespace plimbar::runtime;
using plimbar::testing::file_text;
using plimbar::testing::run_forked;
using plimbar::testing::ScopedEnv;
using plimbar::testing::TempDir;

namespace {

// A missing folder gives an empty list, because the error code overload does not throw. Sorting is
// needed since directory order is unspecified.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The time is written with hyphens in place of colons because the stamp is also part of the file
// name.
const std::regex kStamp(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d)");

}  // namespace

TEST(CrashReport, PanicReportLayout) {
  PanicInfo info{"boom", std::nullopt};
  EXPECT_EQ(format_panic_report("2026-03-01T14-05-09", info, "   0: f"),
            "plimbar panic at 2026-03-01T14-05-09\n  location: <location unknown>\n"
            "  message:  boom\n\nbacktrace:\n   0: f\n");
  // Now the message is absent and the location present, the reverse of the first case, so each
  // placeholder is seen once. The location is this very line, which is why __FILE__ can be
  // expected in the report.
  PanicInfo other{std::nullopt, std::source_location::current()};
  std::string report = format_panic_report("s", other, "");
  EXPECT_NE(report.find("  message:  <non-string panic payload>\n"), std::string::npos);
  EXPECT_NE(report.find(std::string("  location: ") + __FILE__ + ":"), std::string::npos);
  EXPECT_TRUE(std::regex_match(crash_time_stamp(), kStamp));
}

TEST(CrashReport, SameSecondGetsSuffixInsteadOfReplacing) {
  TempDir dir;
  auto folder = dir.path() / "a" / "crashes";
  // The folder and its parent do not exist yet, so the first write has to create both.
  auto first = write_crash_log(folder, "panic", "2026-03-01T14-05-09", "one");
  auto second = write_crash_log(folder, "panic", "2026-03-01T14-05-09", "two");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "panic-2026-03-01T14-05-09.log");
  EXPECT_EQ(second->filename(), "panic-2026-03-01T14-05-09-1.log");
  EXPECT_EQ(file_text(*first), "one");
  EXPECT_EQ(file_text(*second), "two");
  // A regular file stands where a parent folder is needed, so no folder can be created below it
  // and the result is empty.
  std::ofstream(dir.path() / "blocker") << "x";
  EXPECT_FALSE(write_crash_log(dir.path() / "blocker" / "crashes", "panic", "s", "r"));
}

TEST(CrashReport, PanicInChildWritesReportAndExits101) {
  TempDir dir;
  auto [status, err] = run_forked([&] {
    // The variables are set inside the child, so the test process keeps its own environment.
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    install_panic_hook();
    panic("boom");
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_NE(err.find("panicked at"), std::string::npos) << err;  // the standard message follows
  auto files = files_in(dir.path() / "data" / "plimbar" / "crashes");
  // One panic must leave exactly one report; a second file would mean that the failure was handled
  // twice.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("panic-"));
  std::string report = file_text(files[0]);
  EXPECT_TRUE(report.starts_with("plimbar panic at ")) << report;
  EXPECT_NE(report.find("  location: "), std::string::npos);
  EXPECT_NE(report.find("\n  message:  boom\n\nbacktrace:\n"), std::string::npos) << report;
  EXPECT_NE(report.find("plimbar::runtime::panic"), std::string::npos) << report;  // named frames
}

TEST(CrashReport, UncaughtExceptionIsAPanic) {
  TempDir dir;
  auto [status, err] = run_forked([&] {
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    // The hook has to be in place before the thread starts, since the process does not survive the
    // throw and join never returns.
    install_panic_hook();
    // An exception that leaves a thread's function ends in std::terminate.
    std::thread([] { throw std::runtime_error("escaped"); }).join();
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  auto files = files_in(dir.path() / "plimbar" / "crashes");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(file_text(files[0]).find("  message:  escaped\n"), std::string::npos);
}

TEST(CrashReport, HookLogsAndWarnsWhenTheFolderIsUnwritable) {
  TempDir dir;
  // The data path is a regular file, so the crashes folder below it cannot be made and the hook
  // has to take its warning branch.
  std::ofstream(dir.path() / "data") << "not a folder";
  ScopedEnv env;
  env.set("XDG_DATA_HOME", (dir.path() / "data").string());
  std::ostringstream captured;
  LogSettings s;
  s.console = false;
  s.extra_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  auto guard = install_logging(s);

  int previous_calls = 0;
  // The order matters: install_panic_hook wraps the hook it finds, so the counting one must be set
  // first to be called as the previous hook.
  set_panic_hook([&](const PanicInfo&) { ++previous_calls; });
  install_panic_hook();
  // Taking the hook out and calling it directly runs its work without the exit that panic would
  // bring, so the log can be read afterwards.
  PanicHook hook = take_panic_hook();
  hook(PanicInfo{"boom", std::nullopt});
  // The counting hook refers to a local variable, so none may stay registered once this test
  // returns.
  set_panic_hook(nullptr);

  EXPECT_EQ(previous_calls, 1);
  std::string log = captured.str();
  EXPECT_NE(log.find("ERROR plimbar: panic captured:\nplimbar panic at "), std::string::npos)
      << log;
  EXPECT_NE(log.find(" WARN plimbar: could not write crash log error="), std::string::npos);
  EXPECT_NE(log.find("dir=" + (dir.path() / "data" / "plimbar" / "crashes").string()),
            std::string::npos);
}

TEST(CrashReport, FatalSignalWritesReportAndDiesBySignal) {
  struct Case {
    int signal;
    void (*crash)();
  };
  const Case cases[] = {
      {SIGSEGV,
       [] {
         // A page without access rights makes the write fault for certain, and volatile keeps the
         // compiler from dropping it. Writing through a null pointer would be undefined behaviour,
         // which the compiler may turn into something else.
         void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         *static_cast<volatile int*>(page) = 1;
       }},
      {SIGABRT, [] { abort(); }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto folder = dir.path() / "crashes";
    auto [status, err] = run_forked([&] {
      // Codes 3 and 4 tell which install call went wrong: the child then exits instead of dying by
      // a signal, and the parent prints the status. _exit skips the exit handlers inherited from
      // the test process.
      if (!install_native_crash_handler(folder)) _exit(3);
      if (install_native_crash_handler(folder)) _exit(4);  // only once per process
      c.crash();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    // Writing the report must not swallow the signal; the parent still has to see the original one
    // as the cause of death.
    EXPECT_EQ(WTERMSIG(status), c.signal);
    auto files = files_in(folder);
    ASSERT_EQ(files.size(), 1u);
    std::string name = files[0].filename().string();
    EXPECT_TRUE(name.starts_with("crash-signal-") && name.ends_with(".log")) << name;
    std::string report = file_text(files[0]);
    std::smatch m;
    // The stamp is captured from the first line so it can be compared with the file name: both
    // must come from one reading of the time.
    ASSERT_TRUE(std::regex_search(report, m, std::regex(R"(^plimbar native crash at (\S+)\n)")))
        << report;
    EXPECT_TRUE(std::regex_match(m[1].str(), kStamp));
    EXPECT_EQ(name, "crash-signal-" + m[1].str() + ".log");
    EXPECT_NE(report.find("\n  A fatal signal (SIGSEGV/SIGBUS/SIGABRT/SIGILL/SIGFPE)"),
              std::string::npos);
    EXPECT_NE(report.find("\n\nbacktrace:\n  0: "), std::string::npos) << report;
  }
}

TEST(CrashReport, AbortAfterDetachWritesNothing) {
  TempDir dir;
  auto [status, err] = run_forked([&] {
    if (!install_native_crash_handler(dir.path())) _exit(3);
    detach_native_crash_handler();
    if (!install_native_crash_handler(dir.path())) _exit(4);  // installable again
    detach_native_crash_handler();
    // Puts back the default action, so abort ends the child by SIGABRT whatever handler was there
    // before.
    signal(SIGABRT, SIG_DFL);
    abort();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  // The folder was given to two installs, yet stays empty: after detaching, not even an empty
  // report file may remain.
  EXPECT_TRUE(files_in(dir.path()).empty());
}
