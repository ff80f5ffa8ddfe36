// The command-output dialog on Qt's offscreen platform.
#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "views/dialogs/command_output_view.hpp"
#include "views/dialogs/dialog_views.hpp"

namespace plimbar::views::dialogs {
namespace {

// Opens the output dialog through dialog_view twice, once for a command that printed text and once
// for one that printed nothing, and checks the heading, the text area and the Close button. The
// widgets are looked up by object name, so a renamed object fails the lookup here. The click comes
// last, and its answer arrives through the callback that fills sent.
TEST(CommandOutputView, HeadingOutputAndCloseAnsweringCancel) {
  for (const std::string& output : {std::string("x\n(exit exit status: 3)"), std::string()}) {
    std::vector<app::DialogMessage> sent;
    QWidget layer;
    layer.resize(1000, 700);
    app::Dialog dialog = app::dlg::CommandOutput{"ls -l <a>", output};
    QWidget* card = dialog_view(&layer, dialog, {},
                                [&](app::DialogMessage m) { sent.push_back(std::move(m)); });
    EXPECT_EQ(card->objectName(), "dialogCard");
    auto* heading = card->findChild<QLabel*>("command-output-heading");
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->text(), "$ ls -l <a>");  // plain text, never markup
    auto* text = card->findChild<QPlainTextEdit*>("command-output-text");
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_EQ(text->toPlainText().toStdString(), output);
    // An empty output still shows its whole scrolling area.
    EXPECT_EQ(text->height(), COMMAND_OUTPUT_HEIGHT);
    EXPECT_EQ(text->font().styleHint(), QFont::Monospace);
    auto* close = card->findChild<QPushButton*>("button-close");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text(), "Close");
    QTest::mouseClick(close, Qt::LeftButton);
    // Exactly one message means that building the dialog sent nothing by itself; stopping here
    // also keeps sent[0] from being read out of an empty vector.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<app::dmsg::Cancel>(sent[0]));
  }
}

}  // namespace
}  // namespace plimbar::views::dialogs
