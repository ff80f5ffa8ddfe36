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

// Connection values: host, port, user, password (unused: the password comes on stdin). A
// port that is not an unsigned 16-bit decimal (an optional "+" allowed) gives 21.
Settings parse_arguments(const std::vector<std::string>& values, const std::string& password);

}  // namespace ftpbridge
