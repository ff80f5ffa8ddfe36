#pragma once
// Answers the host's requests; every request that needs the image opens it anew.
#include <cstdint>
#include <optional>
#include <string>

#include <plugin_protocol/runtime.hpp>

namespace isowell {

// Largest Bytes reply: one protocol message holds at most 64 MiB, and the reply needs a
// little room around the data.
inline constexpr std::uint64_t MAX_REPLY_BYTES = 64ull * 1024 * 1024 - 64 * 1024;

struct IsoState {
  std::string image_path;
  std::optional<std::string> load_error;  // found at start-up, kept for the process's life
};

// Checks that the image opens and parses, and releases it again.
IsoState load_image(std::string image_path);

class IsoHandler final : public plugin_protocol::RequestHandler {
 public:
  explicit IsoHandler(IsoState state) : state_(std::move(state)) {}
  plugin_protocol::Reply handle(std::uint64_t id, plugin_protocol::Op& op,
                                const plugin_protocol::ProgressSink& sink) override;

 private:
  plugin_protocol::Reply list_dir(const std::string& path) const;
  plugin_protocol::Reply stat(const std::string& path) const;
  plugin_protocol::Reply read(const std::string& path, std::uint64_t cap) const;
  plugin_protocol::Reply read_range(const std::string& path, std::uint64_t offset,
                                    std::uint64_t length) const;

  IsoState state_;
};

}  // namespace isowell
