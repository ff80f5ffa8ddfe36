#pragma once
// One HTTPS GET with libcurl: https only (redirects too), at most 10 redirects, time-outs for
// connecting, for a stall while waiting for the answer or the body, and optionally for the whole
// request. The body streams to a sink chunk by chunk.

#include <self_update/self_update.hpp>

namespace plimbar::selfupdate::detail {

// What a sink callback answers: keep going (nullopt), or stop the transfer, with a failure or
// (error absent) as a success.
struct Stop {
  std::optional<UpdateError> error;
};
using Step = std::optional<Stop>;

struct Response {
  long status = 0;
  std::optional<std::uint64_t> length;  // Content-Length when stated
  std::string content_type;
};

struct Sink {
  // Once, before the first chunk of the final response (or at its end when it has no body).
  std::function<Step(const Response&)> on_response;
  std::function<Step(std::string_view chunk)> on_data;
};

struct RequestLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds stall;
  std::optional<std::chrono::milliseconds> total;
  std::uint64_t max_body;  // a stated length above it fails before the body
};

// Success when the transfer ended (or a sink stopped it without an error).
std::expected<void, UpdateError> https_get(const UpdateSettings& settings, const std::string& url,
                                           const RequestLimits& limits, Sink& sink,
                                           const std::atomic<bool>* cancel);

// "HTTP status 500 for <url>".
UpdateError status_error(long status, const std::string& url);

}  // namespace plimbar::selfupdate::detail
