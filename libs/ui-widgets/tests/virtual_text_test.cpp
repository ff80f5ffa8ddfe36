/*
 * Checks a line index over raw bytes and the text widget that displays such bytes. The index tests
 * build a LineIndex and compare its line count, longest line and line starts with literal values
 * or with a plain walk over the same text. The widget tests size a VirtualText to a known number
 * of rows, drive it by keys, mouse, wheel or setters, then read back its first line, copied text,
 * selection or grabbed pixels. Qt needs a QApplication to exist before the first widget is
 * constructed.
 */
#include "ui_widgets/virtual_text.hpp"

#include <QApplication>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace ui_widgets {
namespace {

// Ends each line with a line feed, the last one included, so n is also the line count the tests
// expect.
std::string numbered_lines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += "line " + std::to_string(i) + "\n";
  return s;
}

// A widget of `rows` text rows and enough width that no horizontal bar shows.
std::unique_ptr<VirtualText> make_text(std::string_view bytes, int rows = 40, int width = 600) {
  auto w = std::make_unique<VirtualText>();
  // The row count sets the page size and the scroll limit: with 1000 lines in 40 rows, the last
  // possible first line is 960.
  w->resize(width, static_cast<int>(rows * ROW_H));
  w->set_dark(true);
  w->set_bytes(make_shared_bytes(bytes));
  return w;
}

TEST(LineIndex, CountsLinesAndKeepsOneOffsetPerStride) {
  struct Case {
    std::string bytes;
    std::uint64_t lines;
    std::uint64_t longest;
  };
  // A final line feed closes a line without opening another, so "a\nb\n" and "a\nb" both have 2
  // lines. The longest line leaves out the line feed but counts a carriage return: "abc\r" is 4
  // bytes.
  const Case cases[] = {{"a\nb\n", 2, 1}, {"a\nb", 2, 1},      {"", 0, 0},
                        {"\n", 1, 0},     {"abc\r\nde", 2, 4}, {"\n\n\n", 3, 0}};
  for (const auto& c : cases) {
    LineIndex index;
    index.build(c.bytes);
    EXPECT_EQ(index.line_count(), c.lines) << c.bytes;
    EXPECT_EQ(index.longest_line(), c.longest) << c.bytes;
  }
  // A file of line feeds: one kept offset per LINE_STRIDE lines, not one per line.
  const std::string feeds(1 << 20, '\n');
  LineIndex index;
  index.build(feeds);
  EXPECT_EQ(index.line_count(), feeds.size());
  EXPECT_LE(index.kept_offsets(), feeds.size() / LineIndex::LINE_STRIDE + 1);
  // Each line here is a single byte, so line n has to start at byte n.
  for (const std::uint64_t line : {0ull, 1ull, 255ull, 256ull, 257ull, 999'999ull})
    EXPECT_EQ(index.line_start(feeds, line), line);
  const std::string text = numbered_lines(3000);
  // Builds again on an index already in use: the new text must replace the old table, not add to
  // it.
  index.build(text);
  EXPECT_EQ(line_text(text, index, 2999), QStringLiteral("line 2999"));
  EXPECT_EQ(line_text(text, index, 517), QStringLiteral("line 517"));
}

// The table is built 64 bytes at a time: line feeds on every block edge, at both ends, in runs
// and far apart must give the same lines as a plain walk over the bytes.
TEST(LineIndex, MatchesALineByLineWalkWhereverTheLineFeedsFall) {
  // A fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  auto random_text = [&](std::size_t size, unsigned one_in) {
    std::string s(size, 'x');
    for (char& c : s)
      c = gen() % one_in == 0 ? '\n' : static_cast<char>('a' + gen() % 26);
    return s;
  };
  std::vector<std::string> texts = {std::string(64, '\n'), std::string(63, 'a') + '\n',
                                    '\n' + std::string(127, 'b'), std::string(200, 'c')};
  for (std::size_t size : {1u, 15u, 16u, 63u, 64u, 65u, 127u, 129u, 1000u, 4097u})
    for (unsigned one_in : {1u, 2u, 7u, 61u, 500u})
      texts.push_back(random_text(size, one_in));
  // Past the 8 MiB window that is mapped in ahead of the scan.
  texts.push_back(random_text((8u << 20) + 333, 40));
  // Large enough to be read in parts on several threads; in the second a line runs across the
  // middle parts whole.
  texts.push_back(random_text((64u << 20) + 777, 40));
  // Copies the large text, then overwrites all but the first and last 10 MiB with 'y', which
  // leaves one line of more than 44 MiB between two ordinary ends.
  texts.push_back(texts.back());
  std::fill(texts.back().begin() + (10 << 20), texts.back().end() - (10 << 20), 'y');
  for (const std::string& text : texts) {
    std::vector<std::uint64_t> starts = {0};
    std::uint64_t longest = 0;
    // Runs one step past the last byte so that a final line without a line feed still counts
    // towards the longest. A start is recorded only if a byte follows the line feed: "a\nb\n"
    // gives starts 0 and 2, not 4.
    for (std::uint64_t i = 0, start = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == '\n') {
        longest = std::max(longest, i - start);
        start = i + 1;
        if (i + 1 < text.size()) starts.push_back(i + 1);
      }
    }
    LineIndex index;
    index.build(text);
    ASSERT_EQ(index.line_count(), starts.size()) << text.size();
    EXPECT_EQ(index.longest_line(), longest) << text.size();
    for (std::uint64_t line = 0; line < starts.size(); line += 1 + line / 7)
      ASSERT_EQ(index.line_start(text, line), starts[line]) << text.size() << " line " << line;
    // Every line near where a part could begin.
    for (std::uint64_t parts = 2; parts <= 8; ++parts) {
      for (std::uint64_t k = 1; k < parts; ++k) {
        const std::uint64_t at = text.size() / parts * k;
        // Finds the first line that starts at or after the byte where part k would begin, then
        // checks up to 600 lines on either side of it.
        auto line = static_cast<std::uint64_t>(std::lower_bound(starts.begin(), starts.end(), at) -
                                               starts.begin());
        const std::uint64_t last = std::min<std::uint64_t>(starts.size(), line + 600);
        // The line number is unsigned, so the lower bound is clamped to 0 before subtracting.
        for (line = line > 600 ? line - 600 : 0; line < last; ++line)
          ASSERT_EQ(index.line_start(text, line), starts[line]) << text.size() << " line " << line;
      }
    }
    // The growing step above can jump over the last line, so it is checked by itself.
    EXPECT_EQ(index.line_start(text, starts.size() - 1), starts.back());
  }
}

