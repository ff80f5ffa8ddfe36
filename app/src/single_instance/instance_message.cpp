// The line protocol between two launches: "HELLO <pid>", "FOCUS <pid>" and "OK", one short
// line each.
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "single_instance/instance_detail.hpp"
#include "single_instance/single_instance.hpp"

namespace plimbar::single_instance {

using namespace detail;

namespace {

std::string quoted_line(std::string_view line) {
  std::string out = "\"";
  for (unsigned char c : line) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Splits valid UTF-8 at Unicode white space; none when the bytes are not UTF-8.
std::optional<std::vector<std::string>> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    // The lead byte alone fixes the length. 0xC0 and 0xC1 could only start overlong forms, and
    // 0xF5 and up would pass U+10FFFF, so both give 0 like a stray continuation byte.
    size_t len = b0 < 0x80                    ? 1
                 : (b0 >= 0xC2 && b0 <= 0xDF) ? 2
                 : (b0 >= 0xE0 && b0 <= 0xEF) ? 3
                 : (b0 >= 0xF0 && b0 <= 0xF4) ? 4
                                              : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. For C2 A0:
    // 0xC2 & 0x1F = 2, then (2 << 6) | 0x20 = 0xA0, the no-break space, which splits words.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects what the lead byte can't reveal: overlong three- and four-byte forms, surrogates,
    // and values above U+10FFFF.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return std::nullopt;
    }
    if (is_white(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it must be cleared before the next word
      // is gathered.
      word.clear();
    } else {
      word.append(s.substr(i, len));
    }
    i += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Takes decimal digits with at most one leading '+'; a bare "+" or an empty string fails. Leading
// zeros and 0 itself are accepted.
std::optional<std::uint32_t> parse_pid(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so v is at most 0xFFFFFFFF before the next multiplication and the
    // 64-bit sum can't wrap. "4294967295" passes, "4294967296" doesn't.
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// The closing newline is what lets read_message stop before the peer closes. The pid of an Ok
// message is not sent.
std::string format_instance_message(const InstanceMessage& m) {
  switch (m.kind) {
    case InstanceMessage::Kind::Hello:
      return fmt::format("HELLO {}\n", m.pid);
    case InstanceMessage::Kind::Focus:
      return fmt::format("FOCUS {}\n", m.pid);
    case InstanceMessage::Kind::Ok:
      break;
  }
  return "OK\n";
}

std::string instance_message_debug(const InstanceMessage& m) {
  switch (m.kind) {
    case InstanceMessage::Kind::Hello:
      return fmt::format("Hello {{ pid: {} }}", m.pid);
    case InstanceMessage::Kind::Focus:
      return fmt::format("Focus {{ pid: {} }}", m.pid);
    case InstanceMessage::Kind::Ok:
      break;
  }
  return "Ok";
}

plimbar::expected<InstanceMessage, std::string> InstanceLineReader::read_message() {
  // One line, up to and including "\n", or what is left at the end of the stream. A peer
  // that sends more than a short line without a break is not one of ours.
  size_t nl;
  // nl is assigned before the size test, so after the loop it describes the buffer as it stands.
  // Bytes left from an earlier call may already hold a whole line, and then nothing is received.
  while ((nl = buffer_.find('\n')) == std::string::npos && buffer_.size() < kMaxInstanceLineBytes) {
    char buf[kMaxInstanceLineBytes];
    // Asks only for the room that is left, so the buffer can't outgrow the limit. The loop
    // condition keeps that room above zero, so a result of 0 means end of stream.
    ssize_t n = ::recv(fd_, buf, kMaxInstanceLineBytes - buffer_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return plimbar::unexpected(std::string("timed out waiting for the other instance"));
      }
      return plimbar::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    buffer_.append(buf, static_cast<size_t>(n));
  }
  if (buffer_.empty()) return plimbar::unexpected(std::string("peer closed"));
  size_t take = nl == std::string::npos ? buffer_.size() : nl + 1;
  std::string line = buffer_.substr(0, take);
  // Bytes behind the newline stay for the next call, so two messages that arrive together are read
  // one by one.
  buffer_.erase(0, take);
  auto words = split_words(line);
  if (!words) return plimbar::unexpected(std::string("stream did not contain valid UTF-8"));
  const auto& w = *words;
  // A full buffer without a newline may be a cut-off line and is refused. A shorter one ended by
  // the close of the stream counts: "OK" without a newline is accepted.
  if (nl != std::string::npos || line.size() < kMaxInstanceLineBytes) {
    if (w.size() == 2 && (w[0] == "HELLO" || w[0] == "FOCUS")) {
      if (auto pid = parse_pid(w[1])) {
        return InstanceMessage{
            w[0] == "HELLO" ? InstanceMessage::Kind::Hello : InstanceMessage::Kind::Focus, *pid};
      }
    } else if (w.size() == 1 && w[0] == "OK") {
      return InstanceMessage{InstanceMessage::Kind::Ok, 0};
    }
  }
  return plimbar::unexpected("bad message " + quoted_line(line));
}

}  // namespace plimbar::single_instance
