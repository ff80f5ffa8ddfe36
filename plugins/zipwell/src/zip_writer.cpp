// Writing a new archive into a descriptor: the sink libzip writes through, the sources of
// local files and of re-encoded members, and `ZipWriter`.
#include "zip_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <plimbar/os_error.hpp>

namespace zipwell {

using plugin_protocol::ErrorCode;

namespace {

// The archive being written: libzip writes through this source into our descriptor, so the
// file, its name and its permission bits stay ours.
struct FdSink {
  // Borrowed from the caller of `ZipWriter::create`; neither the sink nor `Impl` closes it.
  int fd = -1;
  std::uint64_t pos = 0;
  // One past the furthest byte written. After a seek back `pos` lies below it, and seeks are
  // computed against it, so it must not shrink while an archive is being written.
  std::uint64_t end = 0;
  // Together with `removed` this tells `ZipWriter::finish` whether libzip really wrote an archive
  // or left the descriptor without one.
  bool began = false;
  bool removed = false;
  zip_error_t error;
};

// Commands answer with zero or a byte count on success and -1 on failure. A failing command first
// stores its cause in `sink->error`, because libzip asks for it afterwards with ZIP_SOURCE_ERROR.
zip_int64_t fd_sink_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* sink = static_cast<FdSink*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &sink->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      st->valid |= ZIP_STAT_SIZE;
      // The target is reported as empty whatever the descriptor holds, since the archive is built
      // from nothing and old content must not be parsed.
      st->size = 0;
      return sizeof(zip_stat_t);
    }
    // Nothing is read back through this source, and opening or freeing it has no effect because
    // the descriptor and the sink belong to others. Commit has nothing left to do, as the bytes
    // went straight to the descriptor. Rollback undoes nothing either, so after a failed write the
    // descriptor may hold part of an archive.
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_READ:
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_SEEK:
    case ZIP_SOURCE_TELL:
    case ZIP_SOURCE_COMMIT_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_BEGIN_WRITE:
      // Bytes left from longer earlier content would otherwise remain behind the new end record.
      if (::ftruncate(sink->fd, 0) != 0) {
        zip_error_set(&sink->error, ZIP_ER_WRITE, errno);
        return -1;
      }
      sink->pos = sink->end = 0;
      sink->began = true;
      return 0;
    case ZIP_SOURCE_WRITE: {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      zip_uint64_t done = 0;
      // `pwrite` may take only part of the buffer or be interrupted by a signal, so the loop goes
      // on from `done`. `pos` moves only after the whole buffer is out, which keeps it unchanged
      // when a write fails.
      while (done < len) {
        ssize_t n =
            ::pwrite(sink->fd, bytes + done, len - done, static_cast<off_t>(sink->pos + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          zip_error_set(&sink->error, ZIP_ER_WRITE, errno);
          return -1;
        }
        done += static_cast<zip_uint64_t>(n);
      }
      sink->pos += len;
      // A rewrite of earlier bytes must not pull the end back: with 100 bytes written, a seek to
      // 14 and a write of 12 leave `pos` at 26 and `end` at 100.
      sink->end = std::max(sink->end, sink->pos);
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      // libzip goes back to fill in headers once sizes and checksums are known. The helper
      // resolves the request against `pos` and `end` and gives a negative result for a target
      // outside the written range.
      zip_int64_t offset =
          zip_source_seek_compute_offset(sink->pos, sink->end, data, len, &sink->error);
      if (offset < 0) return -1;
      sink->pos = static_cast<std::uint64_t>(offset);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(sink->pos);
    case ZIP_SOURCE_REMOVE:
      // libzip asks for removal when the archive would have no members. The file is not ours to
      // unlink here, so the wish is only noted and `finish` writes an empty archive instead.
      sink->removed = true;
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&sink->error, data, len);
    default:
      zip_error_set(&sink->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// The libzip callback of a source whose data is read while the archive is written: `Source`
// opens, reads and closes its data and holds its size, mtime and libzip error; libzip frees
// it with ZIP_SOURCE_FREE.
template <class Source>
zip_int64_t read_source_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* src = static_cast<Source*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      // The list ends at -1. Seeking is not offered, so libzip reads front to back and needs a new
      // open for a second pass; `open` and `close` of a `Source` must therefore work repeatedly.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_OPEN:
      return src->open();
    case ZIP_SOURCE_READ:
      return src->read(data, len);
    case ZIP_SOURCE_CLOSE:
      src->close();
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &src->error);
      if (st == nullptr) return -1;
      zip_stat_init(st);
      // Both values were taken when the member was added, before any data is read.
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      st->size = src->size;
      st->mtime = src->mtime;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&src->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&src->error);
      // The last command a source gets; `src` must not be touched after this.
      delete src;
      return 0;
    default:
      zip_error_set(&src->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Makes the libzip source of `src`, made with new, which the source then owns; null, with `src`
// freed, when libzip cannot make it.
template <class Source>
zip_source_t* make_read_source(zip_t* za, Source* src) {
  // Must come before the source is made, since every later path, including the failure below, ends
  // in `zip_error_fini` on this error.
  zip_error_init(&src->error);
  zip_source_t* source = zip_source_function(za, read_source_callback<Source>, src);
  if (source == nullptr) {
    zip_error_fini(&src->error);
    delete src;
  }
  return source;
}

// A local file read when the archive is finished: opened then without following a link.
struct LocalFileSource {
  std::string path;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  int fd = -1;
  // Runs once, at the first close, which happens inside `ZipWriter::finish`; whatever it refers to
  // must live until then.
  std::function<void()> on_done;
  zip_error_t error;

  // Covers a source that is freed while still open, for example when writing stops halfway.
  ~LocalFileSource() {
    if (fd >= 0) ::close(fd);
  }

  zip_int64_t open() {
    // O_NONBLOCK keeps the open from hanging if the path has become a FIFO without a writer, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. The check below then refuses
    // whatever is not a regular file.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      zip_error_set(&error, ZIP_ER_OPEN, errno);
      return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      zip_error_set(&error, ZIP_ER_OPEN, S_ISREG(st.st_mode) ? errno : EINVAL);
      ::close(fd);
      fd = -1;
      return -1;
    }
    return 0;
  }

  zip_int64_t read(void* data, zip_uint64_t len) {
    for (;;) {
      ssize_t n = ::read(fd, data, len);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      zip_error_set(&error, ZIP_ER_READ, errno);
      return -1;
    }
  }

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    // libzip may read a source twice (storing what did not compress); count it once.
    if (on_done) std::exchange(on_done, nullptr)();
  }
};

