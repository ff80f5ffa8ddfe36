// One block's coder graph turned into a chain of pull streams, and the walk over its files.
#include <algorithm>

#include "streams.hpp"

namespace sevenz {

using detail::StreamPtr;

namespace {

// Turns one block's coder graph into a chain of pull streams and walks the files inside the
// decoded result. open_folder builds the chain from the block's main output back to the packed
// streams, then FolderReaderImpl hands out its bytes file by file: next_file() selects a file and
// read() delivers it. The files of a block lie one after another in a single decoded stream, so
// leaving a file early means decoding its rest. decode_folder_whole uses the same chain to get a
// block as one buffer.
struct GraphBuilder {
  std::shared_ptr<Source> source;
  const Archive& archive;
  const Folder& folder;
  const std::string& password;
  int depth = 0;

  // The coder that owns coder output `out` (each coder has exactly one output).
  Result<StreamPtr> build_out(std::uint32_t out) {
    // depth counts calls for the whole graph and is not lowered on return, so recursion ends after
    // MAX_CODERS * 2 calls even if bind pairs form a loop.
    if (++depth > static_cast<int>(MAX_CODERS) * 2)
      return plimbar::unexpected(corrupt("coder graph has a cycle"));
    if (out >= folder.coders.size() || out >= folder.unpack_sizes.size())
      return plimbar::unexpected(corrupt("bad coder graph"));
    const Coder& coder = folder.coders[out];
    std::uint32_t first_in = 0;
    // Inputs are numbered through the coders in order: with input counts 4, 1 and 1, coder 2
    // starts at input 5.
    for (std::uint32_t i = 0; i < out; ++i)
      first_in += folder.coders[i].num_in;
    std::vector<StreamPtr> inputs;
    for (std::uint32_t k = 0; k < coder.num_in; ++k) {
      std::uint32_t in = first_in + k;
      // A bound input is fed by another coder's output, built by recursion; an unbound one must
      // appear in packed_streams and reads from the archive.
      auto bp = std::find_if(folder.bind_pairs.begin(), folder.bind_pairs.end(),
                             [&](const BindPair& b) { return b.in_index == in; });
      if (bp != folder.bind_pairs.end()) {
        auto s = build_out(bp->out_index);
        if (!s) return s;
        inputs.push_back(std::move(*s));
        continue;
      }
      auto ps = std::find(folder.packed_streams.begin(), folder.packed_streams.end(), in);
      if (ps == folder.packed_streams.end()) return plimbar::unexpected(corrupt("bad coder graph"));
      // The position within packed_streams, not the input number, selects the pack stream: if
      // input 6 is second in the list and first_pack_stream is 5, idx is 6.
      std::uint64_t idx =
          folder.first_pack_stream + static_cast<std::uint64_t>(ps - folder.packed_streams.begin());
      if (idx >= archive.pack_offsets.size())
        return plimbar::unexpected(corrupt("bad coder graph"));
      inputs.push_back(
          detail::make_pack_stream(source, archive.pack_offsets[idx], archive.pack_sizes[idx]));
    }
    return detail::make_coder_stream(coder, std::move(inputs), folder.unpack_sizes[out], password);
  }
};

Result<StreamPtr> open_main_stream(std::shared_ptr<Source> source, const Archive& archive,
                                   std::uint32_t index, const std::string& password) {
  if (index >= archive.folders.size()) return plimbar::unexpected(corrupt("no such block"));
  const Folder& f = archive.folders[index];
  // Coders are numbered by their single output, so the coder list must match the outputs.
  std::size_t outs = 0;
  for (const auto& c : f.coders)
    outs += c.num_out;
  if (outs != f.coders.size() || f.unpack_sizes.size() != outs)
    return plimbar::unexpected(Error{Error::Kind::Unsupported, "unsupported coder layout", 0});
  GraphBuilder b{std::move(source), archive, f, password};
  return b.build_out(f.main_out);
}

Error password_error(const Folder& f, Error e) {
  // A wrong key yields garbage that decoders report as data or corruption errors, so only those
  // kinds get the password hint; I/O and unsupported-method errors pass through unchanged.
  if (f.encrypted() && (e.kind == Error::Kind::Data || e.kind == Error::Kind::Corrupt))
    return Error{Error::Kind::WrongPassword, e.message + " (wrong password?)", 0};
  return e;
}

class FolderReaderImpl final : public FolderReader {
 public:
  FolderReaderImpl(std::shared_ptr<const Archive> archive, std::uint32_t folder, StreamPtr main)
      : archive_(std::move(archive)), folder_(folder), main_(std::move(main)) {}

