#pragma once
// The link to a preview plugin: starting it on a fresh local socket, accepting only that
// process, the handshake, and one request at a time whose result comes back through a
// shared-memory segment that the viewer creates for that request alone.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <plugin_protocol/spawner.hpp>
#include <plugin_protocol/wire.hpp>

#include "source.hpp"

namespace plimbar::viewer {

inline constexpr std::uint64_t RENDER_CAPACITY = 32ull * 1024 * 1024;

struct RenderLinkOptions {
  std::chrono::milliseconds connect_deadline{8'000};
  std::chrono::milliseconds io_timeout{300'000};
  std::uint64_t capacity = RENDER_CAPACITY;
};

struct RenderResultBuffer;

// The live link to one preview plugin. Requests on it are serialized by `mutex`; dropping the
// last reference kills the plugin, reaps it and closes the socket.
struct RenderSession {
  std::string id;                  // "<pid>-<n>"
  std::uint64_t next_request = 1;  // guarded by mutex
  plugin_protocol::SpawnedChild child;
  int socket = -1;
  std::uint64_t capacity = RENDER_CAPACITY;
  std::mutex mutex;
  bool poisoned = false;  // an earlier request died half-way (guarded by mutex)
  // The copy of the last large result, filled again once no caller holds it (guarded by mutex).
  std::shared_ptr<RenderResultBuffer> spare_result;

  RenderSession() = default;
  RenderSession(const RenderSession&) = delete;
  RenderSession& operator=(const RenderSession&) = delete;
  ~RenderSession();
};
using RenderSessionHandle = std::shared_ptr<RenderSession>;

// A successful first render: the reply bytes and the link for later level and region requests.
struct RenderReply {
  SharedBytes bytes;
  RenderSessionHandle session;
};

// Starts `exe` with the socket name as its one argument, accepts its connection within the
// deadline, checks its Hello and sends the first render of `path` (request 1).
std::expected<RenderReply, std::string> connect_viewer_plugin(
    const std::string& exe, const std::string& path, const RenderLinkOptions& options = {});

std::expected<SharedBytes, std::string> request_level(const RenderSessionHandle& session,
                                                      std::uint32_t level);
std::expected<SharedBytes, std::string> request_region(const RenderSessionHandle& session,
                                                       std::uint32_t level, std::uint32_t x,
                                                       std::uint32_t y, std::uint32_t width,
                                                       std::uint32_t height);

// The value the next connection attempt takes for its link id (tests).
std::uint64_t next_link_number();

// Output segments of this process that exist right now (the watchdog removes them before the
// process ends; tests read them).
std::vector<std::string> live_render_segments();

// Removes every live output segment of this process. Safe to call from a thread that is about
// to end the process while requests are running.
void unlink_live_render_segments();

// Removes this user's output segments ("pb-ro-<pid>-…") whose viewer process is gone; returns
// how many. Run at start, so that a viewer killed outright leaves nothing behind for long.
std::size_t remove_stale_render_segments(const std::string& shm_dir = "/dev/shm");

}  // namespace plimbar::viewer
