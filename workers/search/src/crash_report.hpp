#pragma once

#include <string_view>

namespace plimbar::search {

class RecordWriter;

// A fatal signal (a crash in some file's test, on any thread) is reported on the record stream
// before the process dies: first every record already buffered, then, when the crashing thread
// was testing a file, that file's checkpoint record as the very last line. Every other thread is
// kept from writing once the report has begun, so the host's last checkpoint names exactly the
// crashing file even while several tests are in flight.

// Installs the handlers and an alternate signal stack for the calling thread (so that a stack
// overflow can be reported too). False when that failed; the caller then has to name each file
// on the stream before its test starts.
bool install_crash_report();

// Gives the calling thread an alternate signal stack, freed when the thread ends; for every
// thread that runs tests.
bool prepare_thread_for_crash_report();

// The writer whose buffered records the report writes out; null detaches.
void attach_crash_output(RecordWriter* writer);

// Marks code that touches the record buffer or the output: once a crash report has begun, a
// thread entering a section stops there for good, and the report waits for the sections
// already open to end.
class OutputSection {
 public:
  OutputSection();
  ~OutputSection();
  OutputSection(const OutputSection&) = delete;
  OutputSection& operator=(const OutputSection&) = delete;
};

// While alive, the calling thread is testing a file: a crash reports `checkpoint_line` (a whole
// checkpoint record, line feed included; it must outlive this object) as the last line.
class CurrentTest {
 public:
  explicit CurrentTest(std::string_view checkpoint_line);
  ~CurrentTest();
  CurrentTest(const CurrentTest&) = delete;
  CurrentTest& operator=(const CurrentTest&) = delete;
};

}  // namespace plimbar::search
