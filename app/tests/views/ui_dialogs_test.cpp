// The modal dialog frame on Qt's offscreen platform: the card, the shared input and buttons, and
// the host of the resizable dialogs.
#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "ui_widgets/resize_frame.hpp"
#include "views/dialogs/dialog_frame.hpp"
#include "views/dialogs/dialog_views.hpp"

namespace plimbar::views::dialogs {
namespace {

// A dialog layer of the given size holding `card` centred, as the main window does.
QSize card_size_in_layer(QWidget* (*make)(QWidget*)) {
  // The layer lives on the stack and becomes the card's parent through the layout, so the card is
  // deleted on return and only its size, a value, is handed back.
  QWidget layer;
  layer.resize(1200, 800);
  auto* layout = new QVBoxLayout(&layer);
  QWidget* card = make(&layer);
  // With an alignment the layout gives the card the size it asks for instead of stretching it over
  // the 1200 pixel layer, so the width measured is the card's own.
  layout->addWidget(card, 0, Qt::AlignCenter);
  layer.show();
  // Layout work is partly done through posted events; they are delivered here so that the size
  // read next is the laid out one.
  QApplication::processEvents();
  return card->size();
}

TEST(DialogFrame, CardIsCappedAt560AndFollowsANarrowBody) {
  const QSize wide = card_size_in_layer([](QWidget* parent) -> QWidget* {
    // 300 characters without a break ask for far more than the cap, so the cap alone decides this
    // width.
    auto* label = new QLabel(QString(300, QChar('x')));
    return dialog_card(parent, label);
  });
  EXPECT_EQ(wide.width(), CARD_MAX_WIDTH);
  const QSize narrow = card_size_in_layer(
      [](QWidget* parent) -> QWidget* { return dialog_card(parent, new QLabel("short")); });
  EXPECT_LT(narrow.width(), CARD_MAX_WIDTH);
}

TEST(DialogFrame, OneSuggestedFocusButtonPerFocus) {
  std::vector<app::DialogMessage> sent;
  SendDialog send = [&](app::DialogMessage m) { sent.push_back(std::move(m)); };
  // Each pass builds a fresh row of five buttons with another focus, while sent gathers the clicks
  // of all passes.
  for (std::uint8_t focus = 0; focus <= 4; ++focus) {
    QWidget row;
    std::vector<QPushButton*> buttons;
    for (std::uint8_t i = 0; i <= 4; ++i)
      buttons.push_back(focus_button(&row, focus, "b" + std::to_string(i), i,
                                     app::dmsg::ConflictChoice{i}, send));
    int suggested = 0;
    for (std::uint8_t i = 0; i <= 4; ++i) {
      if (is_suggested(buttons[i])) {
        ++suggested;
        EXPECT_EQ(i, focus);
      }
    }
    // The check in the loop says which button may be highlighted, this count that there is one at
    // all: with none, the loop alone would pass.
    EXPECT_EQ(suggested, 1) << int{focus};
    // Button 3 is clicked whatever the focus is, so its message must carry its own index: the
    // first one comes from the row with focus 0 and still says 3.
    QTest::mouseClick(buttons[3], Qt::LeftButton);
  }
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(std::get<app::dmsg::ConflictChoice>(sent[0]).choice, 3);
}

TEST(DialogFrame, TextInputSendsOneTextInputPerEditAndOnEnterOnlyConfirm) {
  std::vector<app::DialogMessage> sent;
  QWidget parent;
  QLineEdit* input = dialog_text_input(&parent, "placeholder", "",
                                       [&](app::DialogMessage m) { sent.push_back(std::move(m)); });
  EXPECT_EQ(input->objectName(), QString::fromLatin1(DIALOG_INPUT_ID));
  parent.show();
  input->setFocus();
  QTest::keyClicks(input, "abc");
  // keyClicks types one key at a time, so the texts sent are "a", "ab" and "abc"; each message
  // holds the whole text, not the key added.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(std::get<app::dmsg::TextInput>(sent[2]).text, "abc");
  // Emptied so that the count after Return covers that key alone: one Confirm, with no further
  // TextInput beside it.
  sent.clear();
  QTest::keyClick(input, Qt::Key_Return);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::dmsg::Confirm>(sent[0]));
}

TEST(DialogFrame, ButtonRowSendsCancelAndConfirm) {
  std::vector<app::DialogMessage> sent;
  QWidget parent;
  QWidget* row = dialog_button_row(&parent, "Create",
                                   [&](app::DialogMessage m) { sent.push_back(std::move(m)); });
  const auto buttons = row->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 2);
  // The buttons are clicked in the order of the row's children, so the messages also show that
  // Cancel comes before the confirming button.
  for (auto* b : buttons)
    QTest::mouseClick(b, Qt::LeftButton);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<app::dmsg::Cancel>(sent[0]));
  EXPECT_TRUE(std::holds_alternative<app::dmsg::Confirm>(sent[1]));
}

