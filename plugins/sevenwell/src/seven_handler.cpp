// The request handler of sevenwell, its program description and the unlock step.
#include "seven_handler.hpp"

#include <memory>

namespace sevenwell {

namespace {

// A missing password and a rejected one are treated alike, so both reach the caller of unlock as
// WrongPassword; every other kind keeps the reply seven_error_reply gives it.
bool password_failure(const sevenz::Error& e) {
  return e.kind == sevenz::Error::Kind::PasswordRequired ||
         e.kind == sevenz::Error::Kind::WrongPassword;
}

// The new archive and the password stay in locals until each check has passed. A failed attempt
// returns before s is touched, so the index and the password in use remain as they were.
pp::Reply unlock(SevenState& s, const pp::op::Unlock& op) {
  if (s.load_error) return err(pp::ErrorCode::Other, *s.load_error);
  // With nothing encrypted there is nothing to test the password against, so it is stored untried
  // and the index stays as it is.
  if (!s.encrypted) {
    s.password = op.password;
    return pp::reply::Ok{};
  }
  auto src = sevenz::FileSource::open(s.archive_path);
  if (!src) return err(pp::ErrorCode::Other, src.error().message);
  auto a = sevenz::read_archive(**src, op.password);
  if (!a) {
    if (password_failure(a.error())) return err(pp::ErrorCode::WrongPassword, "wrong password");
    return seven_error_reply(a.error());
  }
  // Shared and const because several holders read the same archive: the state, the probe below and
  // the producers that open_stream creates.
  auto archive = std::make_shared<const sevenz::Archive>(std::move(*a));
  // The password is tried on the first member with data: a directory decoded with a wrong
  // key may still parse when only the contents are encrypted.
  for (std::uint32_t i = 0; i < archive->files.size(); ++i) {
    const auto& f = archive->files[i];
    // Directories, empty files and entries without a folder give no data to decode, so they cannot
    // test a key. If the archive holds nothing else, the loop ends without a probe and the
    // successful read_archive call alone decides.
    if (f.is_dir || f.size == 0 || !f.folder) continue;
    IndexEntry e;
    e.block = f.folder;
    e.file = i;
    e.name = f.name;
    // Opened once more only to tell an unreadable archive file from a bad password: the failure of
    // open_member below is reported as WrongPassword whatever its cause.
    if (auto again = sevenz::FileSource::open(s.archive_path); !again)
      return err(pp::ErrorCode::Other, again.error().message);
    auto m = open_member(s.archive_path, archive, e, op.password);
    if (!m) return err(pp::ErrorCode::WrongPassword, "wrong password");
    std::vector<std::uint8_t> buf(1 << 16);
    std::uint64_t total = 0;
    // The member is decoded to its end, 64 KiB at most per read, and the bytes are only counted. A
    // member recorded as 100000 bytes must yield exactly 100000; a read error or another total
    // rejects the password.
    for (;;) {
      auto n = m->reader->read(buf.data(), buf.size());
      if (!n) return err(pp::ErrorCode::WrongPassword, "wrong password");
      if (*n == 0) break;
      total += *n;
    }
    if (total != f.size) return err(pp::ErrorCode::WrongPassword, "wrong password");
    // One decoded member is enough, so the members after it are not tried.
    break;
  }
  index_archive(s, std::move(archive));
  s.password = op.password;
  return pp::reply::Ok{};
}

pp::Reply caps(const SevenState& s) {
  pp::Caps c;
  c.writable = true;
  c.mkdir = true;
  c.locked = s.encrypted;
  c.read_stream = true;
  c.local_transfer = true;
  c.stat_tree = true;
  c.add_local = true;
  return pp::reply::Caps{c};
}

// The four level names line up with the cases 0 to 3 of preset_for_level, so a change to their
// number or order has to be made there too. The raw literal keeps the icon escape as plain
// characters for the manifest's reader to resolve.
constexpr std::string_view MANIFEST = R"(id = "7z"
name = "7-Zip archive"
version = "@@PLIMBAR_VERSION@@"
kind = "packer"
exe = "sevenwell"

[packer]
extensions = ["7z"]
mime = ["application/x-7z-compressed"]
can_pack = true
compression_levels = ["Store", "Fast", "Normal", "Best"]
supports_password = true
supports_chunking = false
supports_encrypt_names = true
icon = "\uf410"
)";

}  // namespace

// A handler is built for each call and only borrows s, so what one request changes, such as an
// unlock, is there for the next. The caller must keep s alive during the call.
pp::Reply seven_handle(SevenState& s, std::uint64_t id, pp::Op& op, const pp::ProgressSink& sink) {
  SevenHandler handler(&s);
  return handler.handle(id, op, sink);
}

pp::Reply SevenHandler::on_caps(pp::op::Caps&, const Sink&) {
  return caps(state_);
}
pp::Reply SevenHandler::on_unlock(pp::op::Unlock& o, const Sink&) {
  return unlock(state_, o);
}
pp::Reply SevenHandler::on_list_dir(pp::op::ListDir& o, const Sink&) {
  return list_dir(state_, o);
}
pp::Reply SevenHandler::on_stat(pp::op::Stat& o, const Sink&) {
  return stat_path(state_, o);
}
pp::Reply SevenHandler::on_read(pp::op::Read& o, const Sink&) {
  return read_member(state_, o);
}
pp::Reply SevenHandler::on_read_range(pp::op::ReadRange& o, const Sink&) {
  return read_range(state_, o);
}
pp::Reply SevenHandler::on_open_stream(pp::op::OpenStream& o, const Sink&) {
  return open_stream(state_, o);
}
// Goes straight to the stream table: a producer made by open_stream carries its own copies of
// path, entry and password, so nothing has to be looked up in the index again.
pp::Reply SevenHandler::on_read_stream(pp::op::ReadStream& o, const Sink&) {
  return state_.streams.read(o.stream_id);
}
pp::Reply SevenHandler::on_close_stream(pp::op::CloseStream& o, const Sink&) {
  return state_.streams.close(o.stream_id);
}
pp::Reply SevenHandler::on_download(pp::op::Download& o, const Sink&) {
  return download_window(state_, o);
}
pp::Reply SevenHandler::on_stat_tree(pp::op::StatTree& o, const Sink&) {
  return stat_tree(state_, o);
}
pp::Reply SevenHandler::on_mkdir(pp::op::Mkdir& o, const Sink&) {
  return make_dir(state_, o);
}
pp::Reply SevenHandler::on_rename(pp::op::Rename& o, const Sink&) {
  return rename_path(state_, o);
}
pp::Reply SevenHandler::on_remove(pp::op::Remove& o, const Sink&) {
  return remove_path(state_, o);
}
pp::Reply SevenHandler::on_write(pp::op::Write& o, const Sink&) {
  return write_member(state_, o);
}
pp::Reply SevenHandler::on_upload(pp::op::Upload& o, const Sink&) {
  return upload_member(state_, o);
}
pp::Reply SevenHandler::on_add_local(pp::op::AddLocal& o, const Sink& sink) {
  return add_local(state_, o, sink);
}
// Takes no state, since packing writes a new archive and does not depend on the one that is open.
pp::Reply SevenHandler::on_pack(pp::op::Pack& o, const Sink& sink) {
  return pack_archive(o, sink);
}

pp::PluginProgram program() {
  return pp::archive_program("7z", "usage: sevenwell <socket> <archive>", {{"", MANIFEST}},
                             [](const std::string& archive) {
                               return std::make_unique<SevenHandler>(seven_open(archive));
                             });
}

}  // namespace sevenwell
