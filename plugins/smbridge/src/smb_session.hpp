#pragma once
// One SMB session per plugin process: the connection values, the libsmbclient context,
// the shares connected so far and the two transfer caches (one pending chunked write and
// one open read handle).
#include <libsmbclient.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "plugin_protocol/wire.hpp"

namespace smbridge {

namespace pp = plugin_protocol;
using Error = pp::reply::Error;

struct Settings {
  std::string host;
  std::uint16_t port = 445;
  std::string user;
  std::string domain;
  std::string password;
  std::optional<std::string> share;
};

// Connection values as the host passes them: host, port, user, password, share. A port that
// is not an unsigned 16-bit decimal (an optional "+" allowed) gives 445; a user
// DOMAIN\name is split at the first backslash.
Settings parse_arguments(const std::vector<std::string>& values, const std::string& password);

// Where a store path points.
struct SharePath {
  enum class Kind { Root, ShareRoot, Inside };
  Kind kind = Kind::Root;
  std::string share;
  std::string path;  // inside the share; may be empty; never starts with "/"
  bool operator==(const SharePath&) const = default;
};

// The failure of a libsmbclient call, taken from errno right after it.
struct SmbFailure {
  int err = 0;
};

// Protocol error for a failure of a read-side call, and for calls that change the server.
Error map_smb_error(SmbFailure f);
Error map_smb_write_error(SmbFailure f);

struct PendingWrite {
  std::string share, path;
  SMBCFILE* file = nullptr;
  std::uint64_t next_offset = 0;
};

struct OpenRead {
  std::string share, path;
  SMBCFILE* file = nullptr;
  std::uint64_t size = 0;
};

class SmbSession {
 public:
  explicit SmbSession(Settings settings);
  ~SmbSession();
  SmbSession(const SmbSession&) = delete;
  SmbSession& operator=(const SmbSession&) = delete;

  const Settings& settings() const { return settings_; }
  SharePath split(std::string_view vfs_path) const;

  // The libsmbclient context, created on first use.
  std::variant<SMBCCTX*, Error> context();
  // Makes sure the share can be used; a refusal gets a message that says which share.
  std::optional<Error> connect_share(const std::string& share);
  // The server's plain disk shares (no "$" names, no printers, IPC or devices).
  std::variant<std::vector<pp::Entry>, Error> list_shares();

  // "smb://host/share/path" with every component percent-encoded.
  std::string url(const std::string& share, const std::string& path = {}) const;

  std::optional<PendingWrite> pending;
  std::optional<OpenRead> open_read;

  // Finishes the pending write (close flushes it); its failure is returned.
  std::optional<Error> finish_pending();
  // Finishes the pending write only when it is for this file.
  std::optional<Error> finish_pending_for(const std::string& share, const std::string& path);
  // Closes the open read, ignoring a failure.
  void close_open_read();
  // Drops the pending write after a failed chunk: its handle is closed, its result ignored.
  void discard_pending();
  // Drops the open read after a failed read; the handle is still closed.
  void discard_open_read() { close_open_read(); }

 private:
  Settings settings_;
  SMBCCTX* ctx_ = nullptr;
  std::set<std::string> connected_;
};

}  // namespace smbridge