// A member of another archive decoded here and handed to libzip as plain data.
struct RecodeSource {
  // Borrowed: the archive read from must stay open until `finish` has run, since decoding starts
  // only then.
  zip_t* archive = nullptr;
  std::uint64_t index = 0;
  std::optional<std::string> password;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  // Holds a value only between `open` and `close`; `read` relies on that.
  std::optional<MemberReader> reader;
  zip_error_t error;

  // Translates a reader failure into a libzip error, so that a wrong password stays
  // distinguishable when it comes out of `zip_close`. Other kinds are reported as an inconsistent
  // archive.
  zip_int64_t failed(const ReadFailure& failure) {
    zip_error_set(
        &error,
        failure.kind == ReadFailure::Kind::WrongPassword ? ZIP_ER_WRONGPASSWD : ZIP_ER_INCONS, 0);
    return -1;
  }

  zip_int64_t open() {
    auto opened = MemberReader::open(archive, index, true, password);
    if (!opened) return failed(opened.error());
    reader.emplace(std::move(*opened));
    return 0;
  }

  zip_int64_t read(void* data, zip_uint64_t len) {
    auto got = reader->read(static_cast<std::uint8_t*>(data), len);
    if (!got) return failed(got.error());
    return static_cast<zip_int64_t>(*got);
  }

  void close() { reader.reset(); }
};

// Extra fields that libzip writes itself or that a new name would make wrong.
bool extra_field_is_managed(zip_uint16_t id) {
  return id == 0x0001 || id == 0x9901 || id == 0x7075 || id == 0x6375;
}

}  // namespace

// Lives on the heap behind `impl_`, so the address of `sink` that libzip keeps stays valid when
// the `ZipWriter` is moved.
struct ZipWriter::Impl {
  FdSink sink;
  zip_t* za = nullptr;
  // An archive that was not finished is dropped without being written. The discard comes first
  // because it releases the source, which can still call back into `sink`.
  ~Impl() {
    if (za != nullptr) zip_discard(za);
    zip_error_fini(&sink.error);
  }
  Error last_error() const { return zip_error_to_reply(failure_from(zip_get_error(za))); }

