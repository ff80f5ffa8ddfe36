#pragma once
// The job drawer: the strip between the panels and the shell line with the running (or just
// finished) job, the jobs waiting behind it and Cancel all. Its top edge is a handle that starts
// the height drag; the height itself comes from the settings.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "app/job_records.hpp"
#include "views/view_message.hpp"

namespace plimbar::views {

struct WaitingJob {
  std::uint64_t id = 0;
  std::string label;
  bool operator==(const WaitingJob&) const = default;
};

// What the drawer shows, read from the application state.
struct DrawerInput {
  std::optional<app::Job> current;
  std::vector<WaitingJob> waiting;
  float height = 168;
  bool size_binary_units = true;
  std::uint8_t size_decimals = 1;
};

// The drawer is shown while a job is current or waits.
bool drawer_shown(const DrawerInput& input);
// The drawn height: the setting, at least 48 px.
int drawer_height(float setting);
// The text under a running job's bar: "2.3 GiB / 9.3 GiB" with a byte total, "25%" with more
// than one file and no byte total, else empty.
std::string job_progress_text(const app::Job& job, bool binary_units, std::uint8_t decimals);
// The status of a job that is preparing or has ended; empty while it runs (the bar shows it).
std::string job_status_text(const app::Job& job, bool binary_units, std::uint8_t decimals);

class JobDrawerView : public QWidget {
 public:
  JobDrawerView(ViewSink sink, QWidget* parent = nullptr);

  void sync(const DrawerInput& input);

  QWidget* handle() const { return handle_; }
  QPushButton* cancel_all_button() const { return cancel_all_; }
  // The current job's row parts; null when there is no current job or the part is not shown.
  QLabel* current_label() const { return current_label_; }
  QLabel* status_label() const { return status_; }
  QProgressBar* progress_bar() const { return bar_; }
  QLabel* progress_label() const { return progress_text_; }
  QPushButton* cancel_button() const { return cancel_; }
  // One per waiting job, in queue order.
  std::vector<QLabel*> waiting_labels() const;
  std::vector<QPushButton*> remove_buttons() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct WaitingRow {
    std::uint64_t id = 0;
    std::string label;
    QWidget* row = nullptr;
    QLabel* text = nullptr;
    QPushButton* remove = nullptr;
  };
  void rebuild_current(const DrawerInput& input);
  void sync_waiting(const std::vector<WaitingJob>& waiting);
  WaitingRow make_waiting_row(const WaitingJob& job);
  void update_values(const DrawerInput& input);
  void send(ViewMessage m);
  void apply_style();

  ViewSink sink_;
  QWidget* handle_;
  QWidget* list_;
  QVBoxLayout* rows_;
  QPushButton* cancel_all_;
  QLabel* current_label_ = nullptr;
  QLabel* status_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QLabel* progress_text_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QWidget* current_row_ = nullptr;
  std::string current_key_;  // what the current job's row was built for
  // The waiting jobs' rows in queue order; a row lives as long as its job waits, so a queue of
  // thousands of jobs is built once and then changes by the rows that come and go.
  std::vector<WaitingRow> waiting_;
};

}  // namespace plimbar::views
