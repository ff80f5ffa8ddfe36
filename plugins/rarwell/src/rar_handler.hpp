/*
 * Declares the handler for one opened archive and the factory for the program that creates it. The
 * protected overrides are the protocol's entry points and do little themselves; the private
 * methods take plain paths and numbers and hold the logic. An index is handed over complete at
 * construction, and streams are the state that changes afterwards.
 */
#pragma once
// Answers the host's requests from the index; member bytes come from extract_member.
#include <cstdint>

#include <plugin_protocol/handler_base.hpp>
#include <plugin_protocol/runtime.hpp>

#include "rar_state.hpp"

namespace rarwell {

class RarHandler final : public plugin_protocol::VfsHandlerBase {
 public:
  // Takes over a finished index and does no reading itself. An index whose load failed is accepted
  // too, and the error is reported per request.
  explicit RarHandler(RarIndex index) : index_(std::move(index)) {}
  const RarIndex& index() const { return index_; }

 protected:
  using Sink = plugin_protocol::ProgressSink;
  using Reply = plugin_protocol::Reply;
  Reply on_list_dir(plugin_protocol::op::ListDir& o, const Sink&) override;
  Reply on_stat(plugin_protocol::op::Stat& o, const Sink&) override;
  Reply on_stat_tree(plugin_protocol::op::StatTree& o, const Sink&) override;
  Reply on_read(plugin_protocol::op::Read& o, const Sink&) override;
  Reply on_read_range(plugin_protocol::op::ReadRange& o, const Sink&) override;
  Reply on_open_stream(plugin_protocol::op::OpenStream& o, const Sink&) override;
  Reply on_read_stream(plugin_protocol::op::ReadStream& o, const Sink&) override;
  Reply on_close_stream(plugin_protocol::op::CloseStream& o, const Sink&) override;
  Reply on_caps(plugin_protocol::op::Caps& o, const Sink&) override;
  Reply on_mkdir(plugin_protocol::op::Mkdir& o, const Sink&) override;
  Reply on_rename(plugin_protocol::op::Rename& o, const Sink&) override;
  Reply on_remove(plugin_protocol::op::Remove& o, const Sink&) override;
  Reply on_write(plugin_protocol::op::Write& o, const Sink&) override;
  Reply on_upload(plugin_protocol::op::Upload& o, const Sink&) override;
  Reply on_download(plugin_protocol::op::Download& o, const Sink&) override;

 private:
  // The const methods just consult index_ and build their whole reply at once.
  plugin_protocol::Reply list_dir(const std::string& path) const;
  plugin_protocol::Reply stat(const std::string& path) const;
  plugin_protocol::Reply stat_tree(const std::string& path) const;
  plugin_protocol::Reply read(const std::string& path, std::uint64_t cap) const;
  plugin_protocol::Reply read_range(const std::string& path, std::uint64_t offset,
                                    std::uint64_t length) const;
  // Not const, because it registers a new stream in streams_.
  plugin_protocol::Reply open_stream(const std::string& path);

  // Not modified after construction, so keys and sizes stay the same for the handler's lifetime
  // even if the archive file changes.
  RarIndex index_;
  plugin_protocol::StreamTable streams_;
};

// The program: hello id, usage, manifest and the opening step; the executable adds its
// version.
plugin_protocol::PluginProgram program();

}  // namespace rarwell
