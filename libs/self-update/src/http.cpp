/*
 * Runs one blocking HTTPS GET and hands the answer to a caller's sink. https_get configures a curl
 * handle and points its callbacks at a Transfer on its own stack, which carries the sink, the
 * limits, the cancel flag and the outcome. The first body bytes trigger the response callback,
 * then each chunk goes to the data callback, while a progress callback watches for cancellation
 * and stalls. A callback that wants to end the transfer must record a Stop before it returns its
 * abort value, because https_get looks at that record before curl's own result.
 */
#include "http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace plimbar::selfupdate::detail {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers are borrowed from https_get and its caller and stay valid for the length of the
// transfer.
struct Transfer {
  CURL* curl = nullptr;
  Sink* sink = nullptr;
  const RequestLimits* limits = nullptr;
  const std::atomic<bool>* cancel = nullptr;
  // Starts when the Transfer is built, so the time spent connecting also counts towards the stall
  // limit until the first header arrives.
  Clock::time_point last_activity = Clock::now();
  bool responded = false;
  std::optional<Stop> stop;  // why a callback ended the transfer

  // Must run at most once and before the handle is cleaned up, since it reads the status, length
  // and type from it. The callers test responded first.
  Step respond() {
    responded = true;
    Response r;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
      r.length = static_cast<std::uint64_t>(length);
    }
    const char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) {
      r.content_type = type;
    }
    // Limited to 2xx answers so that a long error page still reaches the sink, which can then
    // report the status instead of the size.
    if (r.status >= 200 && r.status < 300 && r.length && *r.length > limits->max_body) {
      return Stop{UpdateError{UpdateError::Kind::Network,
                              fmt::format("the answer is {} bytes long, more than the limit of {}",
                                          *r.length, limits->max_body)}};
    }
    return sink->on_response(r);
  }
};

// Headers are not parsed here; they only prove that the server is alive. Returning anything but
// the full byte count would make curl abort.
std::size_t on_header(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return size * count;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_activity = Clock::now();
  const std::size_t n = size * count;
  if (!t->responded) {
    // The sink must accept the response before it sees a chunk, because its data callback may rely
    // on what the response callback set up.
    if (Step s = t->respond()) {
      t->stop = std::move(s);
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->cancel != nullptr && t->cancel->load()) {
    t->stop = Stop{UpdateError{UpdateError::Kind::Network, "the download was cancelled"}};
    return CURL_WRITEFUNC_ERROR;
  }
  if (Step s = t->sink->on_data(std::string_view(data, n))) {
    t->stop = std::move(s);
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Curl also calls this while nothing arrives, when on_write cannot run, so a silent server can
// still be cancelled or timed out. A nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel != nullptr && t->cancel->load()) {
    t->stop = Stop{UpdateError{UpdateError::Kind::Network, "the download was cancelled"}};
    return 1;
  }
  if (Clock::now() - t->last_activity > t->limits->stall) {
    t->stop = Stop{UpdateError{UpdateError::Kind::Network, fmt::format("no data received for {} ms",
                                                                       t->limits->stall.count())}};
    return 1;
  }
  return 0;
}

}  // namespace

UpdateError status_error(long status, const std::string& url) {
  return UpdateError{UpdateError::Kind::Network, fmt::format("HTTP status {} for {}", status, url)};
}

std::expected<void, UpdateError> https_get(const UpdateSettings& settings, const std::string& url,
                                           const RequestLimits& limits, Sink& sink,
                                           const std::atomic<bool>* cancel) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    return std::unexpected(UpdateError{UpdateError::Kind::Network, "cannot create a client"});
  }
  Transfer t;
  t.curl = curl;
  t.sink = &sink;
  t.limits = &limits;
  t.cancel = cancel;
  // Curl writes into this buffer during the transfer, so it has to live as long as the handle
  // does.
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps curl from using signals for its time-outs, which would affect the whole process when
  // several threads run.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Only https, for the address and for every redirect: other schemes would let a manifest
  // read local files or reach local services.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, settings.user_agent.c_str());
  // curl_easy_setopt is variadic and reads a long here, so the cast is required.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (limits.total)
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total->count()));
  if (!settings.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
  if (!settings.ca_dir.empty()) curl_easy_setopt(curl, CURLOPT_CAPATH, settings.ca_dir.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Without this curl never calls on_progress, and the stall limit and cancellation while idle
  // would not work.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK && !t.responded && !t.stop) {
    // A response without a body: the sink still sees it.
    if (Step s = t.respond()) t.stop = std::move(s);
  }
  curl_easy_cleanup(curl);
  // This comes before rc because a deliberate stop makes curl report a write or callback error. A
  // Stop without an error counts as success.
  if (t.stop) {
    if (t.stop->error) return std::unexpected(std::move(*t.stop->error));
    return {};
  }
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += fmt::format(" ({})", errbuf);
    return std::unexpected(UpdateError{UpdateError::Kind::Network, std::move(text)});
  }
  return {};
}

}  // namespace plimbar::selfupdate::detail
