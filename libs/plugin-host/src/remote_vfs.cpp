// Vfs operations as plugin requests.
#include "plugin_host/remote_vfs.hpp"

#include <cstdio>

#include "plugin_host/host_log.hpp"

namespace pp = plugin_protocol;

namespace plugin_host {
namespace {

// Runs one request and takes the expected reply variant out of the answer.
template <class Want>
VfsResult<Want> expect(PluginHost& host, pp::Op op, const ProgressCallback& progress = {}) {
  // An error from call means that no reply was obtained. An error the plugin itself reports
  // arrives as a successful call holding reply::Error, and is translated below.
  auto r = host.call(std::move(op), progress);
  if (!r) return std::unexpected(r.error());
  if (auto* want = std::get_if<Want>(&*r)) return std::move(*want);
  if (auto* err = std::get_if<pp::reply::Error>(&*r))
    return std::unexpected(error_reply_to_vfs_error(err->code, err->message));
  return std::unexpected(unexpected_reply_error(*r));
}

// For requests whose answer carries no data: Ok becomes an empty success, and errors pass through
// unchanged.
VfsResult<void> expect_ok(PluginHost& host, pp::Op op, const ProgressCallback& progress = {}) {
  auto r = expect<pp::reply::Ok>(host, std::move(op), progress);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Accepts a single path component. A name such as "../x" or "a/b", joined to the listed path,
// would lead to another directory. The explicit length 3 is needed because the set of refused
// characters contains a zero byte, where a plain literal would end.
bool safe_name(std::string_view n) {
  return !n.empty() && n.size() <= MAX_ENTRY_NAME && n != "." && n != ".." &&
         n.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The first 64 characters with control characters, backslash and quotes escaped.
std::string escaped_name(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  // i counts bytes while chars counts characters, so the limit of 64 does not cut a multi-byte
  // character in two.
  for (std::size_t i = 0; i < name.size() && chars < 64; ++chars) {
    const auto c = static_cast<unsigned char>(name[i]);
    // The first byte gives the length of the character: 0x41 means 1 byte, 0xC3 means 2, 0xE2
    // means 3 and 0xF0 means 4.
    const std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else if (c == 0xC2 && i + 1 < name.size() &&
                   static_cast<unsigned char>(name[i + 1]) < 0xA0) {
          char buf[16];  // C1 controls, U+0080 to U+009F
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned char>(name[i + 1]));
          out += buf;
        } else {
          // substr stops at the end of the name, so a character that is cut short there does not
          // cause a read past it.
          out.append(name.substr(i, len));
        }
    }
    i += len;
  }
  return out;
}

}  // namespace

// The text comes from the plugin and may be long, so it is cut before use. The code picks the kind
// of error, which lets callers tell a missing password from a wrong one.
VfsError error_reply_to_vfs_error(pp::ErrorCode code, std::string_view message) {
  std::string text = truncate_with_ellipsis(message, PLUGIN_ERROR_TEXT_LIMIT);
  switch (code) {
    case pp::ErrorCode::NotFound:
      return VfsError::not_found(std::move(text));
    case pp::ErrorCode::WrongType:
      return VfsError::not_a_directory(std::move(text));
    case pp::ErrorCode::AlreadyExists:
      return VfsError::already_exists(std::move(text));
    case pp::ErrorCode::ReadOnly:
      return VfsError::read_only(std::move(text));
    case pp::ErrorCode::Unsupported:
      return VfsError::unsupported(std::move(text));
    case pp::ErrorCode::Locked:
      return VfsError::password_required(std::move(text));
    case pp::ErrorCode::WrongPassword:
      return VfsError::wrong_password(std::move(text));
    case pp::ErrorCode::PermissionDenied:
      return VfsError::permission_denied(std::move(text));
    // These have no kind of their own and become a plain plugin error that keeps the text. Without
    // a default label the compiler can warn when a new code is not handled.
    case pp::ErrorCode::Other:
    case pp::ErrorCode::TooLarge:
      break;
  }
  return VfsError::plugin(std::move(text));
}

VfsError unexpected_reply_error(const pp::Reply& reply) {
  return VfsError::plugin("plugin returned an unexpected reply: " +
                          std::string(pp::reply_name(reply)));
}

VfsEntry to_vfs_entry(const pp::Entry& e) {
  VfsEntry out;
  out.name = e.name;
  out.size = e.size;
  out.mode = e.mode;
  out.is_dir = e.is_dir;
  out.is_symlink = e.is_symlink;
  // A time that is missing, negative or not below the bound is left out, and the entry itself is
  // kept.
  if (e.mtime && *e.mtime >= 0 && *e.mtime < 253'402'300'800) out.mtime = VfsTime{*e.mtime, 0};
  return out;
}

RemoteVfs::RemoteVfs(std::string root_label, PluginHostHandle host, bool fork)
    : root_label_(std::move(root_label)), host_(std::move(host)), fork_(fork) {}

// Registers the host but starts no process; the first request does that. Sessions made here can be
// forked.
std::shared_ptr<RemoteVfs> RemoteVfs::create(PluginHosts& hosts, std::string exe,
                                             std::vector<std::string> args,
                                             std::vector<std::string> secret_values,
                                             std::string root_label) {
  auto host = hosts.register_plugin_host(std::move(exe), std::move(args), std::move(secret_values));
  return std::make_shared<RemoteVfs>(std::move(root_label), std::move(host), true);
}

VfsHandle open_plugin_vfs(PluginHosts& hosts, std::string exe, std::string archive_path) {
  // The path goes as raw bytes: a lossy conversion would name another file, or none.
  auto host = hosts.register_plugin_host(std::move(exe), {std::move(archive_path)}, {});
  // The false makes fork_session return null for this session.
  return std::make_shared<RemoteVfs>(std::string(), std::move(host), false);
}

std::string RemoteVfs::scheme() const {
  return "plugin";
}
std::string RemoteVfs::root_label() const {
  return root_label_;
}

// A name that fails the check costs only its own entry; the rest of the listing is still returned.
VfsResult<std::vector<VfsEntry>> RemoteVfs::list_dir(std::string_view path) const {
  auto r = expect<pp::reply::Entries>(*host_, pp::op::ListDir{std::string(path)});
  if (!r) return std::unexpected(r.error());
  std::vector<VfsEntry> out;
  out.reserve(r->entries.size());
  for (const auto& e : r->entries) {
    if (!safe_name(e.name)) {
      // The name is escaped because a raw one could bring line breaks or control characters into
      // the log.
      host_log(LogLevel::Warn, "plugin_host", "dropping plugin listing entry with an unsafe name",
               {{"name", escaped_name(e.name)}});
      continue;
    }
    out.push_back(to_vfs_entry(e));
  }
  return out;
}

VfsResult<void> RemoteVfs::mkdir(std::string_view path) const {
  return expect_ok(*host_, pp::op::Mkdir{std::string(path)});
}

VfsResult<void> RemoteVfs::rename(std::string_view from, std::string_view to) const {
  return expect_ok(*host_, pp::op::Rename{std::string(from), std::string(to)});
}

// The request carries just a bool, so any mode other than Recursive is sent as false.
VfsResult<void> RemoteVfs::remove(std::string_view path, RemoveMode mode) const {
  return expect_ok(*host_, pp::op::Remove{std::string(path), mode == RemoveMode::Recursive});
}

VfsResult<void> RemoteVfs::trash(std::string_view path) const {
  return expect_ok(*host_, pp::op::Trash{std::string(path)});
}

VfsResult<Bytes> RemoteVfs::read(std::string_view path, std::uint64_t cap) const {
  auto r = expect<pp::reply::Bytes>(*host_, pp::op::Read{std::string(path), cap});
  if (!r) return std::unexpected(r.error());
  return std::move(r->data);
}

VfsResult<void> RemoteVfs::write(std::string_view path, Bytes data) const {
  return expect_ok(*host_, pp::op::Write{std::string(path), std::move(data)});
}

// Returns what the host has stored, without starting or asking the plugin. spawn replaces the
// value when it gets a Caps reply.
Caps RemoteVfs::caps() const {
  return host_->caps();
}

VfsResult<Bytes> RemoteVfs::read_range(std::string_view path, std::uint64_t offset,
                                       std::uint64_t len) const {
  auto r = expect<pp::reply::Bytes>(*host_, pp::op::ReadRange{std::string(path), offset, len});
  if (!r) return std::unexpected(r.error());
  return std::move(r->data);
}

VfsResult<void> RemoteVfs::write_chunk(std::string_view path, std::uint64_t offset,
                                       Bytes data) const {
  return expect_ok(*host_, pp::op::WriteChunk{std::string(path), offset, std::move(data)});
}

// The id comes from the plugin and goes back to it through read_stream_chunk and
// close_read_stream. Nothing on this side keeps track of it, so the caller has to close the
// stream.
VfsResult<std::uint64_t> RemoteVfs::open_read_stream(std::string_view path) const {
  auto r = expect<pp::reply::StreamId>(*host_, pp::op::OpenStream{std::string(path)});
  if (!r) return std::unexpected(r.error());
  return r->id;
}

VfsResult<Bytes> RemoteVfs::read_stream_chunk(std::uint64_t stream_id) const {
  auto r = expect<pp::reply::Bytes>(*host_, pp::op::ReadStream{stream_id});
  if (!r) return std::unexpected(r.error());
  return std::move(r->data);
}

VfsResult<void> RemoteVfs::close_read_stream(std::uint64_t stream_id) const {
  return expect_ok(*host_, pp::op::CloseStream{stream_id});
}

VfsResult<void> RemoteVfs::pack(std::string_view target, std::vector<PackEntry> entries,
                                PackOptions options, ProgressCallback progress) const {
  pp::op::Pack op;
  op.level = options.level;
  op.encrypt_names = options.encrypt_names;
  // Tells the plugin whether anyone is listening. The callback itself stays here, and
  // exchange_request runs it on the calling thread while the request is under way.
  op.progress = static_cast<bool>(progress);
  op.volume_size = options.volume_size;
  op.target = std::string(target);
  op.entries = std::move(entries);
  op.password = std::move(options.password);
  return expect_ok(*host_, std::move(op), progress);
}

VfsResult<VfsEntry> RemoteVfs::stat(std::string_view path) const {
  auto r = expect<pp::reply::Entry>(*host_, pp::op::Stat{std::string(path)});
  if (!r) return std::unexpected(r.error());
  return to_vfs_entry(r->entry);
}

VfsResult<TreeStats> RemoteVfs::stat_tree(std::string_view path) const {
  // Checked first, so that a request the plugin does not support costs no round trip and starts no
  // process.
  if (!host_->caps().stat_tree)
    return std::unexpected(VfsError::unsupported("stat_tree not supported"));
  auto r = expect<pp::reply::TreeStats>(*host_, pp::op::StatTree{std::string(path)});
  if (!r) return std::unexpected(r.error());
  return TreeStats{r->total_bytes, r->file_count};
}

VfsResult<void> RemoteVfs::add_local(std::vector<PackEntry> entries,
                                     ProgressCallback progress) const {
  if (!host_->caps().add_local)
    return std::unexpected(VfsError::unsupported("add_local not supported"));
  // As in pack, the request says only whether there is a callback, and the callback itself goes to
  // expect_ok.
  return expect_ok(*host_, pp::op::AddLocal{static_cast<bool>(progress), std::move(entries)},
                   progress);
}

VfsResult<void> RemoteVfs::unlock(std::string password) const {
  // The request gets a copy, because the password is still needed afterwards.
  auto r = expect_ok(*host_, pp::op::Unlock{password});
  // Remembered only once the plugin has accepted it. spawn sends it to a new process from then on,
  // so a restart does not make the caller unlock again.
  if (r) host_->set_remembered_password(std::move(password));
  return r;
}

// The result holds the secret values and the password in clear text, so keep it out of logs.
std::optional<PluginSpawnInfo> RemoteVfs::spawn_info() const {
  return PluginSpawnInfo{host_->exe(), host_->args(), host_->secret_values(),
                         host_->remembered_password()};
}

// Makes a second session with its own host and process, so a long request in one does not block
// the other on connection_mutex_. Returns null if this session was made without forking.
VfsHandle RemoteVfs::fork_session() const {
  if (!fork_) return nullptr;
  auto host = std::make_shared<PluginHost>(host_->exe(), host_->args(), host_->secret_values(),
                                           host_->timeouts());
  // The new host has not asked its plugin yet, so without this copy stat_tree and add_local would
  // go by the initial values until its first spawn.
  host->set_caps(host_->caps());
  // Lets the first spawn of the new host unlock without asking the user again.
  host->set_remembered_password(host_->remembered_password());
  return std::make_shared<RemoteVfs>(root_label_, std::move(host), true);
}

// Refused on this side, whatever the plugin can do.
VfsResult<void> RemoteVfs::set_perms(std::string_view, std::uint32_t) const {
  return std::unexpected(VfsError::unsupported("set_perms not supported"));
}

// The local path comes first here but second in download. Both are strings, so swapped arguments
// would still compile.
VfsResult<void> RemoteVfs::upload(std::string_view local_path, std::string_view path,
                                  std::uint64_t offset, std::uint64_t size) const {
  return expect_ok(*host_,
                   pp::op::Upload{std::string(local_path), std::string(path), offset, size});
}

// The answer is a bare Ok: the content does not come back through the socket, only the two paths
// and the range are sent.
VfsResult<void> RemoteVfs::download(std::string_view path, std::string_view local_path,
                                    std::uint64_t offset, std::uint64_t len) const {
  return expect_ok(*host_,
                   pp::op::Download{std::string(path), std::string(local_path), offset, len});
}

}  // namespace plugin_host
