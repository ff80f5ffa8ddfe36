#pragma once

#include <string_view>

namespace plimbar::search {

class RecordWriter;

// A fatal signal (a crash in some file's test) is reported on the record stream before the
// process dies: first every record already buffered, then, when the crashing thread was testing
// a file whose checkpoint is not among them, that file's checkpoint record as the very last
// line. The host blames its last checkpoint, so it names exactly the crashing file.

// Installs the handlers and an alternate signal stack for the calling thread, the one that runs
// the search (so that a stack overflow can be reported too). False when that failed; a crash
// then ends the process without the report.
bool install_crash_report();

// The writer whose buffered records the report writes out; null detaches.
void attach_crash_output(RecordWriter* writer);

// Marks code that touches the record buffer or the output (the search and the stdin watchdog's
// flush): once a crash report has begun, a thread entering a section stops there for good, and
// the report waits for the sections already open to end.
class OutputSection {
 public:
  OutputSection();
  ~OutputSection();
  OutputSection(const OutputSection&) = delete;
  OutputSection& operator=(const OutputSection&) = delete;
};

// While alive, the calling thread is testing a file: a crash reports `checkpoint_line` (a whole
// checkpoint record, line feed included, or nothing when empty; it must outlive this object) as
// the last line.
class CurrentTest {
 public:
  explicit CurrentTest(std::string_view checkpoint_line);
  ~CurrentTest();
  CurrentTest(const CurrentTest&) = delete;
  CurrentTest& operator=(const CurrentTest&) = delete;
};

}  // namespace plimbar::search