TEST(LineText, StripsLineEndsAndReplacesIllFormedBytes) {
  // The literal is split after \xff because a hex escape takes in all hex digits that follow, and
  // 'c' is one.
  const std::string bytes =
      "a\r\nb\xff"
      "c\n\r\n";
  LineIndex index;
  index.build(bytes);
  ASSERT_EQ(index.line_count(), 3u);
  EXPECT_EQ(line_text(bytes, index, 0), QStringLiteral("a"));
  // The lone 0xFF byte becomes U+FFFD, written here as its three UTF-8 bytes; the text around it
  // is kept.
  EXPECT_EQ(line_text(bytes, index, 1), QString::fromUtf8("b\xef\xbf\xbd"
                                                          "c"));
  EXPECT_EQ(line_text(bytes, index, 2), QString());
}

// Going from 9 to 10 lines adds one digit and widens the gutter by 7.2.
TEST(VirtualText, GutterWidthFollowsTheDigitsOfTheLineCount) {
  EXPECT_FLOAT_EQ(make_text(numbered_lines(9))->gutter_width(), 29.2f);
  EXPECT_FLOAT_EQ(make_text(numbered_lines(10))->gutter_width(), 36.4f);
}

TEST(VirtualText, ScrollRequestsCentreTheLineOncePerValue) {
  auto w = make_text(numbered_lines(1000));
  // Half of the 40 rows go above the target: 500 - 20 = 480. Near the ends the result is clamped:
  // 10 gives 0, and 990 gives 1000 - 40 = 960 instead of 970.
  const struct { std::uint64_t to, first; } cases[] = {{500, 480}, {10, 0}, {990, 960}};
  for (const auto& c : cases) {
    w->set_scroll_to(c.to);
    EXPECT_EQ(w->first_line(), c.first) << c.to;
  }
  w->handle_key(Qt::Key_Home, {});
  w->set_scroll_to(990);  // the same value again: already applied
  EXPECT_EQ(w->first_line(), 0u);
  // Clearing the request makes the widget forget the applied value, so 990 scrolls again.
  w->set_scroll_to(std::nullopt);
  w->set_scroll_to(990);
  EXPECT_EQ(w->first_line(), 960u);
}

TEST(VirtualText, KeysScrollWithinTheBuffer) {
  auto w = make_text(numbered_lines(100), 10);
  const struct {
    int key;
    std::uint64_t first;
  } steps[] = {{Qt::Key_Down, 1},      {Qt::Key_PageDown, 11}, {Qt::Key_Up, 10},  {Qt::Key_End, 90},
               {Qt::Key_PageDown, 90}, {Qt::Key_PageUp, 80},   {Qt::Key_Home, 0}, {Qt::Key_Up, 0}};
  for (const auto& s : steps) {
    EXPECT_TRUE(w->handle_key(s.key, {}));
    EXPECT_EQ(w->first_line(), s.first) << s.key;
  }
  EXPECT_FALSE(w->handle_key(Qt::Key_Left, {}));
}

