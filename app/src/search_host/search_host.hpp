#pragma once
// The search host: writes a search request for the worker program (plimbar_search), runs the
// worker on it, turns its output records into SearchEvents, and starts a fresh worker that
// skips the culprit whenever one dies in the middle of a search (five deaths end the search).
// No Qt; everything here runs on the blocking pool.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <plimbar/expected.hpp>

#include "runtime/task.hpp"

namespace plimbar::search_host {

enum class ContentMode : std::uint8_t { Literal = 0, Regex = 1, Hex = 2 };

struct ContentQuery {
  std::string query;
  ContentMode mode = ContentMode::Literal;
  bool case_sensitive = false;
  bool whole_word = false;
  bool negative = false;
};

struct SearchRequest {
  std::filesystem::path worker;  // the plimbar_search executable
  std::string mask;              // trimmed by the caller
  std::string exclude;
  std::filesystem::path root;
  std::optional<ContentQuery> content;
  std::optional<std::filesystem::path> log_path;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// What the application hears of a search. The numbers are the event kinds the application
// knows; kinds from Done on end the search.
struct SearchEvent {
  enum class Kind : std::uint8_t {
    Hit = 0,
    Failed = 1,
    Crashed = 2,
    Done = 4,
    Cancelled = 5,
    Error = 6
  };
  Kind kind = Kind::Done;
  std::string text;  // the path of Hit, Failed and Crashed; the message of Error

  bool terminal() const { return kind >= Kind::Done; }
  friend bool operator==(const SearchEvent&, const SearchEvent&) = default;
};

// A batch of events of one search, as the stream task delivers it. `credit` frees one of the
// stream's slots when the last copy of the message is gone: that is how a slow consumer holds
// the host (and with it the reading of the worker's output) back.
struct SearchEventBatch {
  std::uint64_t search_id = 0;
  std::vector<SearchEvent> events;
  std::shared_ptr<void> credit;
};

// Number of batches that may be on their way to the application at a time.
inline constexpr std::size_t kSearchChannelSlots = 128;
// Crashes after which a search gives up.
inline constexpr unsigned kSearchCrashLimit = 5;

// Writes `bytes` into a new file `file_name` (mode 0600, never through a link or over an
// existing file) in a new folder of the system temporary folder named `prefix` and six random
// characters (mode 0700). Returns (folder, file); the caller removes the folder. On failure the
// half-made folder is removed and the system's text returned. `file_name` is one plain name.
plimbar::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string>
write_private_temp_file(const std::string& prefix, const std::string& file_name,
                        std::string_view bytes);

// Writes `document` as compact JSON into `manifest.json` (mode 0600, never through a link or over
// an existing file) in a new folder of the system temporary folder named `prefix` and six
// random characters (mode 0700). Returns (folder, file); the caller removes the folder. On
// failure the half-made folder is removed and the system's (or the serialiser's) text returned.
plimbar::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string>
write_temp_manifest(const std::string& prefix, const nlohmann::ordered_json& document);

// The request document of one worker run, keys in the order the worker reads them.
nlohmann::ordered_json search_request_document(const SearchRequest& request,
                                               const std::vector<std::string>& skip_paths);

// One crash entry of the search log, for a crash at `unix_seconds` (clamped at 0).
std::string crash_log_entry(std::int64_t unix_seconds, const std::string& path);

// Receives the events of a search in batches; returns false once nobody listens any more.
using SearchSink = std::function<bool(std::vector<SearchEvent>)>;

// The whole search: worker runs, crash handling, clean-up. Ends with exactly one terminal
// event unless the sink stops listening first.
void run_search_worker(const SearchRequest& request, const SearchSink& sink);

// The private folder of this program run that holds the search logs: made on first use (mode
// 0700) in the system temporary folder, removed with everything in it when the object goes.
class SearchLogFolder {
 public:
  SearchLogFolder() = default;
  ~SearchLogFolder();
  SearchLogFolder(const SearchLogFolder&) = delete;
  SearchLogFolder& operator=(const SearchLogFolder&) = delete;

  // The log of search `search_id`, or nothing when the folder cannot be made.
  std::optional<std::filesystem::path> log_path(std::uint64_t search_id);
  const std::optional<std::filesystem::path>& folder() const { return folder_; }

 private:
  std::mutex mutex_;
  std::optional<std::filesystem::path> folder_;
};

// Bounded hand-over of batches to the application: `acquire` waits for a free slot.
class SearchChannel {
 public:
  explicit SearchChannel(std::size_t slots);
  // Waits for a slot; stops waiting (and takes the slot anyway) once `give_up` is true, which
  // is checked every 100 ms. The returned token frees the slot when its last copy goes.
  std::shared_ptr<void> acquire(const std::function<bool()>& give_up);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable freed;
    std::size_t free = 0;
  };
  std::shared_ptr<State> state_;
};

// The stream task of a search: runs the search on the blocking pool and delivers its events in
// batches, each wrapped by `make` (SearchEventBatch -> M) into the application's message.
template <class M, class Make>
runtime::Task<M> search_event_stream(SearchRequest request, std::uint64_t search_id, Make make) {
  return runtime::Task<M>::stream([request = std::move(request), search_id, make = std::move(make)](
                                      const runtime::Emitter<M>& sink) mutable {
    auto channel = std::make_shared<SearchChannel>(kSearchChannelSlots);
    const auto cancel = request.cancel;
    run_search_worker(request, [&](std::vector<SearchEvent> events) {
      if (sink.stopped()) return false;
      const bool terminal = !events.empty() && events.back().terminal();
      auto credit = channel->acquire(
          [&] { return terminal || sink.stopped() || (cancel && cancel->load()); });
      if (sink.stopped()) return false;
      sink(make(SearchEventBatch{search_id, std::move(events), std::move(credit)}));
      return true;
    });
  });
}

}  // namespace plimbar::search_host
