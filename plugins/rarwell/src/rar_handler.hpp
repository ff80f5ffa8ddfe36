#pragma once
// Answers the host's requests from the index; member bytes come from extract_member.
#include <cstdint>

#include <plugin_protocol/runtime.hpp>

#include "rar_index.hpp"

namespace rarwell {

// Largest Bytes reply: one protocol message holds at most 64 MiB, and the reply needs a
// little room around the data.
inline constexpr std::uint64_t MAX_REPLY_BYTES = 64ull * 1024 * 1024 - 64 * 1024;

class RarHandler final : public plugin_protocol::RequestHandler {
 public:
  explicit RarHandler(RarIndex index) : index_(std::move(index)) {}
  plugin_protocol::Reply handle(std::uint64_t id, plugin_protocol::Op& op,
                                const plugin_protocol::ProgressSink& sink) override;
  const RarIndex& index() const { return index_; }

 private:
  plugin_protocol::Reply list_dir(const std::string& path) const;
  plugin_protocol::Reply stat(const std::string& path) const;
  plugin_protocol::Reply stat_tree(const std::string& path) const;
  plugin_protocol::Reply read(const std::string& path, std::uint64_t cap) const;
  plugin_protocol::Reply read_range(const std::string& path, std::uint64_t offset,
                                    std::uint64_t length) const;
  plugin_protocol::Reply open_stream(const std::string& path);

  RarIndex index_;
  plugin_protocol::StreamTable streams_;
};

}  // namespace rarwell
