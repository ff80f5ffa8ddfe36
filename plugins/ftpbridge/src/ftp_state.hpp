#pragma once
// What ftpbridge keeps between requests besides the connection: the connection values.
#include <cstdint>
#include <string>
#include <vector>

namespace ftpbridge {

struct Settings {
  std::string host;
  std::uint16_t port = 21;
  std::string user = "anonymous";
  std::string password;
};

// Unsigned 16-bit decimal with an optional "+"; anything else gives 21.
std::uint16_t parse_port(const std::string& text);
// Connection values: host, port, user, password (unused: the password comes on stdin).
Settings parse_arguments(const std::vector<std::string>& values, const std::string& password);

}  // namespace ftpbridge
