// The download into a private staging folder, its verification, and the replacement of the
// running AppImage. Every file operation goes through descriptors of folders this process made,
// so that a link planted beside the AppImage cannot redirect a write or a rename.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <plimbar/unique_fd.hpp>
#include <plimbar/utf8.hpp>
#include <self_update/self_update.hpp>
#include <utility>

#include "http.hpp"

// The relaunched program receives this environment unchanged.
extern char** environ;

namespace plimbar::selfupdate {

namespace {

namespace fs = std::filesystem;
using Kind = UpdateError::Kind;
using plimbar::posix::UniqueFd;

// Takes the error number as an argument, so callers must read errno before another call can
// overwrite it.
UpdateError io_error(int err) {
  return UpdateError{Kind::Io, std::strerror(err)};
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view WS = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(WS);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(WS) - first + 1);
}

using Digest = std::array<std::uint8_t, 32>;

// One object computes one digest: any number of update calls, then a single finish, after which
// the context takes no more data. SHA-256 fills the 32 bytes of Digest exactly.
struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Sha256() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(std::string_view data) { EVP_DigestUpdate(ctx.get(), data.data(), data.size()); }
  Digest finish() {
    Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), d.data(), &n);
    return d;
  }
};

// Writes the high four bits first, so the byte 0xA7 becomes `a7` and a digest becomes 64
// characters.
std::string hex(const Digest& d) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const auto b : d) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 15];
  }
  return out;
}

// Accepts surrounding whitespace and upper-case digits in the expected text. The length is
// compared first, which keeps the index in range and makes an empty value fail.
bool same_hex(std::string_view expected, const Digest& d) {
  expected = trim(expected);
  const std::string h = hex(d);
  if (expected.size() != h.size()) return false;
  for (std::size_t i = 0; i < h.size(); ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != h[i]) return false;
  }
  return true;
}

// Where staging happens: the AppImage's folder, and the names derived from its file name.
struct StagingNames {
  fs::path folder;            // the AppImage's folder ("." for a bare file name)
  std::string folder_prefix;  // ".<name>.update-" followed by random letters
  std::string file;           // ".<name>.update", inside the private folder
};

// For `/opt/App.AppImage` the folder is `/opt`, the prefix is `.App.AppImage.update-` and the file
// is `.App.AppImage.update`. A file name that is unusable or not valid UTF-8 is replaced by `app`.
// The prefix must stay the same between runs, because remove_old_staging finds leftovers by it.
StagingNames staging_names(const fs::path& appimage) {
  StagingNames n;
  n.folder = appimage.parent_path();
  if (n.folder.empty()) n.folder = ".";
  std::string name = appimage.filename().string();
  if (name.empty() || name == "." || name == ".." || !plimbar::is_valid_utf8(name)) name = "app";
  n.folder_prefix = "." + name + ".update-";
  n.file = "." + name + ".update";
  return n;
}

