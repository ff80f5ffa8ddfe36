#pragma once
// The test kit's temporary folder and scoped environment under the names the app tests use.
#include "testkit/testkit.hpp"

namespace plimbar::testing {

using testkit::ScopedEnv;
using testkit::TempDir;

}  // namespace plimbar::testing