TEST(VirtualText, CopiesTheSelectionOrTheVisibleLines) {
  auto w = make_text("alpha\nbravo charlie\ndelta\n", 2);
  QString copied;
  w->set_on_copy([&](QString s) { copied = std::move(s); });
  w->show();
  // With no selection the copy takes the two visible rows, each with its line feed; "delta" lies
  // below them.
  ASSERT_TRUE(w->handle_key(Qt::Key_C, Qt::ControlModifier));
  EXPECT_EQ(copied, QStringLiteral("alpha\nbravo charlie\n"));

  const float gutter = w->gutter_width();
  const auto at = [&](int line, int col) {
    // Aims at the middle of a cell, so rounding to whole pixels cannot land in a neighbouring one.
    return QPoint(static_cast<int>(gutter + (col + 0.5f) * CELL_W),
                  static_cast<int>((line + 0.5f) * ROW_H));
  };
  // "charlie" fills columns 6 to 12; the drag ends on column 13, which is not part of the
  // selection.
  QTest::mousePress(w.get(), Qt::LeftButton, {}, at(1, 6));
  QTest::mouseMove(w.get(), at(1, 13));
  QTest::mouseRelease(w.get(), Qt::LeftButton, {}, at(1, 13));
  w->handle_key(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(copied, QStringLiteral("charlie"));

  // Across a line break.
  QTest::mousePress(w.get(), Qt::LeftButton, {}, at(0, 2));
  QTest::mouseMove(w.get(), at(1, 5));
  QTest::mouseRelease(w.get(), Qt::LeftButton, {}, at(1, 5));
  w->handle_key(Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(copied, QStringLiteral("pha\nbravo"));

  // A click without dragging leaves no selection.
  QTest::mouseClick(w.get(), Qt::LeftButton, {}, at(1, 5));
  EXPECT_FALSE(w->selection().has_value());
}

TEST(VirtualText, PaintsHitsAtLeastOneCellWideOverTheirColumns) {
  const std::string bytes = numbered_lines(50);
  auto w = make_text(bytes, 20);
  auto hits = std::make_shared<std::vector<text_scan::TextMatch>>(
      std::vector<text_scan::TextMatch>{{3, 0, 4}, {5, 2, 2}, {45, 0, 4}});
  w->set_matches(hits, 0);
  const QImage img = w->grab().toImage();
  const float gutter = w->gutter_width();
  // The background is sampled far to the right of the short text on row 8, which has no hit.
  const QColor bg = img.pixelColor(static_cast<int>(gutter + 200), static_cast<int>(ROW_H * 8.5));
  const auto px = [&](float col, int line) {
    return img.pixelColor(static_cast<int>(gutter + col * CELL_W),
                          static_cast<int>(ROW_H * line + 1));
  };
  EXPECT_NE(px(0.2f, 3), bg);           // the current hit
  EXPECT_NE(px(2.5f, 5), bg);           // an empty hit still gets one cell
  EXPECT_NE(px(0.2f, 3), px(2.5f, 5));  // current and other hits differ
  EXPECT_EQ(px(6.0f, 3), bg);
  // Scrolled down, the hit at line 45 is found for its row.
  w->handle_key(Qt::Key_End, {});
  const QImage end = w->grab().toImage();
  EXPECT_NE(end.pixelColor(static_cast<int>(gutter + 3), static_cast<int>(ROW_H * (45 - 30) + 1)),
            bg);
}

TEST(VirtualText, EmptyBufferDrawsNothingButTheBackground) {
  auto w = make_text("", 5);
  const QImage img = w->grab().toImage();
  // Comparing a pixel at the left edge, where a gutter would be, with one in the opposite corner
  // shows that no gutter is painted.
  EXPECT_EQ(img.pixelColor(2, 2), img.pixelColor(img.width() - 2, img.height() - 2));
  EXPECT_EQ(w->line_count(), 0u);
}

TEST(VirtualText, LongLineShowsItsHorizontalBarAndScrollsByPixels) {
  const std::string line(100'000, 'x');
  auto w = make_text(line, 10, 400);
  EXPECT_FLOAT_EQ(w->content_width(), 100'000 * CELL_W);
  // Only the pixel delta is set and the angle delta is zero, so the scroll must come from pixels:
  // -300 moves the view 300 to the right.
  QWheelEvent wheel(QPointF(100, 50), QPointF(100, 50), QPoint(-300, 0), QPoint(0, 0), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(w.get(), &wheel);
  EXPECT_FLOAT_EQ(w->scroll_x(), 300.0f);
  const QImage img = w->grab().toImage();
  EXPECT_FALSE(img.isNull());
}

}  // namespace
}  // namespace ui_widgets
