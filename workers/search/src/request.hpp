#pragma once

#include <cstdint>
#include <optional>
#include <plimbar/expected.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace plimbar::search {

enum class QueryMode { Literal, Regex, Hex };

// The content test of a request.
struct ContentQuery {
  std::string query;
  QueryMode mode = QueryMode::Literal;
  bool case_sensitive = false;
  bool whole_word = false;
  bool negative = false;
};

// The request the search host writes for one worker run.
struct SearchManifest {
  std::uint32_t v = 1;
  std::string root;
  std::string mask;
  std::string exclude;
  bool follow_symlinks = false;
  std::optional<ContentQuery> content;
  std::vector<std::string> skip_paths;
  std::optional<std::string> log_path;
};

// Reads a request from the bytes of the request file. The error text names the offending key
// or the expected type and ends with the line and column where reading stopped.
plimbar::expected<SearchManifest, std::string> parse_search_manifest(std::string_view bytes);

}  // namespace plimbar::search
