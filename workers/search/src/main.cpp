/*
 * Runs the worker and ends the process with status 101 when an exception escapes, reporting it
 * first unless panic has done so.
 */
#include "process.hpp"

#include <cstdlib>
#include <exception>

#include "panic_log.hpp"

int main(int argc, char** argv) {
  try {
    return plimbar::search::worker_main(argc, argv);
  } catch (const plimbar::search::PanicError&) {
    // The hook has reported it already.
  } catch (const std::exception& e) {
    plimbar::search::report_panic(e.what(), "<unknown>");
  } catch (...) {
    plimbar::search::report_panic("<non-string panic payload>", "<unknown>");
  }
  std::_Exit(101);
}
