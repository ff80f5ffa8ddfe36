// Built into the test-only worker: files named for a fault make their content test fail in
// that way (panic-text…, panic-other…: a panic; abort…, segv…: a crash; slow…: a 30 s stall), so
// tests can watch a real worker survive (or not) a defect in one file.
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "content.hpp"
#include "panic_log.hpp"
#include "walk.hpp"

namespace {

// A real invalid access, not a raised signal; exempt from the undefined-behaviour checks, which
// would end the process its own way before the access is made.
__attribute__((no_sanitize_undefined)) void store_to_nowhere() {
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

void inject(std::string_view path) {
  const std::string_view name = plimbar::search::path_file_name(path);
  if (name.starts_with("panic-text"))
    plimbar::search::panic("injected fault in " + std::string(name));
  if (name.starts_with("panic-other")) throw 42;
  if (name.starts_with("abort")) std::abort();
  if (name.starts_with("segv")) store_to_nowhere();
  if (name.starts_with("slow")) ::sleep(30);
}

const bool installed = [] {
  plimbar::search::set_content_test_hook(&inject);
  return true;
}();

}  // namespace