  // Last step of the `add_*` methods: sets compression, permissions, time and encryption on the
  // entry just added at `index`. These are only recorded here; the data is compressed and
  // encrypted in `finish`.
  plimbar::expected<void, Error> apply(zip_int64_t index, const EntryOptions& options, bool dir) {
    auto idx = static_cast<zip_uint64_t>(index);
    if (!dir) {
      zip_int32_t method = options.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
      if (zip_set_file_compression(za, idx, method, options.deflate ? options.level : 0) != 0) {
        return plimbar::unexpected(last_error());
      }
    } else if (zip_set_file_compression(za, idx, ZIP_CM_STORE, 0) != 0) {
      return plimbar::unexpected(last_error());
    }
    zip_uint32_t type = dir ? S_IFDIR : S_IFREG;
    // The Unix mode sits in the upper 16 bits. A file with 0600 gives 0100600, or 0x8180, and so
    // 0x81800000; a folder with 0755 gives 0x41ED0000, and 0x41ED0010 with the bit added below.
    zip_uint32_t attributes = ((type | (options.permissions & 07777)) & 0xffffu) << 16;
    if (dir) attributes |= 0x10;  // MS-DOS directory bit
    if (zip_file_set_external_attributes(za, idx, 0, ZIP_OPSYS_UNIX, attributes) != 0 ||
        zip_file_set_dostime(za, idx, options.time.time, options.time.date, 0) != 0) {
      return plimbar::unexpected(last_error());
    }
    // Folders have no data to encrypt, and an empty password counts as none.
    if (!dir && options.password && !options.password->empty() &&
        zip_file_set_encryption(za, idx, ZIP_EM_AES_256, options.password->c_str()) != 0) {
      return plimbar::unexpected(last_error());
    }
    return {};
  }
};

