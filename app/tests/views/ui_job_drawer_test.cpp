// The job drawer on Qt's offscreen platform: what its rows show and what its buttons send.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <functional>

#include "view_fixture.hpp"
#include "views/job_drawer_view.hpp"

namespace plimbar::views {
namespace {

app::Job running(std::uint64_t id, const std::string& label) {
  app::Job job;
  job.id = id;
  job.label = label;
  job.phase = app::JobPhase::Running;
  return job;
}

struct Drawer {
  std::vector<ViewMessage> sent;
  JobDrawerView view{[this](ViewMessage m) { sent.push_back(std::move(m)); }};
  DrawerInput input;

  Drawer() {
    view.resize(800, 200);
    view.show();
  }
  void sync() {
    view.sync(input);
    QApplication::processEvents();
  }
};

TEST(JobDrawer, RunningJobsShowTheirFractionAndText) {
  struct Case {
    std::uint64_t bytes_done, bytes_total, files_done, files_total;
    int bar;  // of 1000
    std::string text;
  };
  const Case cases[] = {
      {2'500'000'000, 10'000'000'000, 0, 1, 250, "2.3 GiB / 9.3 GiB"},  // one 10 GB file
      {0, 0, 10, 40, 250, "25%"},                                       // a delete of 40 files
      {0, 0, 0, 1, 0, ""},                                              // one file, no byte total
      {0, 0, 1, 1, 1000, ""},
      {0, 0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    Drawer d;
    app::Job job = running(4, "Copy big.iso");
    job.bytes_done = c.bytes_done;
    job.bytes_total = c.bytes_total;
    job.files_done = c.files_done;
    job.files_total = c.files_total;
    d.input.current = job;
    d.sync();
    ASSERT_NE(d.view.progress_bar(), nullptr);
    EXPECT_EQ(d.view.progress_bar()->value(), c.bar) << c.text;
    EXPECT_EQ(d.view.progress_label()->text().toStdString(), c.text);
    EXPECT_EQ(d.view.current_label()->text().toStdString(), "Copy big.iso");
    ASSERT_NE(d.view.cancel_button(), nullptr);
    EXPECT_EQ(d.view.status_label(), nullptr);
  }
}

TEST(JobDrawer, PreparingAndEndedJobsShowTheirStatus) {
  Drawer d;
  app::Job job = running(1, "Delete tmp");
  job.phase = app::JobPhase::Preparing;
  job.files_counted = 12;
  job.bytes_counted = 2048;
  d.input.current = job;
  d.sync();
  ASSERT_NE(d.view.status_label(), nullptr);
  EXPECT_EQ(d.view.status_label()->text().toStdString(), "Preparing… 12 files, 2.0 kiB");
  EXPECT_NE(d.view.cancel_button(), nullptr);

  const std::pair<ops::JobOutcome, std::string> ends[] = {
      {ops::outcome::Done{}, "Done"},
      {ops::outcome::Cancelled{}, "Cancelled"},
      {ops::outcome::Error{"disk full"}, "Error: disk full"},
  };
  for (const auto& [outcome, text] : ends) {
    job.outcome = outcome;
    d.input.current = job;
    d.sync();
    ASSERT_NE(d.view.status_label(), nullptr);
    EXPECT_EQ(d.view.status_label()->text().toStdString(), text);
    EXPECT_EQ(d.view.cancel_button(), nullptr) << text;  // nothing left to cancel
    EXPECT_EQ(d.view.progress_bar(), nullptr);
    EXPECT_TRUE(d.view.cancel_all_button()->isVisible());
  }
  // The error is red.
  EXPECT_NE(d.view.status_label()->styleSheet().indexOf(QStringLiteral("#e64d4d")), -1)
      << d.view.status_label()->styleSheet().toStdString();
}

// A label far longer than the drawer yields its room to the outcome: the error is shown whole.
TEST(JobDrawer, ALongLabelLeavesTheErrorWhole) {
  Drawer d;
  app::Job job = running(2, "Copy " + std::string(300, 'x') + ".bin");
  job.outcome = ops::outcome::Error{"plugin: CRC mismatch in " + std::string(60, 'y') + ".bin"};
  d.input.current = job;
  d.sync();
  const QLabel* status = d.view.status_label();
  ASSERT_NE(status, nullptr);
  EXPECT_GE(status->width(), status->sizeHint().width());
  EXPECT_LE(status->mapTo(&d.view, QPoint(status->width(), 0)).x(), d.view.width());
}

TEST(JobDrawer, ButtonsSendTheirMessages) {
  Drawer d;
  d.input.current = running(7, "Copy a");
  d.input.waiting = {{8, "Copy b"}, {9, "Copy c"}, {10, "Copy d"}};
  d.sync();
  ASSERT_EQ(d.view.waiting_labels().size(), 3u);
  EXPECT_EQ(d.view.waiting_labels()[2]->text().toStdString(), "Copy d");
  QTest::mouseClick(d.view.remove_buttons()[1], Qt::LeftButton);
  QTest::mouseClick(d.view.cancel_button(), Qt::LeftButton);
  QTest::mouseClick(d.view.cancel_all_button(), Qt::LeftButton);
  QTest::mousePress(d.view.handle(), Qt::LeftButton);
  ASSERT_EQ(d.sent.size(), 4u);
  EXPECT_EQ(std::get<view_msg::DequeueJob>(d.sent[0]).id, 9u);
  EXPECT_EQ(std::get<view_msg::CancelJob>(d.sent[1]).id, 7u);
  EXPECT_TRUE(std::holds_alternative<view_msg::CancelAllJobs>(d.sent[2]));
  EXPECT_TRUE(std::holds_alternative<view_msg::DrawerDragStarted>(d.sent[3]));
  // Removing the second leaves the first and the third in order.
  d.input.waiting.erase(d.input.waiting.begin() + 1);
  d.sync();
  ASSERT_EQ(d.view.waiting_labels().size(), 2u);
  EXPECT_EQ(d.view.waiting_labels()[0]->text().toStdString(), "Copy b");
  EXPECT_EQ(d.view.waiting_labels()[1]->text().toStdString(), "Copy d");
}

// A paste of thousands of files queues thousands of jobs: their rows are made once, a job that
// starts takes only its own row away, and the rows stay in queue order and below the current job.
TEST(JobDrawer, ALongQueueKeepsItsRowsAsJobsComeAndGo) {
  Drawer d;
  d.input.current = running(1, "Copy f1");
  for (std::uint64_t id = 2; id <= 3000; ++id)
    d.input.waiting.push_back({id, "Copy f" + std::to_string(id)});
  d.sync();
  ASSERT_EQ(d.view.waiting_labels().size(), 2999u);
  QLabel* third = d.view.waiting_labels()[2];  // job 4
  // Job 2 starts, a new job joins at the end and job 4 is renamed.
  d.input.current = running(2, "Copy f2");
  d.input.waiting.erase(d.input.waiting.begin());
  d.input.waiting.push_back({3001, "Copy f3001"});
  d.input.waiting[1].label = "Copy four";
  d.sync();
  const auto labels = d.view.waiting_labels();
  ASSERT_EQ(labels.size(), 2999u);
  EXPECT_EQ(labels[1], third);
  EXPECT_EQ(labels[0]->text().toStdString(), "Copy f3");
  EXPECT_EQ(labels[1]->text().toStdString(), "Copy four");
  EXPECT_EQ(labels.back()->text().toStdString(), "Copy f3001");
  EXPECT_EQ(d.view.current_label()->text().toStdString(), "Copy f2");
  // On screen the current job comes first, then the queue in order.
  ASSERT_TRUE(d.view.current_label()->isVisible());
  const auto y = [&](QWidget* w) { return w->mapTo(&d.view, QPoint(0, 0)).y(); };
  EXPECT_LT(y(d.view.current_label()), y(labels[0]));
  EXPECT_LT(y(labels[0]), y(labels[1]));
  QTest::mouseClick(d.view.remove_buttons()[1], Qt::LeftButton);
  ASSERT_EQ(d.sent.size(), 1u);
  EXPECT_EQ(std::get<view_msg::DequeueJob>(d.sent[0]).id, 4u);
  // Cancel all: the queue empties and its rows go.
  d.input.waiting.clear();
  d.sync();
  EXPECT_TRUE(d.view.waiting_labels().empty());
}

TEST(JobDrawer, HeightIsTheSettingAtLeast48) {
  Drawer d;
  d.input.current = running(1, "Copy a");
  for (const auto& [setting, px] : {std::pair{20.0f, 48}, {168.0f, 168}, {1000.0f, 1000}}) {
    d.input.height = setting;
    d.sync();
    EXPECT_EQ(d.view.height(), px) << setting;
  }
}

TEST(JobDrawer, TheWindowShowsItOnlyWhileAJobIsCurrentOrWaits) {
  testing::TempDir dir;
  testing::Window w(dir.path.string());
  auto* slot = w.view.content()->drawer_slot();
  EXPECT_FALSE(slot->isVisible());
  w.input.drawer.waiting = {{3, "Trash x"}};
  w.view.sync(w.input);
  EXPECT_TRUE(slot->isVisible());
  w.input.drawer.waiting.clear();
  w.view.sync(w.input);
  EXPECT_FALSE(slot->isVisible());
}

// A click on any of the drawer's buttons leaves the keyboard in the file list: once the drawer
// goes away, letters typed are quick find for the key map and Enter opens the row, never text
// for the shell line.
TEST(JobDrawer, ItsButtonsLeaveTheKeyboardInTheFileList) {
  struct Case {
    const char* name;
    std::function<QPushButton*(JobDrawerView&)> button;
  };
  const Case cases[] = {
      {"Cancel", [](JobDrawerView& d) { return d.cancel_button(); }},
      {"Remove", [](JobDrawerView& d) { return d.remove_buttons().front(); }},
      {"Cancel all", [](JobDrawerView& d) { return d.cancel_all_button(); }},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    dir.folder("Documents");
    testing::Window w(dir.path.string());
    QApplication::setActiveWindow(&w.view);
    w.left_list()->setFocus();
    w.input.drawer.current = running(1, "Copy big.iso");
    w.input.drawer.waiting = {{2, "Copy other.iso"}};
    w.view.sync(w.input);
    QApplication::processEvents();
    ASSERT_EQ(QApplication::focusWidget(), w.left_list()) << c.name;

    QPushButton* button = c.button(*w.view.content()->drawer());
    ASSERT_NE(button, nullptr) << c.name;
    w.sent.clear();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(std::count_if(w.sent.begin(), w.sent.end(),
                            [](const ViewMessage& m) {
                              return std::holds_alternative<view_msg::CancelJob>(m) ||
                                     std::holds_alternative<view_msg::DequeueJob>(m) ||
                                     std::holds_alternative<view_msg::CancelAllJobs>(m);
                            }),
              1)
        << c.name;
    EXPECT_EQ(QApplication::focusWidget(), w.left_list()) << c.name;

    // The job ends; the drawer goes.
    w.input.drawer = {};
    w.view.sync(w.input);
    QApplication::processEvents();
    ASSERT_FALSE(w.view.content()->drawer_slot()->isVisible()) << c.name;
    EXPECT_EQ(QApplication::focusWidget(), w.left_list()) << c.name;

    w.sent.clear();
    QTest::keyClicks(QApplication::focusWidget(), "Docu");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    std::vector<cmd::ChordKey> keys;
    for (const ViewMessage& m : w.sent) {
      EXPECT_FALSE(std::holds_alternative<view_msg::ShellLineChanged>(m)) << c.name;
      EXPECT_FALSE(std::holds_alternative<view_msg::ShellLineSubmitted>(m)) << c.name;
      if (const auto* k = std::get_if<view_msg::Key>(&m)) keys.push_back(k->key);
    }
    EXPECT_EQ(keys, (std::vector<cmd::ChordKey>{U'D', U'o', U'c', U'u', cmd::NamedKey::Enter}))
        << c.name;
    EXPECT_TRUE(w.view.content()->shell_line()->text().isEmpty()) << c.name;
  }
}

// The shell line takes the keyboard from a click (and from the insert-path keys, which focus it
// by name), never as the next control in line when the focused one goes away.
TEST(JobDrawer, TheShellLineIsNeverTheNextControlInLine) {
  testing::TempDir dir;
  testing::Window w(dir.path.string());
  QLineEdit* shell = w.view.content()->shell_line();
  EXPECT_EQ(shell->focusPolicy(), Qt::ClickFocus);
  QApplication::setActiveWindow(&w.view);
  QTest::mouseClick(shell, Qt::LeftButton);
  EXPECT_EQ(QApplication::focusWidget(), shell);
}

}  // namespace
}  // namespace plimbar::views
