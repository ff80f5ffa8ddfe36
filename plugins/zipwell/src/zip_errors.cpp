// Errors of the archive code: libzip's failures sorted for the replies, the replies of a
// failed member read, and the system's text of an errno value.
#include "zip_archive.hpp"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include <plimbar/os_error.hpp>

namespace zipwell {

using plugin_protocol::ErrorCode;

namespace {

Error make_error(ErrorCode code, std::string message) {
  return Error{code, std::move(message)};
}

}  // namespace

// Gives the long wording of a failure. Four kinds wrap `detail` in a prefix, NotFound and
// WrongPassword use fixed text and drop it, and Other leaves the switch so that `detail` is
// returned bare.
std::string ZipFailure::description() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("i/o error: {}", detail);
    case Kind::Invalid:
      return fmt::format("invalid Zip archive: {}", detail);
    case Kind::Unsupported:
      return fmt::format("unsupported Zip archive: {}", detail);
    case Kind::NotFound:
      return "specified file not found in archive";
    case Kind::WrongPassword:
      return "provided password is incorrect";
    case Kind::Method:
      return fmt::format("compression method not supported: {}", detail);
    case Kind::Other:
      break;
  }
  return detail;
}

// Sorts a libzip error by its code into a kind. It works on a local copy because
// zip_error_strerror stores the text it builds inside the error it is given, and the caller's
// error is const.
ZipFailure failure_from(const zip_error_t* error) {
  zip_error_t copy;
  zip_error_init(&copy);
  zip_error_set(&copy, zip_error_code_zip(error), zip_error_code_system(error));
  ZipFailure failure;
  int code = zip_error_code_zip(&copy);
  // This has to be copied into a string here, since the text belongs to `copy` and is released by
  // zip_error_fini.
  failure.detail = zip_error_strerror(&copy);
  switch (code) {
    case ZIP_ER_NOENT:
      failure.kind = ZipFailure::Kind::NotFound;
      break;
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_NOPASSWD:
      failure.kind = ZipFailure::Kind::WrongPassword;
      break;
    case ZIP_ER_COMPNOTSUPP:
      failure.kind = ZipFailure::Kind::Method;
      break;
    case ZIP_ER_ENCRNOTSUPP:
    case ZIP_ER_OPNOTSUPP:
      failure.kind = ZipFailure::Kind::Unsupported;
      break;
    case ZIP_ER_NOZIP:
    case ZIP_ER_INCONS:
    case ZIP_ER_EOF:
    case ZIP_ER_CRC:
      failure.kind = ZipFailure::Kind::Invalid;
      break;
    default:
      // Only codes not listed above get here. The system code is an errno value just for
      // ZIP_ET_SYS errors; a zlib error keeps a zlib status there, which must not be looked up as
      // errno. A failed read with errno 5 thus becomes Io with the system's text.
      if (zip_error_system_type(&copy) == ZIP_ET_SYS && zip_error_code_system(&copy) != 0) {
        failure.kind = ZipFailure::Kind::Io;
        failure.detail = plimbar::os_error_with_code(zip_error_code_system(&copy));
      }
      break;
  }
  zip_error_fini(&copy);
  return failure;
}

// Uses shorter wording than description() for the first four kinds; the rest borrow description()
// and go out under ErrorCode::Other.
Error zip_error_to_reply(const ZipFailure& failure) {
  switch (failure.kind) {
    case ZipFailure::Kind::Io:
      return make_error(ErrorCode::Other, failure.detail);
    case ZipFailure::Kind::Invalid:
      return make_error(ErrorCode::Other, fmt::format("invalid zip: {}", failure.detail));
    case ZipFailure::Kind::Unsupported:
      return make_error(ErrorCode::Unsupported, fmt::format("unsupported: {}", failure.detail));
    case ZipFailure::Kind::NotFound:
      return make_error(ErrorCode::NotFound, "entry not found in zip");
    default:
      return make_error(ErrorCode::Other, failure.description());
  }
}

// `cap` matters only for TooLarge, where `text` holds nothing but a byte count: "4096" with a cap
// of 1000 gives "4096 bytes exceeds cap 1000".
Error read_failure_reply(const ReadFailure& failure, std::uint64_t cap) {
  switch (failure.kind) {
    case ReadFailure::Kind::WrongPassword:
      return make_error(ErrorCode::WrongPassword, "wrong password");
    case ReadFailure::Kind::TooLarge:
      return make_error(ErrorCode::TooLarge,
                        fmt::format("{} bytes exceeds cap {}", failure.text, cap));
    case ReadFailure::Kind::Zip:
      return zip_error_to_reply(failure.zip);
    case ReadFailure::Kind::Damaged:
      // Damage in an encrypted member may come from a bad password, so the flag turns it into the
      // password error code.
      return make_error(failure.maybe_password ? ErrorCode::WrongPassword : ErrorCode::Other,
                        failure.text);
    case ReadFailure::Kind::Io:
      break;
  }
  return make_error(ErrorCode::Other, failure.text);
}

}  // namespace zipwell
