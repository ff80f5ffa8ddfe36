// The update check: fetch the manifest for this platform and channel, read it strictly and
// compare its version with the running one.
#include <fmt/format.h>
#include <iconv.h>

#include <plimbar/utf8.hpp>
#include <self_update/self_update.hpp>
#include <strict_json/strict_json.hpp>

#include "http.hpp"

namespace plimbar::selfupdate {

namespace {

namespace sj = plimbar::strict_json;

// Returns a view into s, so the caller must keep the text alive. Input made only of whitespace
// gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view WS = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(WS);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(WS) - first + 1);
}

// Changes only A to Z, so the result does not depend on the locale and every other byte passes
// through as it is.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The charset parameter of a Content-Type value, lower-cased; empty when none is named.
std::string charset_of(std::string_view content_type) {
  // The search begins at the first semicolon, which skips the media type itself, and stepping past
  // each semicolon before the next find keeps the loop moving. For `text/html; charset="UTF-8"`
  // the parameter is `charset="UTF-8"` and the result is `utf-8`. The first charset parameter
  // wins.
  std::size_t at = 0;
  while ((at = content_type.find(';', at)) != std::string_view::npos) {
    ++at;
    std::string_view param = content_type.substr(at);
    param = trim(param.substr(0, param.find(';')));
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || lower(trim(param.substr(0, eq))) != "charset") continue;
    std::string_view value = trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    return lower(value);
  }
  return {};
}

// The body as UTF-8 text, decoded from the named charset; bytes that do not decode become
// U+FFFD, and an unknown charset is read as UTF-8.
std::string decode_body(std::string_view body, const std::string& charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8") {
    return plimbar::utf8_lossy(body);
  }
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return plimbar::utf8_lossy(body);
  std::string out;
  char buffer[4096];
  char* in = const_cast<char*>(body.data());
  std::size_t in_left = body.size();
  // iconv moves in and in_left past whatever it converted. E2BIG only means that the 4096-byte
  // buffer is full, so the loop appends it and carries on with the rest of the input.
  while (in_left > 0) {
    char* o = buffer;
    std::size_t o_left = sizeof buffer;
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    // The text before the bad byte has already been appended. Each skipped byte adds one
    // replacement character, and the skip is what guarantees that the loop ends. Read as us-ascii,
    // the bytes `a`, 0xFF, `b` become `a`, U+FFFD, `b`.
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return out;
}

}  // namespace

// Checks run from syntax to shape to field types and end with missing fields, and the first
// failure is returned with its position in text. A manifest with a mistyped size and no url
// therefore reports the size.
std::expected<CachedUpdate, std::string> parse_manifest(std::string_view text) {
  auto root = sj::parse(text);
  if (!root) return std::unexpected(sj::with_position(text, root.error()));
  if (root->kind != sj::Value::Kind::Object) {
    return std::unexpected(
        sj::with_position(text, sj::type_error(*root, "struct Manifest").error()));
  }
  // This runs before the slots are filled, so no field can have two competing values.
  if (auto r = sj::refuse_repeated_keys(*root); !r) {
    return std::unexpected(sj::with_position(text, r.error()));
  }
  static constexpr std::string_view KEYS[] = {"version", "platform",  "notes", "url",
                                              "sha256",  "signature", "size"};
  auto slots = sj::collect(*root, KEYS, "Manifest", false);
  if (!slots) return std::unexpected(sj::with_position(text, slots.error()));
  const auto& f = *slots;
  CachedUpdate u;
  std::string platform;
  // The order must match the first six entries of KEYS, because the loop below uses one index for
  // both arrays. Entry 6, size, is a number and is read separately.
  std::string* const strings[] = {&u.version, &platform, &u.notes, &u.url, &u.sha256, &u.signature};
  for (std::size_t k = 0; k < 6; ++k) {
    if (f[k] == nullptr) continue;
    if (auto r = sj::read_string(*f[k], *strings[k]); !r) {
      return std::unexpected(sj::with_position(text, r.error()));
    }
  }
  if (f[6] != nullptr) {
    if (auto r = sj::read_u64(*f[6], u.size); !r) {
      return std::unexpected(sj::with_position(text, r.error()));
    }
  }
  // These are version, url, sha256 and signature. The other three may be absent; the download
  // treats a size of 0 as not stated.
  for (const std::size_t k : {0, 3, 4, 5}) {
    if (f[k] == nullptr) {
      return std::unexpected(sj::with_position(
          text, sj::Located{fmt::format("missing field `{}`", KEYS[k]), root->end}));
    }
  }
  return u;
}

std::expected<CheckOutcome, UpdateError> check_for_update(const UpdateSettings& settings) {
  const std::string url = manifest_url(settings);
  const detail::RequestLimits limits{settings.connect_timeout, settings.stall_timeout,
                                     settings.manifest_timeout, settings.manifest_max_bytes};
  bool not_found = false;
  std::string body;
  std::string charset;
  detail::Sink sink;
  sink.on_response = [&](const detail::Response& r) -> detail::Step {
    // No manifest for this platform and channel: the answer is "no update".
    if (r.status == 404) {
      not_found = true;
      // A Stop without an error makes https_get return success, so not_found is what tells this
      // case apart from a manifest with an empty body.
      return detail::Stop{};
    }
    if (r.status < 200 || r.status > 299) return detail::Stop{detail::status_error(r.status, url)};
    charset = charset_of(r.content_type);
    return std::nullopt;
  };
  sink.on_data = [&](std::string_view chunk) -> detail::Step {
    // https_get refuses a stated length above the limit, but an answer may state none, so the
    // bytes are counted here too. A body of exactly the limit is accepted.
    if (body.size() + chunk.size() > settings.manifest_max_bytes) {
      return detail::Stop{UpdateError{
          UpdateError::Kind::Network,
          fmt::format("the manifest is longer than {} bytes", settings.manifest_max_bytes)}};
    }
    body.append(chunk);
    return std::nullopt;
  };
  if (auto r = detail::https_get(settings, url, limits, sink, nullptr); !r) {
    return std::unexpected(r.error());
  }
  if (not_found) return NoUpdate{};
  // Decoding waits for the whole body because a chunk may end in the middle of a multi-byte
  // character.
  const std::string text = decode_body(body, charset);
  auto manifest = parse_manifest(text);
  if (!manifest)
    return std::unexpected(UpdateError{UpdateError::Kind::ManifestParse, manifest.error()});
  auto current = parse_version(trim(settings.current_version));
  if (!current) {
    return std::unexpected(
        UpdateError{UpdateError::Kind::InvalidVersion,
                    fmt::format("current '{}': {}", settings.current_version, current.error())});
  }
  auto remote = parse_version(trim(manifest->version));
  if (!remote) {
    return std::unexpected(
        UpdateError{UpdateError::Kind::InvalidVersion,
                    fmt::format("remote '{}': {}", manifest->version, remote.error())});
  }
  // Only a strictly newer version counts, so an equal or older manifest version gives NoUpdate.
  if (compare_versions(*remote, *current) > 0) return std::move(*manifest);
  return NoUpdate{};
}

}  // namespace plimbar::selfupdate
