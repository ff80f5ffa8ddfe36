// Plugin hosts against the real test plugin, in each of its misbehaviours, with the
// time-outs shortened so that every case ends in seconds.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <plugin_host/cancel_flag.hpp>
#include <plugin_host/host_log.hpp>
#include <plugin_host/plugin_host.hpp>
#include <testkit/testkit.hpp>

using namespace plugin_host;
namespace pp = plugin_protocol;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The file name "testplug" becomes the label in error texts such as "plugin testplug did not
// connect within 1.5s".
const std::string TESTPLUG = std::string(PLIMBAR_TEST_PLUGIN_DIR) + "/testplug/testplug";

// The 1500 ms show up as "1.5s" in expected error texts, so a change here has to be made there
// too.
PluginTimeouts quick_timeouts() {
  PluginTimeouts t;
  t.spawn = 1500ms;
  t.hello = 1500ms;
  t.quick = 1500ms;
  t.slow = 1500ms;
  t.close_grace = 300ms;
  return t;
}

// A temporary folder that the plugin serves as its store. `tmp` must stay before `dir`, which is
// initialised from it. The mode file tells the plugin how to misbehave and has to be written
// before the first call starts it; with an empty mode there is no such file.
struct Store {
  testkit::TempDir tmp{"ph-host"};
  fs::path dir = tmp.path();
  explicit Store(const std::string& mode = {}) {
    if (!mode.empty()) std::ofstream(dir / ".testplug-mode") << mode << "\n";
    std::ofstream(dir / "a.txt") << "alpha";
  }
};

