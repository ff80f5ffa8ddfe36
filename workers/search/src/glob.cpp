/*
 * Delegates name clean-up to the shared UTF-8 helper.
 */
#include "glob.hpp"

#include <plimbar/utf8.hpp>

namespace plimbar::search {

std::string lossy_name(std::string_view raw) {
  return plimbar::utf8_lossy(raw);
}

}  // namespace plimbar::search
