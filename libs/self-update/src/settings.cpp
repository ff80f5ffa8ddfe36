/*
 * Gathers what an update check needs from environment variables and build-time constants, and
 * turns it into a manifest address. The settings hold the public key as bytes, so its text goes
 * through the strict Base64 decoder on the way in. A bad address variable falls back to the
 * built-in address, while a bad key leaves the key empty. The error texts made here start with a
 * fixed phrase for each failure kind, which the tests match on.
 */
#include <plimbar/utf8.hpp>
#include <self_update/self_update.hpp>

#include <cstdlib>

namespace plimbar::selfupdate {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view WS = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(WS);
  if (first == std::string_view::npos) return {};
  // A first non-blank character exists here, so the search from the end finds one too and the
  // length is at least 1.
  return s.substr(first, s.find_last_not_of(WS) - first + 1);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

// Empty text decodes to an empty vector, not to nullopt; nullopt means malformed text.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    // Padding counts only at the end of the last group. In "QQ=A" the pad stays 0, so the '='
    // reaches base64_value and fails.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k >= 4 - pad) {
        // Padded places shift in zero bits, which keeps the first byte at bits 16 to 23 whatever
        // the padding.
        group <<= 6;
        continue;
      }
      const int v = base64_value(text[i + k]);
      if (v < 0) return std::nullopt;  // '=' inside the text lands here too
      group = group << 6 | static_cast<std::uint32_t>(v);
    }
    // The bits after the last byte must be zero, so each byte string has one encoding.
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
      return std::nullopt;
    }
    // "QQ==" gives 16 and 16, so group is 0x410000 and one byte 0x41 comes out. "QR==" gives
    // 0x411000, whose low 16 bits are not zero, and was refused above.
    out.push_back(static_cast<std::uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(group));
  }
  return out;
}

UpdateSettings update_settings() {
  UpdateSettings s;
  if (const char* url = std::getenv(URL_VARIABLE); url != nullptr && plimbar::is_valid_utf8(url)) {
    s.base_url = url;
  } else {
    s.base_url = SELF_UPDATE_BASE_URL;
  }
  s.channel = std::nullopt;
  s.current_version = SELF_UPDATE_VERSION;
  s.user_agent = "plimbar/" + s.current_version;
  // The key is decoded from its text each time; a key from the environment replaces the
  // built-in one, and one that is not strict Base64 leaves no key at all.
  std::string key_text = env_text(KEY_VARIABLE);
  // An unset variable and an empty one are the same here, since env_text returns an empty string
  // for both.
  if (key_text.empty()) key_text = SELF_UPDATE_PUBLIC_KEY;
  // Trimming comes first because a trailing newline would break the multiple-of-four length rule
  // of the decoder.
  if (auto key = decode_base64(trim(key_text))) s.public_key = std::move(*key);
  s.ca_file = env_text("SSL_CERT_FILE");
  s.ca_dir = env_text("SSL_CERT_DIR");
  return s;
}

std::string manifest_url(const UpdateSettings& settings) {
  std::string_view base = settings.base_url;
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  const std::string_view channel = settings.channel ? *settings.channel : std::string_view();
  std::string name =
      channel.empty() || channel == "stable"
          ? std::string("manifest-") + std::string(PLATFORM) + ".json"
          : "manifest-" + std::string(channel) + "-" + std::string(PLATFORM) + ".json";
  return std::string(base) + "/" + name;
}

std::string UpdateError::text() const {
  switch (kind) {
    case Kind::Network:
      return "network error: " + detail;
    case Kind::ManifestParse:
      return "manifest parse error: " + detail;
    case Kind::InvalidVersion:
      return "invalid version string: " + detail;
    case Kind::Io:
      return "io error: " + detail;
    case Kind::IntegrityMismatch:
      return "integrity check failed: SHA-256 mismatch";
    case Kind::SignatureInvalid:
      return "signature verification failed";
    case Kind::SignatureMalformed:
      return "malformed signature encoding";
    case Kind::NotPackaged:
      return "app is not packaged for self-update: " + detail;
    case Kind::ApplyFailed:
      return "apply failed: " + detail;
  }
  // Reached only when kind holds a value outside the cases above.
  return detail;
}

}  // namespace plimbar::selfupdate
