#include "glob.hpp"

#include "text_scan/utf8.hpp"

namespace plimbar::search {

std::string lossy_name(std::string_view raw) {
  return text_scan::utf8_lossy(raw);
}

}  // namespace plimbar::search
