// The viewer's search: the find engine of text-scan run off the GUI thread.
#include "runtime/executor.hpp"
#include "text_scan/text_scan.hpp"
#include "viewer_app.hpp"

namespace plimbar::viewer {

ViewerTask search_task(std::string query, SharedBytes bytes, std::uint64_t generation,
                       bool case_sensitive, bool unicode, bool hex) {
  const auto empty = [generation] {
    return msg::SearchFinished{std::make_shared<const std::vector<text_scan::TextMatch>>(),
                               std::make_shared<const std::vector<text_scan::HexMatch>>(),
                               generation};
  };
  if (query.empty()) return ViewerTask::delayed(std::chrono::milliseconds(0), empty());
  return ViewerTask::blocking(
      [=, query = std::move(query), bytes = std::move(bytes)]() -> ViewerMessage {
        msg::SearchFinished out = empty();
        try {
          if (hex) {
            if (auto pattern = text_scan::parse_hex_query(query))
              out.hex = std::make_shared<const std::vector<text_scan::HexMatch>>(
                  text_scan::find_bytes(*bytes, *pattern));
          } else {
            out.text = std::make_shared<const std::vector<text_scan::TextMatch>>(
                text_scan::find_matches(*bytes, query, case_sensitive, unicode));
          }
        } catch (...) {
          // Empty lists for its generation, and why: a failure must not read as "no matches".
          msg::SearchFinished failed = empty();
          failed.error = runtime::current_exception_text();
          return failed;
        }
        return out;
      });
}

}  // namespace plimbar::viewer
