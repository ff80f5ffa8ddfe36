/*
 * Tests the pieces a network plugin is put together from. Text arguments become a port and
 * connection settings, with defaults for what is left out or unusable, and names are checked for
 * being a single path component. Recorder plays the plugin: handle() passes file operations on to
 * its serve(), while the rest are answered without it. A program description then hands start
 * values and a secret to a factory that creates such a handler.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "plugin_protocol/network_handler.hpp"

namespace pp = plugin_protocol;

namespace {

TEST(NetworkPlugin, PortsFallBackOnAnythingButAPlainNumber) {
  struct Case {
    const char* text;
    std::uint16_t port;
  };
  // The fallback is 7, a value no accepted text here yields. A leading plus is allowed, 65536 no
  // longer fits 16 bits, and length counts too: "00080" gives 80, but the six digits of "000080"
  // fall back.
  for (auto c : std::vector<Case>{{"21", 21},
                                  {"+2121", 2121},
                                  {"0", 0},
                                  {"65535", 65535},
                                  {"00080", 80},
                                  {"65536", 7},
                                  {"000080", 7},
                                  {"", 7},
                                  {"+", 7},
                                  {"-1", 7},
                                  {"12a", 7},
                                  {" 21", 7}})
    EXPECT_EQ(pp::parse_port(c.text, 7), c.port) << c.text;
}

// The defaults are unlike anything the tests pass in, so a kept default can be told from a value
// that was set.
struct Values {
  std::string host = "default host";
  std::uint16_t port = 99;
  std::string user = "default user";
  std::string password;
};

TEST(NetworkPlugin, ConnectionValuesLeftOutKeepTheirDefaults) {
  // No values at all: just the password, which comes as a separate argument, is filled in.
  auto none = pp::connection_settings<Values>({}, "pw");
  EXPECT_EQ(none.host, "default host");
  EXPECT_EQ(none.port, 99);
  EXPECT_EQ(none.user, "default user");
  EXPECT_EQ(none.password, "pw");
  // An unusable port keeps 99, but an empty user counts as given and replaces the default. The
  // fourth value has no field and is dropped.
  auto all = pp::connection_settings<Values>({"h", "x", "", "ignored"}, "");
  EXPECT_EQ(all.host, "h");
  EXPECT_EQ(all.port, 99);
  EXPECT_EQ(all.user, "");
  EXPECT_EQ(all.password, "");
  EXPECT_EQ(pp::connection_settings<Values>({"h", "+8021"}, "").port, 8021);
}

TEST(NetworkPlugin, ListableNamesAreOneUtf8Component) {
  for (const char* good : {"a", "a b", "żółw", ".hidden", "a\\b"})
    EXPECT_TRUE(pp::listable_name(good)) << good;
  // The length 3 keeps the NUL inside the last name; without it the string would end at "a", which
  // is a good name.
  const std::vector<std::string> bad_names = {"", ".", "..", "a/b", "\xff", {"a\0b", 3}};
  for (const std::string& bad : bad_names)
    EXPECT_FALSE(pp::listable_name(bad)) << bad;
}

// Serves every file operation with the name of the request it got.
class Recorder final : public pp::NetworkHandler {
 public:
  Recorder() : NetworkHandler(pp::Caps{.writable = true, .random_read = true}) {}
  // Stays empty until serve() runs, so it also shows when an operation was answered without
  // reaching the server side.
  std::string served;

 protected:
  pp::Reply serve(pp::FileRequest request) override {
    // The request is a variant of pointers to operations. The one pointed to is copied into an Op,
    // because op_name takes the whole variant.
    served = std::visit([](auto* o) { return std::string(pp::op_name(pp::Op(*o))); }, request);
    return pp::reply::Ok{};
  }
};

template <std::size_t... I>
std::vector<pp::Op> every_op(std::index_sequence<I...>) {
  return {pp::Op(std::in_place_index<I>)...};
}

TEST(NetworkPlugin, FileOperationsAreServedTheRestAnsweredWithoutTheServer) {
  const std::string no_render = "this is a VFS plugin and does not render";
  // Holds just the messages that differ from the usual "<name> not supported"; the loop falls back
  // to that form for other names.
  const std::map<std::string, std::string> refused = {{"open_stream", "read stream not supported"},
                                                      {"read_stream", "read stream not supported"},
                                                      {"render", no_render},
                                                      {"render_level", no_render},
                                                      {"render_region", no_render}};
  const std::set<std::string> served = {"list_dir", "stat",  "mkdir",      "rename", "remove",
                                        "read",     "write", "read_range", "upload", "download"};
  std::size_t served_count = 0;
  for (auto op : every_op(std::make_index_sequence<std::variant_size_v<pp::Op>>())) {
    // A new handler for each operation, so that served cannot carry over a name from the previous
    // round.
    Recorder handler;
    const std::string name(pp::op_name(op));
    auto reply = handler.handle(1, op, {});
    if (served.contains(name)) {
      EXPECT_TRUE(std::holds_alternative<pp::reply::Ok>(reply)) << name;
      EXPECT_EQ(handler.served, name);
      ++served_count;
      continue;
    }
    EXPECT_EQ(handler.served, "") << name;
    if (name == "caps") {
      EXPECT_EQ(std::get<pp::reply::Caps>(reply).caps,
                (pp::Caps{.writable = true, .random_read = true}));
    } else if (name == "close_stream") {
      EXPECT_TRUE(std::holds_alternative<pp::reply::Ok>(reply));
    } else {
      ASSERT_TRUE(std::holds_alternative<pp::reply::Error>(reply)) << name;
      const auto& error = std::get<pp::reply::Error>(reply);
      EXPECT_EQ(error.code, pp::ErrorCode::Unsupported) << name;
      const auto it = refused.find(name);
      EXPECT_EQ(error.message, it != refused.end() ? it->second : name + " not supported");
    }
  }
  // Catches a name in the set that matches no operation: the loop would never meet it, and the
  // count would stay below 10.
  EXPECT_EQ(served_count, served.size());
}

TEST(NetworkPlugin, ProgramTakesAnyValuesAndTheFirstSecretAsPassword) {
  std::vector<std::string> seen_values;
  // Starts as neither expected password, so the empty one seen after the first open proves that
  // the factory was called.
  std::string seen_password = "unset";
  auto program =
      pp::network_program("net", "usage: net <socket> <host>", "id = \"net\"\n",
                          [&](const std::vector<std::string>& values, const std::string& password) {
                            seen_values = values;
                            seen_password = password;
                            return std::make_unique<Recorder>();
                          });
  EXPECT_EQ(program.hello_id, "net");
  EXPECT_EQ(program.usage, "usage: net <socket> <host>");
  ASSERT_EQ(program.manifests.size(), 1u);
  EXPECT_EQ(program.manifests[0].file_name, "");
  EXPECT_EQ(program.manifests[0].template_text, "id = \"net\"\n");
  EXPECT_EQ(program.kind, pp::PluginKind::Network);
  EXPECT_EQ(program.min_values, 0u);

  pp::PluginArguments none;
  ASSERT_TRUE(program.open(none));
  EXPECT_TRUE(seen_values.empty());
  EXPECT_EQ(seen_password, "");
  // The values arrive whole and in order, while of the two secrets just the first, "pw", is used.
  pp::PluginArguments both{{"host", "21"}, {"pw", "second"}};
  ASSERT_TRUE(program.open(both));
  EXPECT_EQ(seen_values, (std::vector<std::string>{"host", "21"}));
  EXPECT_EQ(seen_password, "pw");
}

}  // namespace
