#pragma once
// What the files of the single-instance guard share among themselves; nothing else includes
// this header.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <plimbar/expected.hpp>

#include "single_instance/single_instance.hpp"

namespace plimbar::single_instance::detail {

inline constexpr const char* kTarget = "plimbar::single_instance";
inline constexpr std::chrono::seconds kHandshakeTimeout{2};

std::string errno_text(int err);

// The socket path the listener serves: set by InstanceServer, cleared when its listener
// removes the file, taken by take_active_socket_path.
extern std::mutex g_active_mutex;
extern std::optional<std::filesystem::path> g_active;

bool peer_is_same_user(int fd);
bool set_blocking(int fd, bool blocking);

// The lock beside the socket: held by the primary for as long as it listens.
enum class LockState { Held, Busy, Unavailable };
LockState lock_beside(const std::filesystem::path& socket_path, UniqueFd& lock);

plimbar::expected<UniqueFd, BindError> bind_socket(const std::filesystem::path& path);

}  // namespace plimbar::single_instance::detail
