#pragma once

namespace plimbar::search {

// The whole worker process; returns the exit status.
int worker_main(int argc, char** argv);

}  // namespace plimbar::search
