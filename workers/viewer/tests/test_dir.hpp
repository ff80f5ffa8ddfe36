#pragma once
// A temporary folder removed with everything in it at the end of the test: the test kit's.
#include <testkit/testkit.hpp>

namespace plimbar::viewer {

using TestDir = testkit::TempDir;

}  // namespace plimbar::viewer