// Removes `name` below `parent` and everything inside it, never following a link.
void remove_tree_at(int parent, const std::string& name, int depth = 0) {
  struct stat st {};
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  // Links and plain files are unlinked directly. The depth limit bounds the recursion, which holds
  // one descriptor open per level; a directory below it cannot be unlinked this way, so it stays,
  // and so do its parents.
  if (!S_ISDIR(st.st_mode) || depth > 16) {
    unlinkat(parent, name.c_str(), 0);
    return;
  }
  // O_NOFOLLOW covers the moment between the fstatat above and this call: if the directory has
  // been swapped for a link, the open fails.
  const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // On success the stream owns fd and closedir closes it; only on failure must fd be closed by
  // hand.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  // The names are collected first because deleting entries while readdir walks the directory may
  // affect what it returns.
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const auto& n : names)
    remove_tree_at(dirfd(dir), n, depth + 1);
  // The stream has to stay open until the children are gone, since the recursion uses its
  // descriptor as their parent.
  closedir(dir);
  unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Removes the staging folders of earlier downloads (folders this user made, and anything else
// carrying the prefix is only unlinked, so a planted link is removed, never followed).
void remove_old_staging(int folder, const std::string& prefix) {
  // Opens the folder a second time because closedir closes the descriptor it was given, and the
  // caller still needs its own.
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<std::string> old;
  while (const dirent* e = readdir(dir)) {
    if (std::string_view(e->d_name).starts_with(prefix)) old.emplace_back(e->d_name);
  }
  closedir(dir);
  for (const auto& name : old) {
    struct stat st {};
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A directory that belongs to another user is left alone, even when its name carries the
    // prefix.
    if (S_ISDIR(st.st_mode) && st.st_uid != geteuid()) continue;
    remove_tree_at(folder, name);
  }
}

// A new folder of mode 0700 below `folder`; returns its name.
std::expected<std::string, UpdateError> make_private_folder(int folder, const std::string& prefix) {
  static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Only a name that already exists leads to another attempt; every other error returns at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint8_t random[8];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return std::unexpected(io_error(errno));
    }
    std::string name = prefix;
    // Each random byte picks one of 36 characters, and the subtraction leaves out the terminating
    // zero of LETTERS. A byte of 200 gives index 20, the letter `u`.
    for (const auto r : random)
      name += LETTERS[r % (sizeof LETTERS - 1)];
    // mkdirat fails when anything already has this name, a link included, so success proves that
    // this call made the folder.
    if (mkdirat(folder, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return std::unexpected(io_error(errno));
  }
  return std::unexpected(io_error(EEXIST));
}

// write may accept only part of the data, so the loop drops what was taken and goes on. After
// false, errno still holds the cause, and the caller reads it.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int fsync_retrying(int fd) {
  int rc = 0;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Reads with pread from offset 0, so the descriptor's own position neither matters nor changes.
// The error value is an errno number.
std::expected<Digest, int> hash_fd(int fd) {
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  off_t at = 0;
  while (true) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  return sha.finish();
}

using PublicKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// An Ed25519 verification key, or null when the bytes are not one.
PublicKey ed25519_key(const std::vector<std::uint8_t>& key) {
  if (key.size() != 32) return PublicKey(nullptr, EVP_PKEY_free);
  return PublicKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
                   EVP_PKEY_free);
}

// Ed25519 takes no separate digest algorithm, hence the null arguments, and OpenSSL verifies it in
// one call without updates. Only a result of 1 means a match; 0 and negative values are both
// failures.
bool verify_ed25519(EVP_PKEY* key, const std::vector<std::uint8_t>& sig, const Digest& message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// The real path of a file, or empty.
std::string real_path(const char* path) {
  // realpath allocates the result itself when the second argument is null, so it is copied and
  // then freed.
  char* r = ::realpath(path, nullptr);
  if (r == nullptr) return {};
  std::string out = r;
  std::free(r);
  return out;
}

}  // namespace

std::expected<fs::path, UpdateError> appimage_path() {
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage == nullptr || *appimage == '\0') {
    return std::unexpected(
        UpdateError{Kind::NotPackaged, "APPIMAGE is not set — not running as an AppImage"});
  }
  // The AppImage runtime mounts the image at APPDIR and runs the program from there. Children
  // of another AppImage inherit both variables; that program's file is not ours to replace.
  const char* appdir = std::getenv("APPDIR");
  const std::string dir = appdir == nullptr || *appdir == '\0' ? std::string() : real_path(appdir);
  const std::string exe = real_path("/proc/self/exe");
  // The added slash makes the match end at a folder boundary: with APPDIR `/tmp/app`, a program in
  // `/tmp/app2/bin` does not match. A root APPDIR is refused because it would contain every
  // program.
  if (dir.empty() || exe.empty() || dir == "/" || !exe.starts_with(dir + "/")) {
    return std::unexpected(UpdateError{
        Kind::NotPackaged, "APPIMAGE names another program: this executable is not inside APPDIR"});
  }
  return fs::path(appimage);
}