  Result<std::optional<std::uint32_t>> next_file() override {
    // The rest of the current file is read and checked first, since the next one starts where it
    // ends in the decoded stream. An error found there comes out of this call.
    if (current_) {
      if (auto r = skip_rest(); !r) return plimbar::unexpected(r.error());
    }
    const auto& files = archive_->folder_files[folder_];
    if (next_ >= files.size()) {
      current_.reset();
      return std::optional<std::uint32_t>{};
    }
    current_ = files[next_++];
    left_ = archive_->files[*current_].size;
    crc_ = 0;
    checked_ = false;
    return current_;
  }

  // The read that hands out a file's last bytes checks its CRC, so a damaged file fails
  // whether or not its reader asks for more.
  Result<std::size_t> read(std::uint8_t* buf, std::size_t len) override {
    if (!current_) return std::size_t{0};
    if (left_ == 0) {
      if (auto checked = check_crc(); !checked) return plimbar::unexpected(checked.error());
      return std::size_t{0};
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, left_));
    auto got = main_->read(buf, n);
    if (!got) return plimbar::unexpected(password_error(archive_->folders[folder_], got.error()));
    if (*got == 0)
      return plimbar::unexpected(
          password_error(archive_->folders[folder_], detail::data_error("unexpected end of data")));
    crc_ = crc32(std::span<const std::uint8_t>(buf, *got), crc_);
    left_ -= *got;
    if (left_ == 0) {
      if (auto checked = check_crc(); !checked) return plimbar::unexpected(checked.error());
    }
    return *got;
  }

 private:
  // Once per file, when all of its bytes were read.
  Result<void> check_crc() {
    if (checked_) return {};
    // Set before the comparison, so a mismatch is reported once and a later next_file() can go on
    // to the following file.
    checked_ = true;
    const auto& file = archive_->files[*current_];
    const Folder& f = archive_->folders[folder_];
    std::optional<std::uint32_t> want = file.crc;
    // The block's CRC covers its whole output, so it can stand in for a missing file CRC only when
    // the block holds a single file.
    if (!want && archive_->folder_files[folder_].size() == 1) want = f.crc;
    if (want && *want != crc_)
      return plimbar::unexpected(
          password_error(f, detail::data_error("CRC mismatch in " + file.name)));
    return {};
  }

  std::shared_ptr<const Archive> archive_;
  std::uint32_t folder_;
  StreamPtr main_;
  std::size_t next_ = 0;
  std::optional<std::uint32_t> current_;
  std::uint64_t left_ = 0;
  std::uint32_t crc_ = 0;
  bool checked_ = false;
};

}  // namespace

// Reads into a scratch buffer until read() returns 0, which also runs the CRC check on the skipped
// file.
Result<void> FolderReader::skip_rest() {
  std::vector<std::uint8_t> buf(1 << 16);
  for (;;) {
    auto n = read(buf.data(), buf.size());
    if (!n) return plimbar::unexpected(n.error());
    if (*n == 0) return {};
  }
}

Result<std::unique_ptr<FolderReader>> open_folder(std::shared_ptr<Source> source,
                                                  std::shared_ptr<const Archive> archive,
                                                  std::uint32_t folder,
                                                  const std::string& password) {
  // Built before archive is moved into the reader, because the build reads the archive's tables.
  auto main = open_main_stream(std::move(source), *archive, folder, password);
  if (!main) return plimbar::unexpected(main.error());
  return std::unique_ptr<FolderReader>(
      std::make_unique<FolderReaderImpl>(std::move(archive), folder, std::move(*main)));
}

Result<std::vector<std::uint8_t>> decode_folder_whole(Source& source, const Archive& archive,
                                                      std::uint32_t folder,
                                                      const std::string& password,
                                                      std::uint64_t limit) {
  // A non-owning handle: the source outlives this call.
  std::shared_ptr<Source> handle(std::shared_ptr<Source>(), &source);
  // This call also checks the folder index, so it must come before archive.folders[folder] is used
  // below.
  auto main = open_main_stream(handle, archive, folder, password);
  if (!main) return plimbar::unexpected(main.error());
  std::uint64_t size = archive.folders[folder].unpack_size();
  if (size > limit) return plimbar::unexpected(corrupt("decoded header too large"));
  std::vector<std::uint8_t> out;
  // Grown as data arrives, never reserved from the declared size.
  std::size_t chunk = 1 << 16;
  while (out.size() < size) {
    std::size_t at = out.size();
    // A size of 100000 is asked for as 65536 and then 34464 bytes. After a short read the buffer
    // is cut to what arrived, so the next turn continues from there.
    out.resize(at + static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - at)));
    auto n = (*main)->read(out.data() + at, out.size() - at);
    if (!n) return plimbar::unexpected(n.error());
    if (*n == 0) return plimbar::unexpected(detail::data_error("unexpected end of data"));
    out.resize(at + *n);
  }
  return out;
}

}  // namespace sevenz
