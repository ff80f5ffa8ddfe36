/*
 * Turns connection values and store paths into libsmbclient calls, and their errno values into
 * protocol errors. A path goes through split() to a share and an inner path, from which url()
 * builds the encoded address to open. context() sets up the library on first need; connect_share()
 * and list_shares() both get it there, so the server is not contacted before one of them opens
 * something. The handles in pending and open_read belong to ctx_ and must be closed before it is
 * freed.
 */
#include "smb_session.hpp"

#include <errno.h>
#include <fcntl.h>

#include <cstring>

#include "plugin_protocol/network_handler.hpp"
#include "plugin_protocol/store_path.hpp"

namespace smbridge {
namespace {

// libsmbclient asks for credentials through this callback; the session is the user data.
void auth_callback(SMBCCTX* c, const char*, const char*, char* wg, int wglen, char* un, int unlen,
                   char* pw, int pwlen) {
  auto* s = static_cast<const Settings*>(smbc_getOptionUserData(c));
  auto put = [](char* dst, int len, const std::string& v) {
    // Without this check a length of 0 would wrap to a huge size in the subtraction below, and the
    // terminator would land outside the buffer.
    if (len <= 0) return;
    // One byte is kept for the terminator, so a value that is too long is cut: "CORP" in a buffer
    // of 4 becomes "COR".
    std::size_t n = std::min<std::size_t>(v.size(), static_cast<std::size_t>(len) - 1);
    std::memcpy(dst, v.data(), n);
    dst[n] = '\0';
  };
  put(wg, wglen, s->domain);
  put(un, unlen, s->user);
  put(pw, pwlen, s->password);
}

std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The byte must be unsigned: a negative char is undefined for isalnum and would index outside
  // hex. The two bytes C5 BC of "ż" become "%C5%BC".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The host goes into the URL unencoded, so every character that could start a port, user, path,
// query or escape there is refused. This also rules out "host:port" and IPv6 literals; the port is
// set on the context instead.
bool valid_host(const std::string& h) {
  if (h.empty()) return false;
  for (unsigned char c : h)
    if (c <= ' ' || c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c == '%' ||
        c == ':' || c == ';')
      return false;
  return true;
}

}  // namespace

Settings parse_arguments(const std::vector<std::string>& values, const std::string& password) {
  Settings s = pp::connection_settings<Settings>(values, password);
  // The domain is copied before the user is cut. For CORP\jan the backslash is at 4: four
  // characters become the domain and five are erased, leaving "jan".
  if (auto bs = s.user.find('\\'); bs != std::string::npos) {
    s.domain = s.user.substr(0, bs);
    s.user.erase(0, bs + 1);
  }
  // An empty share value counts as no share, which makes split() take the first path component as
  // the share name.
  if (values.size() > 4 && !values[4].empty()) s.share = values[4];
  return s;
}

Error map_smb_error(SmbFailure f) {
  pp::ErrorCode code = pp::ErrorCode::Other;
  switch (f.err) {
    case EACCES:
    case EPERM:
      code = pp::ErrorCode::PermissionDenied;
      break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      code = pp::ErrorCode::NotFound;
      break;
    case EEXIST:
      code = pp::ErrorCode::AlreadyExists;
      break;
    case ENOTDIR:
      code = pp::ErrorCode::WrongType;
      break;
    case ENOSYS:
    case ENOTSUP:
      code = pp::ErrorCode::Unsupported;
      break;
    default:
      break;
  }
  return Error{code, f.err ? std::strerror(f.err) : "SMB operation failed"};
}

// A refused change is reported as ReadOnly, while EPERM still becomes PermissionDenied through the
// read-side mapping.
Error map_smb_write_error(SmbFailure f) {
  if (f.err == EACCES || f.err == EROFS)
    return Error{pp::ErrorCode::ReadOnly, std::strerror(f.err)};
  return map_smb_error(f);
}

SmbSession::SmbSession(Settings settings) : settings_(std::move(settings)) {}

SmbSession::~SmbSession() {
  // A pending write is committed and the open read closed; failures no longer matter.
  (void)finish_pending();
  close_open_read();
  // The flag 1 makes the library shut down connections that are still in use instead of refusing
  // to free the context.
  if (ctx_) smbc_free_context(ctx_, 1);
}

SharePath SmbSession::split(std::string_view vfs_path) const {
  while (!vfs_path.empty() && vfs_path.front() == '/')
    vfs_path.remove_prefix(1);
  if (settings_.share) {
    if (vfs_path.empty()) return {SharePath::Kind::ShareRoot, *settings_.share, {}};
    return {SharePath::Kind::Inside, *settings_.share, std::string(vfs_path)};
  }
  if (vfs_path.empty()) return {SharePath::Kind::Root, {}, {}};
  // Only a slash after the name makes the path Inside: "docs" is a ShareRoot, but "docs/" is
  // Inside with an empty path.
  auto slash = vfs_path.find('/');
  if (slash == std::string_view::npos)
    return {SharePath::Kind::ShareRoot, std::string(vfs_path), {}};
  return {SharePath::Kind::Inside, std::string(vfs_path.substr(0, slash)),
          std::string(vfs_path.substr(slash + 1))};
}

// With an empty share the path is ignored and the result is the server root, whose listing gives
// the shares.
std::string SmbSession::url(const std::string& share, const std::string& path) const {
  std::string u = "smb://" + settings_.host + "/";
  if (!share.empty()) {
    std::string enc = percent_encode(share);
    // A share name never holds "/": encode it so it cannot reach into a path.
    for (std::size_t p; (p = enc.find('/')) != std::string::npos;)
      enc.replace(p, 1, "%2F");
    u += enc;
    if (!path.empty()) u += "/" + percent_encode(path);
  }
  return u;
}

std::variant<SMBCCTX*, Error> SmbSession::context() {
  if (ctx_) return ctx_;
  if (!valid_host(settings_.host))
    return Error{pp::ErrorCode::Other, "invalid server name \"" + settings_.host + "\""};
  SMBCCTX* c = smbc_new_context();
  if (!c) return map_smb_error({errno});
  smbc_setDebug(c, 0);
  // The library keeps this pointer for later credential callbacks, so settings_ must stay at the
  // same address while the context lives; the deleted copy operations help to keep it so.
  smbc_setOptionUserData(c, const_cast<Settings*>(&settings_));
  smbc_setFunctionAuthDataWithContext(c, auth_callback);
  smbc_setTimeout(c, 10'000);
  smbc_setPort(c, settings_.port);
  // A failed sign-in must never silently become an anonymous or guest session.
  smbc_setOptionNoAutoAnonymousLogin(c, 1);
  if (!smbc_init_context(c)) {
    // errno is saved first because freeing the context may overwrite it.
    int e = errno;
    smbc_free_context(c, 0);
    return map_smb_error({e});
  }
  // Stored only after a successful init, so a failed attempt leaves nothing behind and the next
  // call starts afresh.
  ctx_ = c;
  return ctx_;
}

std::optional<Error> SmbSession::connect_share(const std::string& share) {
  if (connected_.contains(share)) return std::nullopt;
  auto c = context();
  if (auto* e = std::get_if<Error>(&c)) return *e;
  SMBCCTX* ctx = std::get<SMBCCTX*>(c);
  // Opening the share's top folder forces the connection and sign-in. Only a success is
  // remembered, so a refused share is tried again on the next call.
  SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url(share).c_str());
  if (!dir) {
    // Kept for the detail text below, since opening the server root can change errno.
    const int err = errno;
    Error e = map_smb_error({err});
    if (e.code == pp::ErrorCode::PermissionDenied) {
      // Tell a refused share apart from a refused sign-in: the server list needs only the latter.
      SMBCFILE* root = smbc_getFunctionOpendir(ctx)(ctx, url({}).c_str());
      if (root) {
        smbc_getFunctionClosedir(ctx)(ctx, root);
        e.message = "The server refused access to share \"" + share +
                    "\" for this connection. Reconnect with a user name and password that has "
                    "access to it.\n\nDetail: " +
                    std::strerror(err);
      }
    }
    return e;
  }
  smbc_getFunctionClosedir(ctx)(ctx, dir);
  connected_.insert(share);
  return std::nullopt;
}

std::variant<std::vector<pp::Entry>, Error> SmbSession::list_shares() {
  auto c = context();
  if (auto* e = std::get_if<Error>(&c)) return *e;
  SMBCCTX* ctx = std::get<SMBCCTX*>(c);
  SMBCFILE* dir = smbc_getFunctionOpendir(ctx)(ctx, url({}).c_str());
  if (!dir) {
    Error e = map_smb_error({errno});
    if (e.code == pp::ErrorCode::PermissionDenied) return e;  // the sign-in itself failed
    return Error{pp::ErrorCode::Other,
                 "Share enumeration failed — the server may not support automatic share "
                 "discovery. Enter a share name in the connection dialog to connect directly."
                 "\n\nDetail: " +
                     e.message};
  }
  std::vector<pp::Entry> out;
  while (struct smbc_dirent* d = smbc_getFunctionReaddir(ctx)(ctx, dir)) {
    std::string name(d->name);
    // The type check drops printers and IPC entries; the "$" check drops hidden and administrative
    // shares such as C$.
    if (d->smbc_type != SMBC_FILE_SHARE || name.empty() || name.back() == '$') continue;
    if (!pp::StorePath::valid_name(name)) continue;
    out.push_back(pp::Entry{name, 0, std::nullopt, 0755, true, false});
  }
  smbc_getFunctionClosedir(ctx)(ctx, dir);
  return out;
}

std::optional<Error> SmbSession::finish_pending() {
  if (!pending) return std::nullopt;
  // The entry is taken out before the close, so a failed close is reported once and the same
  // handle is never closed again by a later call or the destructor.
  PendingWrite w = std::move(*pending);
  pending.reset();
  if (smbc_getFunctionClose(ctx_)(ctx_, w.file) != 0) return map_smb_write_error({errno});
  return std::nullopt;
}

std::optional<Error> SmbSession::finish_pending_for(const std::string& share,
                                                    const std::string& path) {
  if (pending && pending->share == share && pending->path == path) return finish_pending();
  return std::nullopt;
}

void SmbSession::close_open_read() {
  if (!open_read) return;
  smbc_getFunctionClose(ctx_)(ctx_, open_read->file);
  open_read.reset();
}

void SmbSession::discard_pending() {
  if (!pending) return;
  smbc_getFunctionClose(ctx_)(ctx_, pending->file);
  pending.reset();
}

}  // namespace smbridge