// Streams the file into a new private folder beside the AppImage while hashing it, then checks the
// digest and the signature. The AppImage itself is not touched; the returned path and digest are
// what replace_and_relaunch needs. The callbacks share the local variables below, which works
// because https_get returns only when the transfer is over.
std::expected<StagedUpdate, UpdateError> download_and_apply_update(
    const UpdateSettings& settings, const CachedUpdate& update, const ProgressSink& progress,
    const std::atomic<bool>* cancel) {
  auto appimage = appimage_path();
  if (!appimage) return std::unexpected(appimage.error());
  const StagingNames names = staging_names(*appimage);
  UniqueFd folder(::open(names.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(io_error(errno));
  // This must come before the new folder is made, since that folder carries the same prefix and
  // would be removed as well.
  remove_old_staging(folder.get(), names.folder_prefix);

  std::string private_name;
  UniqueFd private_folder;
  UniqueFd file;
  Sha256 sha;
  UpdateProgress report;
  detail::Sink sink;
  sink.on_response = [&](const detail::Response& r) -> detail::Step {
    // The status is checked before anything is created, so an error answer leaves no folder
    // behind.
    if (r.status < 200 || r.status > 299)
      return detail::Stop{detail::status_error(r.status, update.url)};
    // The total serves progress reports only: the stated length comes first, then a nonzero size
    // from the manifest, otherwise it is unknown.
    report.total = r.length           ? r.length
                   : update.size != 0 ? std::optional(update.size)
                                      : std::nullopt;
    auto made = make_private_folder(folder.get(), names.folder_prefix);
    if (!made) return detail::Stop{made.error()};
    private_name = *made;
    private_folder = UniqueFd(openat(folder.get(), private_name.c_str(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!private_folder) return detail::Stop{io_error(errno)};
    // O_EXCL makes the open fail if the name exists. The file is not executable until it has been
    // hashed again before installation.
    file = UniqueFd(openat(private_folder.get(), names.file.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return detail::Stop{io_error(errno)};
    return std::nullopt;
  };
  sink.on_data = [&](std::string_view chunk) -> detail::Step {
    // Checked before the chunk is hashed or written, so the file cannot grow past the limit. A
    // download of exactly the limit is accepted.
    if (report.downloaded + chunk.size() > settings.download_max_bytes) {
      return detail::Stop{UpdateError{
          Kind::Network,
          fmt::format("the download is longer than {} bytes", settings.download_max_bytes)}};
    }
    // Hashing the chunks as they arrive saves a second pass over the file after the download.
    sha.update(chunk);
    if (!write_all(file.get(), chunk)) return detail::Stop{io_error(errno)};
    report.downloaded += chunk.size();
    if (progress) progress(report);
    return std::nullopt;
  };
  // There is no limit on the total time, because a large file may take long on a slow line; the
  // stall limit still ends a dead transfer.
  const detail::RequestLimits limits{settings.connect_timeout, settings.stall_timeout, std::nullopt,
                                     settings.download_max_bytes};
  // A transfer that fails midway leaves its folder and partial file in place, and the next
  // download removes them through remove_old_staging.
  if (auto r = detail::https_get(settings, update.url, limits, sink, cancel); !r) {
    return std::unexpected(r.error());
  }
  if (!file) return std::unexpected(io_error(EIO));
  // Some write errors only surface when data reaches the disk, so both fsync and close are checked
  // before the file is accepted.
  if (fsync_retrying(file.get()) != 0) return std::unexpected(io_error(errno));
  // release gives up ownership first, otherwise UniqueFd would close the same descriptor number
  // again later.
  if (::close(file.release()) != 0) return std::unexpected(io_error(errno));

  const Digest digest = sha.finish();
  // The file has to go first, because AT_REMOVEDIR works only on an empty folder.
  const auto discard = [&](UpdateError e) -> std::expected<StagedUpdate, UpdateError> {
    unlinkat(private_folder.get(), names.file.c_str(), 0);
    unlinkat(folder.get(), private_name.c_str(), AT_REMOVEDIR);
    return std::unexpected(std::move(e));
  };
  if (!same_hex(update.sha256, digest)) return discard(UpdateError{Kind::IntegrityMismatch, {}});
  const PublicKey key = ed25519_key(settings.public_key);
  if (!key) return discard(UpdateError{Kind::SignatureInvalid, {}});
  const auto signature = decode_base64(trim(update.signature));
  // An Ed25519 signature is always 64 bytes long, so other lengths are reported as malformed and
  // not as a failed verification.
  if (!signature || signature->size() != 64) {
    return discard(UpdateError{Kind::SignatureMalformed, {}});
  }
  // The signature covers the 32 raw bytes of the digest, not the file and not its hex text.
  if (!verify_ed25519(key.get(), *signature, digest)) {
    return discard(UpdateError{Kind::SignatureInvalid, {}});
  }
  StagedUpdate staged;
  staged.path = names.folder / private_name / names.file;
  staged.update = update;
  // Kept so that replace_and_relaunch can tell whether the file still has the verified content.
  staged.digest = digest;
  return staged;
}

// Returns only on failure; on success the process ends inside this function. An error from the
// relaunch step means that the AppImage has already been replaced and the old program is still
// running.
UpdateError replace_and_relaunch(const StagedUpdate& staged,
                                 const std::function<void()>& before_launch) {
  auto appimage = appimage_path();
  if (!appimage) return appimage.error();
  const fs::path private_folder_path = staged.path.parent_path();
  const std::string file_name = staged.path.filename().string();
  UniqueFd private_folder(::open(private_folder_path.empty() ? "." : private_folder_path.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!private_folder) return io_error(errno);
  // This descriptor is used for the type check, the hash and the mode change, so all three apply
  // to the same file.
  UniqueFd file(openat(private_folder.get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return io_error(errno);
  struct stat st {};
  if (fstat(file.get(), &st) != 0) return io_error(errno);
  // The file may have changed since it was verified: hash it again through the folder this
  // process made, and install only what still matches.
  const auto digest = S_ISREG(st.st_mode) ? hash_fd(file.get()) : std::unexpected(EINVAL);
  if (!digest) return io_error(digest.error());
  if (*digest != staged.digest) {
    unlinkat(private_folder.get(), file_name.c_str(), 0);
    return UpdateError{Kind::IntegrityMismatch, {}};
  }
  // Set through the descriptor and before the rename, so the AppImage's name never refers to a
  // file that cannot be executed.
  if (fchmod(file.get(), 0755) != 0) return io_error(errno);
  const fs::path target_folder_path =
      appimage->parent_path().empty() ? fs::path(".") : appimage->parent_path();
  UniqueFd target_folder(::open(target_folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Staging lies in the AppImage's own folder, so the rename normally stays on one file system and
  // swaps the name in a single step. The running program keeps using the old file, which exists
  // until its last user is gone.
  if (!target_folder || renameat(private_folder.get(), file_name.c_str(), target_folder.get(),
                                 appimage->filename().c_str()) != 0) {
    return UpdateError{Kind::ApplyFailed, fmt::format("could not replace {}: {}",
                                                      appimage->string(), std::strerror(errno))};
  }
  // Writes the renamed entry to disk. The result is ignored because the replacement has already
  // happened.
  fsync_retrying(target_folder.get());
  rmdir(private_folder_path.c_str());
  // The last chance for the caller to save state or release locks: the new program starts next,
  // and this process then exits without running destructors.
  if (before_launch) before_launch();

  // The new program starts with default signal handling and an empty signal mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE has to be reset explicitly. Signals
  // with a handler return to their default on their own.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without these flags the mask and the default set stored above would have no effect.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const std::string program = appimage->string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno, so the message is built from
  // rc.
  if (rc != 0) {
    return UpdateError{Kind::ApplyFailed, fmt::format("relaunch: {}", std::strerror(rc))};
  }
  // _Exit runs no exit handlers or static destructors and need not flush stdio, so open output
  // streams are flushed first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace plimbar::selfupdate
