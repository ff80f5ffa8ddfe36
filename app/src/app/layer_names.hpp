#pragma once
// The names of the runtime layer that the app layer's code writes without `runtime::`: the task
// type its update step returns, the failure wrapper of its blocking jobs and the log functions.
// The app layer's own code stays in `plimbar::app`; the layers above qualify these names with
// `runtime::` themselves.
#include "runtime/executor.hpp"
#include "runtime/logging.hpp"
#include "runtime/task.hpp"

namespace plimbar::app {

using runtime::answering;
using runtime::Emitter;
using runtime::log_debug;
using runtime::log_error;
using runtime::log_info;
using runtime::log_warn;
using runtime::Task;

}  // namespace plimbar::app