TEST(DialogFrame, ResizableHostSizesItsFrameAndReportsDrags) {
  std::vector<app::DialogMessage> sent;
  QWidget layer;
  layer.resize(1000, 700);
  auto* layout = new QVBoxLayout(&layer);
  layout->setContentsMargins(0, 0, 0, 0);
  // With no stored size under "search" the frame takes its default size, the 820 by 595 expected
  // below.
  std::map<std::string, config::DialogSize> sizes;
  app::Dialog search = app::dlg::Search{};
  // The frame's messages only: the result list reports its scroll position too.
  QWidget* host = dialog_view(&layer, search, sizes, [&](app::DialogMessage m) {
    if (!std::holds_alternative<app::dmsg::Search>(m)) sent.push_back(std::move(m));
  });
  layout->addWidget(host);
  layer.show();
  QApplication::processEvents();
  auto* frame = host->findChild<ui_widgets::ResizeFrame*>();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->size(), QSize(820, 595));
  // A drag of the right edge reports Resized steps and one ResizeEnd.
  QWidget* content = frame->content();
  // Two pixels inside the right border and 100 down, so that the press takes hold of the edge and
  // not of a corner.
  const QPoint edge(frame->width() - 2, 100);
  QTest::mousePress(content, Qt::LeftButton, {}, edge);
  // The move is built by hand to state that the left button is held: the button that caused the
  // event is none, as for every move, while the buttons held are LeftButton.
  QMouseEvent move(QEvent::MouseMove, QPointF(edge + QPoint(10, 0)),
                   content->mapToGlobal(QPointF(edge + QPoint(10, 0))), Qt::NoButton,
                   Qt::LeftButton, {});
  QApplication::sendEvent(content, &move);
  QTest::mouseRelease(content, Qt::LeftButton, {}, edge + QPoint(10, 0));
  ASSERT_EQ(sent.size(), 2u);
  const auto& step = std::get<app::dmsg::Resized>(sent[0]);
  EXPECT_EQ(step.kind, app::DialogKind::Search);
  // The width grows by twice the pointer's way: 10 pixels to the right turn 820 into 840.
  EXPECT_FLOAT_EQ(step.width, 840);
  EXPECT_TRUE(std::holds_alternative<app::dmsg::ResizeEnd>(sent[1]));
  // The owner passes the stored size back in.
  sizes["search"] = {840, 595};
  // The cast is not checked at run time, so it relies on dialog_view returning a ResizableHost for
  // a Search dialog.
  static_cast<ResizableHost*>(host)->apply_sizes(sizes);
  EXPECT_EQ(frame->size(), QSize(840, 595));
}

TEST(DialogFrame, AlertInItsCardAnswersClose) {
  std::vector<app::DialogMessage> sent;
  QWidget layer;
  app::Dialog alert = app::dlg::Alert{"Title", "Body"};
  QWidget* card =
      dialog_view(&layer, alert, {}, [&](app::DialogMessage m) { sent.push_back(std::move(m)); });
  EXPECT_EQ(card->objectName(), "dialogCard");
  auto buttons = card->findChildren<QPushButton*>();
  // An alert has a single button, and its answer is Close, not the Cancel that the button row
  // above sends.
  ASSERT_EQ(buttons.size(), 1);
  QTest::mouseClick(buttons[0], Qt::LeftButton);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<app::dmsg::Close>(sent[0]));
}

}  // namespace
}  // namespace plimbar::views::dialogs
