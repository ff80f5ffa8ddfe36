#include "streams.hpp"

namespace sevenz::detail {

Result<StreamPtr> make_ppmd_stream(const Coder&, StreamPtr, std::uint64_t) {
  return plimbar::unexpected(
      Error{Error::Kind::Unsupported, "unsupported compression method PPMd", 0});
}

}  // namespace sevenz::detail