// Records log events from whichever thread raises them. The sink is shared by the process, so a
// test holds one recorder at a time. Declared before the host in the tests, it outlives the host
// and also catches what is logged while that is being destroyed.
struct LogRecorder {
  std::mutex mutex;
  std::vector<HostLogEvent> events;
  LogRecorder() {
    set_host_log_sink([this](const HostLogEvent& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    });
  }
  ~LogRecorder() { set_host_log_sink({}); }
  // Counts what has arrived so far. For events that come from another thread, call wait_for first.
  std::size_t count(const std::string& message) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](auto& e) { return e.message == message; }));
  }
  // Waits (5 s at most) until some event satisfies `pred`.
  template <class P>
  bool wait_for(P pred) {
    for (int i = 0; i < 500; ++i) {
      {
        // The lock is held for the search alone and not during the sleep, or the sink could not
        // add the event being waited for.
        std::lock_guard lock(mutex);
        if (std::any_of(events.begin(), events.end(), pred)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Waits up to 5 s (500 rounds of 10 ms). kill() with signal 0 still succeeds on a zombie, so true
// means that the process has ended and has been reaped as well.
bool gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Text for assertion messages. It can be called on a success too, where reading error() would be
// wrong.
std::string error_text(const VfsResult<pp::Reply>& r) {
  return r ? "(a reply)" : r.error().text();
}

TEST(PluginHost, EveryMisbehaviourEndsInItsErrorWithoutHanging) {
  struct Case {
    std::string mode;
    std::string error;
  };
  // The first two cases run out the wait for the connection, the next two fail at the handshake,
  // and "protocol2" is refused for its version number. In "foreign-id" the caller sees a lost
  // connection.
  const Case cases[] = {
      {"exit-early", "plugin testplug did not connect within 1.5s"},
      {"never-connect", "plugin testplug did not connect within 1.5s"},
      {"progress-first", "plugin did not send a handshake"},
      {"silent", "plugin did not send a handshake"},
      {"protocol2", "plugin speaks protocol 2, host speaks 1"},
      {"foreign-id", "plugin connection lost"},
  };
  for (const auto& c : cases) {
    Store store(c.mode);
    // Constructing a host starts no process; the first call() does.
    PluginHost host(TESTPLUG, {store.dir.string()}, {}, quick_timeouts());
    auto r = host.call(pp::op::ListDir{"/"});
    ASSERT_FALSE(r) << c.mode;
    EXPECT_EQ(r.error().kind(), VfsError::Kind::Plugin) << c.mode;
    EXPECT_EQ(r.error().text(), c.error) << c.mode;
    // The host must not go on reporting a process after the failure.
    EXPECT_EQ(host.pid(), 0) << c.mode;
  }
}

TEST(PluginHost, HandshakeCapsAndRequests) {
  LogRecorder log;
  Store store;
  PluginHost host(TESTPLUG, {store.dir.string()}, {}, quick_timeouts());
  EXPECT_FALSE(host.caps().read_stream);  // nothing known before the first start
  auto r = host.call(pp::op::Read{"/a.txt", 100});
  ASSERT_TRUE(r) << error_text(r);
  // The limit of 100 is larger than the file, so its five bytes come back without padding.
  EXPECT_EQ(*r, pp::Reply(pp::reply::Bytes{{'a', 'l', 'p', 'h', 'a'}}));
  EXPECT_TRUE(host.caps().read_stream);
  EXPECT_NE(host.pid(), 0);
  EXPECT_EQ(log.count("plugin spawned"), 1u);
  // An Error reply is a reply.
  auto missing = host.call(pp::op::Stat{"/nope"});
  // call() fails for trouble with the plugin itself. A refusal by the plugin arrives as a
  // successful result holding reply::Error, so callers have to check both.
  ASSERT_TRUE(missing);
  EXPECT_EQ(std::get<pp::reply::Error>(*missing).code, pp::ErrorCode::NotFound);
}

TEST(PluginHost, SecretsTravelOnStandardInputAndNeverIntoTheLog) {
  LogRecorder log;
  Store store("echo");
  PluginHost host(TESTPLUG, {store.dir.string(), "", "share"}, {"pa55word"}, quick_timeouts());
  // These two paths make the test plugin report what it was started with. In this mode its
  // standard input also reaches the log, by way of its standard error.
  auto in = host.call(pp::op::Read{"/.stdin", 100});
  auto args = host.call(pp::op::Read{"/.args", 1000});
  ASSERT_TRUE(in && args);
  auto text = [](const pp::Reply& r) {
    auto& b = std::get<pp::reply::Bytes>(r).data;
    return std::string(b.begin(), b.end());
  };
  EXPECT_EQ(text(*in), "pa55word");
  // The arguments are joined by line feeds, so the two in a row show that the empty second
  // argument was passed on and not dropped.
  EXPECT_EQ(text(*args), store.dir.string() + "\n\nshare");
  // Wait for this line first: a search of the log before it has arrived would find no secret and
  // prove nothing.
  EXPECT_TRUE(log.wait_for([](auto& e) { return e.message.starts_with("stdin:"); }));
  {
    // The plugin is still running and may log more, so the events are read under the lock.
    std::lock_guard lock(log.mutex);
    for (auto& e : log.events)
      EXPECT_EQ(e.message.find("pa55word"), std::string::npos) << e.message;
  }
  // Without secret values standard input is the null device: nothing to read.
  PluginHost plain(TESTPLUG, {store.dir.string()}, {}, quick_timeouts());
  auto none = plain.call(pp::op::Read{"/.stdin", 100});
  ASSERT_TRUE(none);
  EXPECT_EQ(text(*none), "");
  // A line feed inside a secret is refused with an error of its own, and the call fails.
  PluginHost bad(TESTPLUG, {store.dir.string()}, {"two\nlines"}, quick_timeouts());
  auto refused = bad.call(pp::op::ListDir{"/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "a secret value contains a line feed");
}

TEST(PluginHost, ProgressReachesTheCallbackAndIsBounded) {
  Store store;
  std::vector<ProgressReport> seen;
  PluginHost host(TESTPLUG, {store.dir.string()}, {}, quick_timeouts());
  auto r =
      host.call(pp::op::ListDir{"/.slow"}, [&](const ProgressReport& p) { seen.push_back(p); });
  ASSERT_TRUE(r) << error_text(r);
  // "/.slow" sends ten progress reports before its reply, and each one reaches the callback.
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen.back().done, 10u);
  EXPECT_EQ(seen.back().message, "slow");

  auto t = quick_timeouts();
  // Half of the ten reports "/.slow" sends. Going over the bound is reported with the same text as
  // a plugin that stays silent.
  t.max_progress = 5;
  PluginHost chatty(TESTPLUG, {store.dir.string()}, {}, t);
  auto over = chatty.call(pp::op::ListDir{"/.slow"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "plugin testplug did not respond in time");
}

TEST(PluginHost, LostConnectionsAreRetriedOnce) {
  LogRecorder log;
  Store store;
  PluginHost host(TESTPLUG, {store.dir.string()}, {}, quick_timeouts());
  const std::string retrying = "plugin connection lost mid-op; respawning and retrying";
  // The first process drops the connection on this path and leaves a marker file in the store; the
  // second one sees the marker and answers. The caller notices nothing but the log line.
  auto once = host.call(pp::op::ListDir{"/.drop-once"});
  ASSERT_TRUE(once) << error_text(once);
  EXPECT_TRUE(std::holds_alternative<pp::reply::Entries>(*once));
  EXPECT_EQ(log.count(retrying), 1u);

  // These paths fail in the second process too. Each call therefore logs one retry and then gives
  // up, which brings the count from 1 to 4.
  for (const char* path : {"/.drop", "/.half", "/.garbage"}) {
    auto always = host.call(pp::op::ListDir{path});
    ASSERT_FALSE(always) << path;
    EXPECT_EQ(always.error().text(), "plugin connection lost") << path;
  }
  EXPECT_EQ(log.count(retrying), 4u);  // one retry each, no more

  // A change is retried as well: the second process serves "/.drop-once" as "/", which
  // already exists, and that answer is the call's reply.
  fs::remove(store.dir / ".testplug-dropped");
  // With the marker file removed, the connection is dropped once more. Callers have to reckon with
  // this answer: after a retry, AlreadyExists can also mean that the first attempt had done the
  // work.
  auto change = host.call(pp::op::Mkdir{"/.drop-once"});
  ASSERT_TRUE(change) << error_text(change);
  ASSERT_TRUE(std::holds_alternative<pp::reply::Error>(*change));
  EXPECT_EQ(std::get<pp::reply::Error>(*change).code, pp::ErrorCode::AlreadyExists);
  EXPECT_EQ(log.count(retrying), 5u);
  EXPECT_TRUE(host.call(pp::op::ListDir{"/"}));  // the host is usable again
}

TEST(PluginHost, KilledMidRequestIsRestartedAndTheReadRetried) {
  Store store;
  PluginHost host(TESTPLUG, {store.dir.string()}, {}, quick_timeouts());
  ASSERT_TRUE(host.call(pp::op::Stat{"/"}));
  // The call before this one was needed to start the process; until then pid() is 0.
  const pid_t first = host.pid();
  auto pending =
      std::async(std::launch::async, [&] { return host.call(pp::op::ListDir{"/.slow"}); });
  // Gives the request time to reach the plugin, so that the kill hits it while it is being served.
  std::this_thread::sleep_for(200ms);
  ::kill(first, SIGKILL);
  auto r = pending.get();
  ASSERT_TRUE(r) << error_text(r);
  // A different process id proves that the reply came from a restarted plugin.
  EXPECT_NE(host.pid(), first);
}

TEST(PluginHost, SilenceIsATimeOutAndTheNextCallStartsAfresh) {
  Store store;
  PluginHost host(TESTPLUG, {store.dir.string()}, {}, quick_timeouts());
  ASSERT_TRUE(host.call(pp::op::Stat{"/"}));
  const pid_t first = host.pid();
  auto r = host.call(pp::op::ListDir{"/.hang"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "plugin testplug did not respond in time");
  // A time-out costs the plugin its process: it is ended and reaped, and the next call starts
  // another one.
  EXPECT_TRUE(gone(first));
  ASSERT_TRUE(host.call(pp::op::Stat{"/"}));
  EXPECT_NE(host.pid(), first);
}

TEST(PluginHost, FloodedStderrIsCappedAndThePluginKeepsWorking) {
  LogRecorder log;
  Store store("flood-stderr");
  {
    // The block destroys the host before the log is checked, so the cap has to hold through the
    // closing as well.
    PluginHost host(TESTPLUG, {store.dir.string()}, {}, quick_timeouts());
    ASSERT_TRUE(host.call(pp::op::ListDir{"/"}));
  }
  // The notice is logged by the thread that reads standard error, possibly after the call has
  // returned, so it is waited for.
  EXPECT_TRUE(
      log.wait_for([](auto& e) { return e.message == "further plugin output suppressed"; }));
  EXPECT_EQ(log.count("further plugin output suppressed"), 1u);
}

TEST(PluginHost, ShutdownKillsABusyPluginAndRefusesRestarts) {
  LogRecorder log;
  Store store;
  PluginHost host(TESTPLUG, {store.dir.string()}, {}, quick_timeouts());
  // Lifts the request's limit far beyond the test's length. The pending call can then end through
  // shutdown() alone, not through a time-out.
  host.set_request_timeout_override(60s);
  ASSERT_TRUE(host.call(pp::op::Stat{"/"}));
  auto pending =
      std::async(std::launch::async, [&] { return host.call(pp::op::ListDir{"/.hang"}); });
  std::this_thread::sleep_for(200ms);
  // Called from this thread while another one is inside call(). It must not wait for that request
  // to finish, as "/.hang" gets no reply.
  host.shutdown();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "plugin host is shutting down");
  EXPECT_EQ(log.count("killing wedged plugin at shutdown"), 1u);
  // Shutdown is final: a later call gets the same error and no new process.
  EXPECT_EQ(host.call(pp::op::Stat{"/"}).error().text(), "plugin host is shutting down");
}

TEST(PluginHosts, IdlePluginsAreReapedAndReleasedHostsEndTheirProcess) {
  Store store("ignore-close");
  PluginHosts hosts(quick_timeouts());
  auto host = hosts.register_plugin_host(TESTPLUG, {store.dir.string()}, {});
  auto other = hosts.register_plugin_host(TESTPLUG, {store.dir.string()}, {});
  // An hour ahead, yet nothing to reap: both hosts are registered, but neither has started a
  // process.
  EXPECT_EQ(reap_idle_plugins(hosts, std::chrono::steady_clock::now() + 3600s),
            0u);  // no process yet
  ASSERT_TRUE(host->call(pp::op::Stat{"/"}));
  const pid_t first = host->pid();
  // The reaper takes the present time as an argument, so the test can move it forward instead of
  // waiting. Idle time counts from here, and the limit is inclusive: 59 s keeps the plugin, 60 s
  // ends it.
  const auto used = host->last_used();
  EXPECT_EQ(reap_idle_plugins(hosts, used + 59s), 0u);
  EXPECT_EQ(reap_idle_plugins(hosts, used + 60s), 1u);
  EXPECT_TRUE(gone(first));  // it ignores the close: killed after the grace time
  // Reaping ends the process, not the host, which starts a new one when it is next used.
  ASSERT_TRUE(host->call(pp::op::Stat{"/"}));
  const pid_t second = host->pid();
  other.reset();
  // The registry does not keep hosts alive: with its last handle gone, `other` has left the list.
  EXPECT_EQ(hosts.live_hosts().size(), 1u);
  host.reset();  // the last holder: the process ends without the reaper
  EXPECT_TRUE(gone(second));
  EXPECT_TRUE(hosts.live_hosts().empty());
}

// The process id a testplug wrote into `marker` once it exists (5 s at most); 0 when none.
pid_t wait_for_pid_file(const fs::path& marker) {
  for (int i = 0; i < 500; ++i) {
    pid_t pid = 0;
    // Reading fails while the file is missing or still empty, and the loop tries again.
    if (std::ifstream(marker) >> pid) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// A request whose caller gave up on it (a cancelled job, which cleans up behind it at once)
// is not sent again when its plugin is lost, and not sent at all when the caller gave up
// while it waited for the host; the log tells what happened to the plugin.
TEST(PluginHost, ARequestItsCallerGaveUpOnIsNeitherRetriedNorSent) {
  LogRecorder log;
  Store store("download");
  std::ofstream(store.dir / "data.bin") << "the member";
  PluginHost host(TESTPLUG, {store.dir.string()}, {}, quick_timeouts());
  // Keeps a time-out from ending the hanging request before the test kills the plugin.
  host.set_request_timeout_override(60s);
  testkit::TempDir out_dir{"ph-out"};
  const fs::path out = out_dir.path() / "data.bin";
  const pp::Op download = pp::op::Download{"/.hang-once/data.bin", out.string(), 0, 10};
  CancelFlag gave_up;
  auto pending = std::async(std::launch::async, [&] {
    // call() takes no flag, so the scope is opened on the thread that makes the call and must last
    // until it returns.
    CallerCancelScope scope(gave_up);
    return host.call(download);
  });
  // Once the plugin has written this file, the request has reached it and is hanging. The process
  // id is taken from there because the call is still running.
  const pid_t hung = wait_for_pid_file(store.dir / ".testplug-hung");
  ASSERT_NE(hung, 0);
  // The flag must be set before the kill. The other way round, the host could notice the loss
  // while the flag is still clear and send the request again.
  gave_up.set();
  ::kill(hung, SIGKILL);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "plugin connection lost");
  // A retry would have written this file, perhaps after the caller had already cleaned up.
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(log.count("plugin connection lost mid-op; the request was cancelled, not retrying"),
            1u);
  EXPECT_EQ(log.count("plugin connection lost mid-op; respawning and retrying"), 0u);
  // The end of the process may be logged after the call has returned. One event has to carry both
  // the process id and the signal.
  EXPECT_TRUE(log.wait_for([&](const HostLogEvent& e) {
    return e.message == "plugin process ended" &&
           std::count(e.fields.begin(), e.fields.end(),
                      std::pair<std::string, std::string>{"pid", std::to_string(hung)}) &&
           std::count(
               e.fields.begin(), e.fields.end(),
               std::pair<std::string, std::string>{"status", "killed by signal 9 (SIGKILL)"});
  }));
  {
    // The flag is still set, so this call is turned down before anything is sent and gets an error
    // text of its own.
    CallerCancelScope scope(gave_up);
    auto late = host.call(download);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().text(), "request cancelled");
  }
  EXPECT_FALSE(fs::exists(out));
  // For a caller that still waits, the same request goes through (in a new process).
  auto again = host.call(download);
  // Clearing the flag is not needed: the scope has ended, and the flag no longer applies to calls
  // on this thread.
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_TRUE(std::holds_alternative<pp::reply::Ok>(*again));
  EXPECT_EQ(testkit::read_file(out), "the member");
}

// The processes this one started that still run a testplug (zombies not counted).
std::vector<pid_t> running_testplugs() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Entries of /proc whose names are all digits are processes; the rest are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain spaces or a parenthesis, so
    // the fields are counted from the last one. A process that vanished meanwhile leaves `line`
    // empty and is skipped here.
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(testplug)") == std::string::npos) continue;
    // Skips the parenthesis and the space: "123 (testplug) S 100 ..." becomes "S 100 ...", which
    // gives state S and parent 100.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// At exit every plugin process ends, a stopped one included: one stopped while idle (it never
// sees its socket close) and one stopped before its handshake, whose call is still starting
// it and which has no pid in the host yet.
TEST(PluginHosts, ShutdownEndsEveryPluginAStoppedOneIncluded) {
  LogRecorder log;
  Store idle_store;
  Store starting_store("silent");  // connects, never says hello
  PluginTimeouts t = quick_timeouts();
  // Long enough that the silent plugin's call can't end by itself; what ends it must be the
  // shutdown.
  t.hello = 60s;
  PluginHosts hosts(t);
  auto idle = hosts.register_plugin_host(TESTPLUG, {idle_store.dir.string()}, {});
  ASSERT_TRUE(idle->call(pp::op::Stat{"/"}));
  const pid_t idle_pid = idle->pid();
  // A stopped process does not run, so it can't react to a closed socket. SIGKILL still ends it.
  ASSERT_EQ(::kill(idle_pid, SIGSTOP), 0);
  auto starting = hosts.register_plugin_host(TESTPLUG, {starting_store.dir.string()}, {});
  auto pending = std::async(std::launch::async, [&] { return starting->call(pp::op::Stat{"/"}); });
  pid_t starting_pid = 0;
  // The host does not know this process id yet, so the child is found by elimination: the running
  // testplug that is not the idle one.
  for (int i = 0; i < 500 && starting_pid == 0; ++i) {
    for (pid_t p : running_testplugs())
      if (p != idle_pid) starting_pid = p;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(starting_pid, 0);
  std::this_thread::sleep_for(200ms);  // connected, waiting for its hello
  ASSERT_EQ(::kill(starting_pid, SIGSTOP), 0);

  hosts.shutdown_all_plugins();
  EXPECT_TRUE(gone(idle_pid));
  auto r = pending.get();  // well before the 60 s hello wait
  ASSERT_FALSE(r);
  EXPECT_TRUE(gone(starting_pid));
  EXPECT_TRUE(running_testplugs().empty());
  // Two processes were ended, but just one of them is logged in this way.
  EXPECT_EQ(log.count("killing wedged plugin at shutdown"), 1u);
}

TEST(Exchange, AMessageCutHalfwayIsALostConnection) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // A complete, valid reply. Sending half of its bytes and then closing leaves the host in the
  // middle of a message, which is a different case from a close between two messages.
  const auto bytes = pp::encode_message(pp::Response{1, pp::reply::Entries{{pp::Entry{"x"}}}});
  std::thread plugin([&] {
    (void)pp::read_plugin_message(sv[1]);
    ASSERT_EQ(::write(sv[1], bytes.data(), bytes.size() / 2),
              static_cast<ssize_t>(bytes.size() / 2));
    ::close(sv[1]);
  });
  auto r = exchange_request(sv[0], 1, pp::op::ListDir{"/"}, {}, 2s);
  plugin.join();
  ::close(sv[0]);
  ASSERT_FALSE(r);
  // Must not count as a time-out: call() retries after a lost connection, so the two have to stay
  // distinguishable.
  EXPECT_FALSE(r.error().timed_out);
}

TEST(Exchange, TimeOutsByKindAndTheirText) {
  // The default values. Listing and StatTree get the short limit of two minutes, Read and AddLocal
  // the long one of an hour, as they may move a lot of data.
  const PluginTimeouts t;
  EXPECT_EQ(op_timeout(pp::op::ListDir{}, t), 120s);
  EXPECT_EQ(op_timeout(pp::op::StatTree{}, t), 120s);
  EXPECT_EQ(op_timeout(pp::op::Read{}, t), 3600s);
  EXPECT_EQ(op_timeout(pp::op::AddLocal{}, t), 3600s);
  EXPECT_EQ(duration_text(8s), "8s");
  // Whole seconds are written without a fraction, other values above a second with a decimal part,
  // and those below a second in milliseconds.
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(250ms), "250ms");
}

}  // namespace

namespace {

TEST(PluginHost, AnotherProcessConnectingFirstIsTurnedAway) {
  Store store("exit-early");  // this plugin never connects: only the intruder does
  PluginHost host(TESTPLUG, {store.dir.string()}, {}, quick_timeouts());
  // The name the host is going to use can be worked out in advance from this process's id and the
  // next socket number. It has to be read before call(), which uses that number up.
  const std::string name = "pb-plugin-" + std::to_string(::getpid()) + "-" +
                           std::to_string(next_plugin_socket_number()) + ".sock";
  std::atomic<bool> accepted_then_closed{false};
  std::thread intruder([&] {
    // Connecting fails until the host has begun to listen, so the intruder keeps trying, every 5
    // ms, until it has been accepted and closed or its 300 tries are spent.
    for (int i = 0; i < 300 && !accepted_then_closed; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      // An abstract socket name: it follows a zero byte, and the length passed to connect()
      // includes that byte.
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                    static_cast<socklen_t>(sizeof(addr.sun_family) + 1 + name.size())) == 0) {
        char c;
        // read() returns 0 when the other end closes without having sent anything, which is how
        // being turned away looks from here.
        accepted_then_closed = ::read(fd, &c, 1) == 0;  // the host closes it at once
      }
      ::close(fd);
      std::this_thread::sleep_for(5ms);
    }
  });
  auto r = host.call(pp::op::ListDir{"/"});
  intruder.join();
  EXPECT_TRUE(accepted_then_closed);
  ASSERT_FALSE(r);
  // The intruder does not count as the plugin: the host goes on waiting and ends with the same
  // error as if nobody had connected.
  EXPECT_EQ(r.error().text(), "plugin testplug did not connect within 1.5s");
}

}  // namespace

namespace {

// For tests whose subject is not a time-out: room enough for a loaded machine.
PluginTimeouts roomy_timeouts() {
  PluginTimeouts t;
  // One generous limit for each phase. The grace time stays short, because it is spent in full on
  // a plugin that ignores its close.
  t.spawn = t.hello = t.quick = t.slow = 20s;
  t.close_grace = 300ms;
  return t;
}

// Gives the same placeholder for a failed call and for a reply of another kind, so a comparison
// fails with readable text instead of an exception from std::get.
std::string text_of(const VfsResult<pp::Reply>& r) {
  if (!r || !std::holds_alternative<pp::reply::Bytes>(*r)) return "(no bytes)";
  const auto& b = std::get<pp::reply::Bytes>(*r).data;
  return std::string(b.begin(), b.end());
}

TEST(PluginHost, SocketNamesCountUpFailedStartsIncluded) {
  LogRecorder log;
  Store store;
  // Asking for the number does not use it up; starting a plugin does.
  const std::uint64_t n = next_plugin_socket_number();
  PluginHost missing("/nonexistent/plugdir/noplug", {store.dir.string()}, {}, roomy_timeouts());
  auto r = missing.call(pp::op::ListDir{"/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VfsError::Kind::Io);
  // The system's own reason has to be part of the error text; it is compared through strerror()
  // because the wording belongs to the C library.
  EXPECT_NE(r.error().text().find(std::strerror(ENOENT)), std::string::npos) << r.error().text();
  EXPECT_TRUE(log.wait_for([](const HostLogEvent& e) {
    return e.message == "plugin failed to spawn" && !e.fields.empty() &&
           e.fields[0] == std::pair<std::string, std::string>{"plugin", "noplug"};
  }));
  // The failed start has used up number n, so the next plugin gets n + 1 and no name is used
  // twice.
  EXPECT_EQ(next_plugin_socket_number(), n + 1);

  PluginHost host(TESTPLUG, {store.dir.string()}, {}, roomy_timeouts());
  // "/.socket" returns the socket name the plugin was given.
  EXPECT_EQ(text_of(host.call(pp::op::Read{"/.socket", 100})),
            "pb-plugin-" + std::to_string(::getpid()) + "-" + std::to_string(n + 1) + ".sock");
}

TEST(PluginHost, RequestIdsFollowTheCapsQueryAndThePasswordResend) {
  Store store;
  PluginHost fresh(TESTPLUG, {store.dir.string()}, {}, roomy_timeouts());
  // "/.id" returns the id of the request that asks for it. Ids count up by one within a
  // connection.
  EXPECT_EQ(text_of(fresh.call(pp::op::Read{"/.id", 100})), "1");  // Caps used id 0
  EXPECT_EQ(text_of(fresh.call(pp::op::Read{"/.id", 100})), "2");

  // The store takes no password: the re-sent Unlock (id 1) is refused and forgotten.
  PluginHost refused(TESTPLUG, {store.dir.string()}, {}, roomy_timeouts());
  // A remembered password is sent again when a plugin starts, between the Caps query and the
  // caller's request: Caps is 0, Unlock 1, and this Read 2.
  refused.set_remembered_password("stale");
  EXPECT_EQ(text_of(refused.call(pp::op::Read{"/.id", 100})), "2");
  // A refused password is dropped, so the next start won't send it again. The caller's own request
  // still goes through.
  EXPECT_EQ(refused.remembered_password(), std::nullopt);

  // Written before the next host starts its plugin, which from then on serves a store that asks
  // for this password.
  std::ofstream(store.dir / ".testplug-password") << "sesame\n";
  PluginHost accepted(TESTPLUG, {store.dir.string()}, {}, roomy_timeouts());
  accepted.set_remembered_password("sesame");
  EXPECT_EQ(text_of(accepted.call(pp::op::Read{"/.id", 100})), "2");
  EXPECT_EQ(text_of(accepted.call(pp::op::Read{"/a.txt", 100})), "alpha");  // unlocked
  // Accepted, so it is kept and can be sent again after a restart.
  EXPECT_EQ(accepted.remembered_password(), "sesame");
}

TEST(PluginHost, AnUnansweredCapsQueryLeavesEveryFlagClear) {
  LogRecorder log;
  Store store("no-caps");
  auto t = roomy_timeouts();
  // This test really waits this limit out, so it alone is shortened while the others stay roomy.
  t.quick = 1500ms;  // the wait for the Caps reply that never comes
  PluginHost host(TESTPLUG, {store.dir.string()}, {}, t);
  auto r = host.call(pp::op::ListDir{"/"});
  // The missing answer costs the call some time but does not fail it.
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(std::holds_alternative<pp::reply::Ok>(*r));  // this mode answers Ok
  EXPECT_EQ(host.caps(), Caps{});
  // The clear flags may mean "not known" and not just "not supported"; this warning is what tells
  // the two apart.
  EXPECT_EQ(log.count("plugin capabilities query failed; using defaults"), 1u);
}

TEST(PluginHost, TheStartedPluginIsAcceptedAfterAnIntruderWasTurnedAway) {
  Store store("late-connect");
  PluginHost host(TESTPLUG, {store.dir.string()}, {}, roomy_timeouts());
  // Worked out before the call, since starting the plugin moves the number on.
  const std::string name = "pb-plugin-" + std::to_string(::getpid()) + "-" +
                           std::to_string(next_plugin_socket_number()) + ".sock";
  std::atomic<bool> turned_away{false};
  std::thread intruder([&] {
    // Stops as soon as it has been turned away once, so that it does not get in the way of the
    // plugin, which connects later in this mode.
    for (int i = 0; i < 200 && !turned_away; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path + 1, name.data(), name.size());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr),
                    static_cast<socklen_t>(sizeof(addr.sun_family) + 1 + name.size())) == 0) {
        char c;
        turned_away = ::read(fd, &c, 1) == 0;
      }
      ::close(fd);
      std::this_thread::sleep_for(5ms);
    }
  });
  auto r = host.call(pp::op::Read{"/a.txt", 100});
  intruder.join();
  EXPECT_TRUE(turned_away);
  ASSERT_TRUE(r) << error_text(r);
  // The host went on accepting after it closed the intruder's connection, and the reply comes from
  // the process it started itself.
  EXPECT_EQ(text_of(r), "alpha");
}

TEST(PluginHost, TextThatIsNotUtf8IsRefusedBeforeAnythingStarts) {
  Store store;
  PluginHost host(TESTPLUG, {store.dir.string()}, {}, roomy_timeouts());
  struct Case {
    pp::Op op;
    std::string error;
  };
  // Each text inside a request is checked: both paths of a rename, and local paths as well as
  // paths in the store. The error shows the path with U+FFFD for the bad byte, so the message
  // itself is valid UTF-8.
  const Case cases[] = {
      {pp::op::Stat{"/a\xFF"}, "path is not valid UTF-8: /a\uFFFD"},
      {pp::op::Rename{"/a.txt", "/b\xC3"}, "path is not valid UTF-8: /b\uFFFD"},
      {pp::op::AddLocal{false, {{"/tmp/x\xFE", "x"}}},
       "local path is not valid UTF-8: /tmp/x\uFFFD"},
      {pp::op::Unlock{"se\xFFsame"}, "password is not valid UTF-8"},  // never shown
  };
  for (const auto& c : cases) {
    auto r = host.call(c.op);
    ASSERT_FALSE(r) << c.error;
    // A kind of its own, not Plugin: the request is at fault and no plugin was involved.
    EXPECT_EQ(r.error().kind(), VfsError::Kind::Unsupported);
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(host.pid(), 0);  // nothing was started for them
}

TEST(PluginHost, AHostShutDownBeforeItsFirstCallNeverStartsAPlugin) {
  Store store;
  PluginHost host(TESTPLUG, {store.dir.string()}, {}, roomy_timeouts());
  // An unchanged number afterwards is the proof that no start was attempted, as even a failed one
  // uses a number up.
  const std::uint64_t n = next_plugin_socket_number();
  host.shutdown();
  auto r = host.call(pp::op::Stat{"/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "plugin host is shutting down");
  EXPECT_EQ(next_plugin_socket_number(), n);  // no socket, no process
}

TEST(PluginHosts, ShutdownOfAllClosesIdlePluginsAndSkipsFreedHosts) {
  Store store;
  // Held by pointer so that the test can destroy the registry while it still has handles to two of
  // the hosts.
  auto hosts = std::make_unique<PluginHosts>(roomy_timeouts());
  auto running = hosts->register_plugin_host(TESTPLUG, {store.dir.string()}, {});
  auto idle = hosts->register_plugin_host(TESTPLUG, {store.dir.string()}, {});
  // The returned handle is dropped at once and the host goes with it. The shutdown below has to
  // pass over this entry.
  hosts->register_plugin_host(TESTPLUG, {store.dir.string()}, {});  // freed at once
  ASSERT_TRUE(running->call(pp::op::Stat{"/"}));
  const pid_t pid = running->pid();
  hosts.reset();  // the program's registry goes at exit
  // The close is waited for: the process is gone (and reaped) when the registry is.
  EXPECT_EQ(::kill(pid, 0), -1);
  // A zombie would still be found, so ESRCH shows that the child has been waited for.
  EXPECT_EQ(errno, ESRCH);
  // The handles outlive the registry and remain usable, but their hosts have been shut down for
  // good, including the one that never started a process.
  EXPECT_EQ(running->pid(), 0);
  EXPECT_EQ(running->call(pp::op::Stat{"/"}).error().text(), "plugin host is shutting down");
  EXPECT_EQ(idle->call(pp::op::Stat{"/"}).error().text(), "plugin host is shutting down");
}

TEST(Exchange, ProgressOfOtherRequestsIsDroppedButCounted) {
  // One scripted conversation: what the plugin sends, the bound on progress messages, and what the
  // caller gets to see. The request has id 1, so progress with id 99 belongs to another one.
  struct Case {
    std::string what;
    std::vector<pp::WireMessage> answer;  // what the plugin sends after the request
    std::uint64_t max_progress;
    bool ok;
    bool timed_out;
    std::vector<std::string> seen;  // progress texts the callback receives
  };
  const std::string long_text(300, 'p');
  // The first two cases send the same messages. With a bound of 2, both progress messages fit and
  // just the own one is passed on. With a bound of 1, the foreign one uses it up, the own one goes
  // over it, and the exchange ends as timed out with nothing shown. A Hello in place of a reply
  // fails without being a time-out.
  const std::vector<Case> cases = {
      {"foreign and own",
       {pp::Progress{99, 1, "other"}, pp::Progress{1, 2, "mine"}, pp::Response{1, pp::reply::Ok{}}},
       2,
       true,
       false,
       {"mine"}},
      {"foreign progress spends the budget",
       {pp::Progress{99, 1, "other"}, pp::Progress{1, 2, "mine"}, pp::Response{1, pp::reply::Ok{}}},
       1,
       false,
       true,
       {}},
      {"long text is cut",
       {pp::Progress{1, 1, long_text}, pp::Response{1, pp::reply::Ok{}}},
       5,
       true,
       false,
       {std::string(256, 'p') + "\u2026"}},
      {"a Hello mid-request", {pp::Hello{1, "again"}}, 5, false, false, {}},
      {"silence", {}, 5, false, true, {}},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Plays the plugin: it reads the request and then sends its script. The write results are
    // ignored, because the host side may stop reading before the last message.
    std::thread plugin([&] {
      (void)pp::read_plugin_message(sv[1]);
      for (const auto& m : c.answer)
        (void)pp::write_message(sv[1], m);
    });
    std::vector<std::string> seen;
    auto r = exchange_request(
        sv[0], 1, pp::op::ListDir{"/"}, [&](const ProgressReport& p) { seen.push_back(p.message); },
        300ms, c.max_progress);
    // Both ends stay open until the exchange is over. Were the plugin's end closed earlier, the
    // silent case would look like a lost connection instead of a time-out.
    plugin.join();
    ::close(sv[0]);
    ::close(sv[1]);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().timed_out, c.timed_out) << c.what;
    }
    // Checked for failures too: text that arrived before the error must have been passed on, and
    // nothing beyond the bound.
    EXPECT_EQ(seen, c.seen) << c.what;
  }
}

}  // namespace