plimbar::expected<ZipWriter, Error> ZipWriter::create(int fd) {
  use_utc_for_dos_times();
  ZipWriter writer;
  writer.impl_ = std::make_unique<Impl>();
  auto& impl = *writer.impl_;
  impl.sink.fd = fd;
  zip_error_init(&impl.sink.error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(fd_sink_callback, &impl.sink, &error);
  if (source != nullptr) {
    impl.za = zip_open_from_source(source, ZIP_CREATE | ZIP_TRUNCATE, &error);
    // `zip_open_from_source` takes the source over only when it succeeds; otherwise it is still
    // ours to free.
    if (impl.za == nullptr) zip_source_free(source);
  }
  if (impl.za == nullptr) {
    Error reply = zip_error_to_reply(failure_from(&error));
    zip_error_fini(&error);
    return plimbar::unexpected(reply);
  }
  zip_error_fini(&error);
  return writer;
}

ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

plimbar::expected<void, Error> ZipWriter::set_comment(std::string_view comment) {
  // Without a comment the archive has none to begin with, so there is nothing to set.
  if (comment.empty()) return {};
  if (comment.size() > 0xffff ||
      zip_set_archive_comment(impl_->za, comment.data(),
                              static_cast<zip_uint16_t>(comment.size())) != 0) {
    return plimbar::unexpected(impl_->last_error());
  }
  return {};
}

plimbar::expected<void, Error> ZipWriter::add_dir(const std::string& name,
                                                  const EntryOptions& options) {
  // A missing trailing slash is added by libzip. A name already in the archive makes this fail
  // rather than replace the entry.
  zip_int64_t index = zip_dir_add(impl_->za, name.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) return plimbar::unexpected(impl_->last_error());
  return impl_->apply(index, options, true);
}

plimbar::expected<void, Error> ZipWriter::add_local_file(const std::string& name,
                                                         const std::string& local_path,
                                                         const EntryOptions& options,
                                                         std::function<void()> on_done) {
  struct stat st {};
  // Only size and time are taken now; the content is read in `finish`, so the file must still be
  // there then. A missing file is reported here, before an entry is added.
  if (::stat(local_path.c_str(), &st) != 0) {
    return plimbar::unexpected(Error{ErrorCode::Other, plimbar::os_error_with_code(errno)});
  }
  auto* ctx = new LocalFileSource;
  ctx->path = local_path;
  ctx->size = static_cast<std::uint64_t>(st.st_size);
  ctx->mtime = st.st_mtime;
  ctx->on_done = std::move(on_done);
  zip_source_t* source = make_read_source(impl_->za, ctx);
  if (source == nullptr) return plimbar::unexpected(impl_->last_error());
  zip_int64_t index = zip_file_add(impl_->za, name.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    Error reply = impl_->last_error();
    // The archive owns the source only after a successful `zip_file_add`. The error is read out
    // first, while it is still the one of the failed call.
    zip_source_free(source);
    return plimbar::unexpected(reply);
  }
  return impl_->apply(index, options, false);
}

plimbar::expected<void, Error> ZipWriter::add_bytes(const std::string& name,
                                                    const plugin_protocol::Bytes& data,
                                                    const EntryOptions& options) {
  // The final 0 means libzip neither copies nor frees the buffer, so `data` must stay alive and
  // unchanged until `finish` returns.
  zip_source_t* source = zip_source_buffer(impl_->za, data.data(), data.size(), 0);
  if (source == nullptr) return plimbar::unexpected(impl_->last_error());
  zip_int64_t index = zip_file_add(impl_->za, name.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    Error reply = impl_->last_error();
    zip_source_free(source);
    return plimbar::unexpected(reply);
  }
  return impl_->apply(index, options, false);
}

// Carries one member of `source` into this archive under `name`, as it is where possible, with its
// attributes, time, extra fields and comment. The data is fetched in `finish`, so `source` must
// stay open until then.
plimbar::expected<void, Error> ZipWriter::copy_raw(zip_t* source, std::uint64_t index,
                                                   const std::string& name,
                                                   const std::optional<std::string>& password) {
  auto source_error = [&] { return zip_error_to_reply(failure_from(zip_get_error(source))); };
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(source, index, 0, &st) != 0) return plimbar::unexpected(source_error());
  bool encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
  bool stored = (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE;
  bool aes = encrypted &&
             (st.encryption_method == ZIP_EM_AES_128 || st.encryption_method == ZIP_EM_AES_192 ||
              st.encryption_method == ZIP_EM_AES_256);
  // libzip 1.7 copies encrypted data as it is only for WinZip AES members that are
  // compressed and at least 20 bytes long; it fails on stored ones and on the short ones it
  // would mark as AES version 1. Those are decoded here and encrypted again with the same
  // password.
  bool reencrypt = encrypted && (!aes || stored || st.size < 20);
  zip_source_t* data = nullptr;
  if (reencrypt) {
    if (!password || password->empty()) {
      return plimbar::unexpected(
          Error{ErrorCode::Locked, "a password is needed to copy an encrypted member"});
    }
    auto* ctx = new RecodeSource;
    ctx->archive = source;
    ctx->index = index;
    ctx->password = password;
    ctx->size = st.size;
    ctx->mtime = st.mtime;
    data = make_read_source(impl_->za, ctx);
  } else {
    // ZIP_FL_ENCRYPTED asks for the encrypted bytes themselves, which is why this branch needs no
    // password. The range from 0 with length -1 means the whole member.
    data = zip_source_zip(impl_->za, source, index, encrypted ? ZIP_FL_ENCRYPTED : 0, 0, -1);
  }
  if (data == nullptr) return plimbar::unexpected(impl_->last_error());
  zip_int64_t added = zip_file_add(impl_->za, name.c_str(), data, ZIP_FL_ENC_GUESS);
  if (added < 0) {
    Error reply = impl_->last_error();
    zip_source_free(data);
    return plimbar::unexpected(reply);
  }
  auto idx = static_cast<zip_uint64_t>(added);
  zip_t* za = impl_->za;
  // A stored member must be declared stored, or libzip would compress it on the way.
  if ((stored || (reencrypt && st.comp_method != ZIP_CM_DEFLATE)) &&
      zip_set_file_compression(za, idx, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) != 0) {
    return plimbar::unexpected(impl_->last_error());
  }
  if (reencrypt) {
    // Traditional, AES-128 and AES-192 members keep their method; other methods become AES-256.
    zip_uint16_t method = st.encryption_method;
    if (method != ZIP_EM_TRAD_PKWARE && method != ZIP_EM_AES_128 && method != ZIP_EM_AES_192) {
      method = ZIP_EM_AES_256;
    }
    if (zip_file_set_encryption(za, idx, method, password->c_str()) != 0) {
      return plimbar::unexpected(impl_->last_error());
    }
  } else if (encrypted && zip_file_set_encryption(za, idx, st.encryption_method, nullptr) != 0) {
    return plimbar::unexpected(impl_->last_error());
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(source, index, 0, &opsys, &attributes) != 0) {
    return plimbar::unexpected(source_error());
  }
  if (zip_file_set_external_attributes(za, idx, 0, opsys, attributes) != 0) {
    return plimbar::unexpected(impl_->last_error());
  }
  if ((st.valid & ZIP_STAT_MTIME) && zip_file_set_mtime(za, idx, st.mtime, 0) != 0) {
    return plimbar::unexpected(impl_->last_error());
  }
  // The central directory and the local header hold separate lists of extra fields that may
  // differ, so each is copied to its own place.
  for (zip_flags_t where : {ZIP_FL_CENTRAL, ZIP_FL_LOCAL}) {
    zip_int16_t count = zip_file_extra_fields_count(source, index, where);
    for (zip_int16_t i = 0; i < count; ++i) {
      zip_uint16_t id = 0;
      zip_uint16_t length = 0;
      const zip_uint8_t* field = zip_file_extra_field_get(
          source, index, static_cast<zip_uint16_t>(i), &id, &length, where);
      if (field == nullptr || extra_field_is_managed(id)) continue;
      if (zip_file_extra_field_set(za, idx, id, ZIP_EXTRA_FIELD_NEW, field, length, where) != 0) {
        return plimbar::unexpected(impl_->last_error());
      }
    }
  }
  zip_uint32_t comment_length = 0;
  // Raw, so the bytes come over without being converted to another encoding.
  const char* comment = zip_file_get_comment(source, index, &comment_length, ZIP_FL_ENC_RAW);
  if (comment != nullptr && comment_length > 0 &&
      zip_file_set_comment(za, idx, comment, static_cast<zip_uint16_t>(comment_length), 0) != 0) {
    return plimbar::unexpected(impl_->last_error());
  }
  return {};
}

// Reads the data of the added members and writes the archive out, so unreadable files, wrong
// passwords and a full disk show up here and not when a member is added. After success `za` is
// null and the writer can take no further members.
plimbar::expected<void, Error> ZipWriter::finish() {
  std::string comment;
  int comment_length = 0;
  // Fetched before `zip_close`, which frees the archive along with its comment, because the
  // empty-archive case below still needs it.
  if (const char* c = zip_get_archive_comment(impl_->za, &comment_length, ZIP_FL_ENC_RAW)) {
    comment.assign(c, static_cast<std::size_t>(comment_length));
  }
  if (zip_close(impl_->za) != 0) return plimbar::unexpected(impl_->last_error());
  // `zip_close` has freed it; clearing the pointer keeps `~Impl` from discarding it again. After a
  // failed close it is still held and the destructor drops it.
  impl_->za = nullptr;
  if (!impl_->sink.began || impl_->sink.removed) {
    // libzip writes nothing for an archive without members; an empty archive is just the
    // end record.
    std::vector<std::uint8_t> record = {'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0,
                                        0,   0,   0, 0, 0, 0, 0, 0, 0, 0};
    // The comment length follows the 20 fixed bytes, low byte first: 300 becomes 44 and 1. Without
    // a comment the whole record is 22 bytes.
    record.push_back(static_cast<std::uint8_t>(comment.size() & 0xff));
    record.push_back(static_cast<std::uint8_t>(comment.size() >> 8));
    record.insert(record.end(), comment.begin(), comment.end());
    if (::ftruncate(impl_->sink.fd, 0) != 0 ||
        ::pwrite(impl_->sink.fd, record.data(), record.size(), 0) !=
            static_cast<ssize_t>(record.size())) {
      return plimbar::unexpected(Error{ErrorCode::Other, plimbar::os_error_with_code(errno)});
    }
  }
  return {};
}

}  // namespace zipwell
