/*
 * Renders a parsed executable as plain text: header facts first, then dependencies, sections,
 * exports, imports and symbols. Both entry points at the end run write_report over a ReportWriter,
 * one with the largest possible capacity and one with the caller's. write_report fills the
 * writer's single line buffer and calls end_line, which decides whether the line is kept or just
 * counted. The kept text is copied out only after the whole report has been written, so the count
 * of bytes left out is complete.
 */
#include "exe_report.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_map>

#include <plimbar/utf8.hpp>

#include "demangle.hpp"
#include "exe_model.hpp"
#include "text.hpp"

namespace exelens {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_hex18(std::string& out, std::uint64_t v) {
  char buf[18] = {'0', 'x'};
  for (int i = 17; i >= 2; --i) {
    buf[i] = HEX[v & 0xF];
    v >>= 4;
  }
  out.append(buf, 18);
}

// Shortest form: digits are written backwards from the end of the buffer, and the do loop runs at
// least once, so zero gives 0x0 and not a bare prefix.
void append_hex(std::string& out, std::uint64_t v) {
  char buf[18];
  int i = 18;
  do {
    buf[--i] = HEX[v & 0xF];
    v >>= 4;
  } while (v != 0);
  out += "0x";
  out.append(buf + i, static_cast<std::size_t>(18 - i));
}

// Twenty characters hold the largest 64-bit value, 18446744073709551615, so the index cannot pass
// the start of the buffer.
void append_dec(std::string& out, std::uint64_t v) {
  char buf[20];
  int i = 20;
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(buf + i, static_cast<std::size_t>(20 - i));
}

std::string grouped(std::uint64_t v) {
  std::string digits;
  append_dec(digits, v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: for 1234567 that is
    // at i = 1 (six left) and i = 4 (three left), giving 1,234,567.
    if (i != 0 && (digits.size() - i) % 3 == 0) {
      out += ',';
    }
    out += digits[i];
  }
  return out;
}

// The caller passes the printed width because escaped text may take more bytes than columns. Text
// already at or past the width gets no padding and pushes the rest of its row to the right.
void pad_to(std::string& out, std::size_t used, std::size_t width) {
  if (used < width) {
    out.append(width - used, ' ');
  }
}

// Collects the report line by line. Lines are kept while they fit the capacity; from the first
// line that does not fit on, lines are only counted, so that the kept text always ends with a
// whole line and the number of bytes left out is known. Kept text goes into chunks that never
// move, so a large report is copied once, when it is handed over.
class ReportWriter {
 public:
  explicit ReportWriter(std::uint64_t capacity) : capacity_(capacity) {}

  // The line being built; finish it with end_line().
  std::string& line() { return line_; }

  void end_line() {
    line_ += '\n';
    total_ += line_.size();
    if (!cut_ && kept_ + line_.size() <= capacity_) {
      // A line must fit in the spare reserved room, since an append beyond it would reallocate the
      // chunk. A chunk with 100 bytes spare is therefore left as it is when a 150-byte line comes,
      // and a new one is started.
      if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < line_.size()) {
        std::size_t size = chunks_.empty() ? REPORT_INITIAL_CAPACITY : CHUNK;
        chunks_.emplace_back();
        chunks_.back().reserve(std::max(size, line_.size()));
      }
      chunks_.back() += line_;
      kept_ += line_.size();
    } else {
      cut_ = true;
    }
    // Emptied in place, because write_report holds a reference to this buffer for the whole run.
    line_.clear();
  }

  void write_line(std::string_view text) {
    line_ += text;
    end_line();
  }

  bool cut() const { return cut_; }
  std::uint64_t total() const { return total_; }
  std::size_t kept() const { return kept_; }

  // Copies the kept text to `out`, which must hold kept() bytes.
  void copy_to(char* out) const {
    for (const std::string& c : chunks_) {
      std::memcpy(out, c.data(), c.size());
      out += c.size();
    }
  }

 private:
  static constexpr std::size_t CHUNK = 1 << 20;
  std::uint64_t capacity_;
  std::vector<std::string> chunks_;
  std::size_t kept_ = 0;
  std::string line_;
  std::uint64_t total_ = 0;
  bool cut_ = false;
};

// Demangling with a memo for long names, which hostile files can repeat many times.
class Demangler {
 public:
  // The result lives in scratch_ or in the memo and may be overwritten or dropped by the next
  // call, so it must be used before another name is demangled.
  const std::optional<std::string>& operator()(std::string_view name) {
    if (name.size() < 256) {
      scratch_ = demangle(name);
      return scratch_;
    }
    auto key = std::make_pair(name.data(), name.size());
    auto it = memo_.find(key);
    if (it == memo_.end()) {
      if (memo_.size() >= MEMO_LIMIT) {
        memo_.clear();  // a cache, not a record of every name
      }
      it = memo_.emplace(key, demangle(name)).first;
    }
    return it->second;
  }

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<const char*, std::size_t>& k) const {
      return std::hash<const void*>()(k.first) ^ (k.second * 0x9E3779B97F4A7C15ull);
    }
  };
  static constexpr std::size_t MEMO_LIMIT = 65536;
  std::optional<std::string> scratch_;
  std::unordered_map<std::pair<const char*, std::size_t>, std::optional<std::string>, KeyHash>
      memo_;
};

// Appends a name converted with replacement characters and escaped; returns its width.
std::size_t append_lossy_escaped(std::string& out, std::string_view name, std::string& scratch) {
  if (plimbar::is_valid_utf8(name)) {
    return append_escaped(out, name);
  }
  // The name is read after the scratch text is cleared, so it must not be a view into scratch
  // itself.
  scratch.clear();
  plimbar::append_utf8_lossy(scratch, name);
  return append_escaped(out, scratch);
}

void write_report(ByteView in, ReportWriter& w) {
  ParseResult parsed = parse_executable(in);
  std::string& l = w.line();
  if (parsed.error) {
    l += "Failed to parse executable: ";
    l += *parsed.error;
    w.end_line();
    return;
  }
  const ExeInfo& info = parsed.info;
  Demangler demangled;
  std::string scratch;

  w.write_line("== Executable info ==");
  l += "  Format:     ";
  l += info.format;
  l += info.bits64 ? " 64-bit, " : " 32-bit, ";
  l += info.big_endian ? "big-endian" : "little-endian";
  w.end_line();
  l += "  Arch:       ";
  l += info.arch;
  w.end_line();
  l += "  Entry:      ";
  append_hex18(l, info.entry);
  w.end_line();
  l += "  File size:  ";
  l += grouped(in.size());
  l += " bytes";
  w.end_line();
  w.write_line("");

  // Dependencies: names that are not UTF-8 or empty are left out.
  std::vector<std::string_view> deps;
  for (std::string_view d : info.dependencies) {
    if (!d.empty() && plimbar::is_valid_utf8(d)) {
      deps.push_back(d);
    }
  }
  // The count is taken after filtering so that it matches the lines printed: three names of which
  // one is empty give 2.
  l += "== Dependencies (";
  append_dec(l, deps.size());
  l += ") ==";
  w.end_line();
  for (std::string_view d : deps) {
    l += "  ";
    append_escaped(l, d);
    w.end_line();
  }
  if (deps.empty()) {
    w.write_line("  (none)");
  }
  w.write_line("");

  l += "== Sections (";
  append_dec(l, info.sections.size());
  l += ") ==";
  w.end_line();
  l += "  Name                       Address              Size             Kind";
  w.end_line();
  for (const Section& s : info.sections) {
    l += "  ";
    std::size_t width;
    if (s.name && plimbar::is_valid_utf8(*s.name)) {
      width = append_escaped(l, *s.name);
    } else {
      l += "<?>";
      width = 3;
    }
    pad_to(l, width, 26);
    l += ' ';
    append_hex18(l, s.address);
    l += "   ";
    std::size_t before = l.size();
    append_dec(l, s.size);
    pad_to(l, l.size() - before, 16);
    l += ' ';
    l += s.kind;
    w.end_line();
  }
  w.write_line("");

  // A failure here replaces the export list alone; imports and symbols are still printed.
  if (info.exports_error) {
    w.write_line("== Exports ==");
    l += "  Error reading exports: ";
    l += *info.exports_error;
    w.end_line();
  } else {
    l += "== Exports (";
    append_dec(l, info.exports.size());
    l += ") ==";
    w.end_line();
    // Built apart from the line because targets are right-aligned: the padding goes in front, and
    // its size depends on the finished width. The target abs 0x10 is 8 wide and gets 10 spaces.
    std::string target;
    for (const Export& e : info.exports) {
      target.clear();
      std::size_t target_width = 0;
      switch (e.kind) {
        case TargetKind::Address:
          append_hex18(target, e.value);
          target_width = 18;
          break;
        case TargetKind::Absolute:
          target += "abs ";
          append_hex(target, e.value);
          target_width = target.size();
          break;
        case TargetKind::ThreadLocal:
          target += "tls+";
          append_hex(target, e.value);
          target_width = target.size();
          break;
        case TargetKind::Resolver:
          target += "resolver ";
          append_hex(target, e.value);
          target_width = target.size();
          break;
        case TargetKind::Reexport: {
          target += "reexport [";
          // The 10 is the length of the text up to and including the bracket. Library and name add
          // the width returned by the escaping, not their size in bytes.
          target_width = 10 + append_lossy_escaped(target, e.reexport_library, scratch);
          target += "] ";
          target_width += 2;
          if (!e.reexport_has_name) {
            std::size_t before = target.size();
            target += '#';
            append_dec(target, e.reexport_ordinal);
            target_width += target.size() - before;
          } else {
            // The Mach-O reader leaves this name empty when the re-exported symbol is called the
            // same as the export, so the export's own name stands in.
            std::string_view name = e.reexport_name.empty() ? e.export_name() : e.reexport_name;
            target_width += append_lossy_escaped(target, name, scratch);
          }
          break;
        }
      }
      l += "  ";
      pad_to(l, target_width, 18);
      l += target;
      l += "  ";
      if (!e.has_name) {
        l += '#';
        append_dec(l, e.ordinal);
        w.end_line();
        continue;
      }
      std::string_view name = e.export_name();
      bool valid = plimbar::is_valid_utf8(name);
      append_lossy_escaped(l, name, scratch);
      w.end_line();
      std::string converted;
      if (!valid) {
        plimbar::append_utf8_lossy(converted, name);
      }
      const auto& d = demangled(valid ? name : std::string_view(converted));
      if (d) {
        // Two spaces, the 18-column target and two more make 22, which puts the demangled form
        // under the name unless the target was wider.
        l.append(22, ' ');
        append_lossy_escaped(l, *d, scratch);
        w.end_line();
      }
    }
    if (info.exports.empty()) {
      w.write_line("  (none)");
    }
  }
  w.write_line("");

  if (info.pe_imports && info.imports_error) {
    w.write_line("== Imports ==");
    l += "  Error reading imports: ";
    l += *info.imports_error;
    w.end_line();
  } else {
    l += "== Imports (";
    append_dec(l, info.imports.size());
    l += ") ==";
    w.end_line();
    for (const Import& imp : info.imports) {
      if (info.pe_imports) {
        l += "  [";
        std::size_t before = l.size();
        if (plimbar::is_valid_utf8(imp.library)) {
          append_escaped(l, imp.library);
        } else {
          l += "<invalid>";
        }
        std::size_t library_bytes = l.size() - before;
        l += "]  ";
        if (!imp.has_name) {
          l += '#';
          append_dec(l, imp.ordinal);
          w.end_line();
          continue;
        }
        bool valid = plimbar::is_valid_utf8(imp.name);
        append_lossy_escaped(l, imp.name, scratch);
        w.end_line();
        std::string converted;
        if (!valid) {
          plimbar::append_utf8_lossy(converted, imp.name);
        }
        const auto& d = demangled(valid ? imp.name : std::string_view(converted));
        if (d) {
          // The brackets with their spaces take 3 characters on each side, hence the 6: after a
          // library of 12 ASCII characters the demangled name is indented by 18 and starts below
          // the raw one.
          l.append(library_bytes + 6, ' ');
          append_lossy_escaped(l, *d, scratch);
          w.end_line();
        }
      } else {
        l += "  ";
        // Here an unreadable name is replaced outright and not demangled, whereas the PE branch
        // prints it with replacement characters.
        if (!plimbar::is_valid_utf8(imp.name)) {
          l += "<invalid>";
          w.end_line();
          continue;
        }
        append_escaped(l, imp.name);
        w.end_line();
        if (const auto& d = demangled(imp.name)) {
          l += "  ";
          append_lossy_escaped(l, *d, scratch);
          w.end_line();
        }
      }
    }
    if (info.imports.empty()) {
      w.write_line("  (none)");
    }
  }
  w.write_line("");

  l += "== Symbols (";
  append_dec(l, info.symbols.size());
  l += ") ==";
  w.end_line();
  for (const Symbol& s : info.symbols) {
    l += "  ";
    l += s.letter;
    l += "  ";
    append_hex18(l, s.address);
    l += "  ";
    if (!plimbar::is_valid_utf8(s.name)) {
      l += "<invalid>";
      w.end_line();
      continue;
    }
    append_escaped(l, s.name);
    w.end_line();
    if (const auto& d = demangled(s.name)) {
      // Indent, letter, gap, address and gap come to 2 + 1 + 2 + 18 + 2 = 25 columns, the place
      // where the name started.
      l.append(25, ' ');
      append_lossy_escaped(l, *d, scratch);
      w.end_line();
    }
  }
  if (info.symbols.empty()) {
    w.write_line("  (none \xE2\x80\x94 binary may be stripped)");
  }
  w.write_line("");
}

std::string cut_note(std::uint64_t left_out) {
  return "[report cut here: " + grouped(left_out) + " more bytes left out]\n";
}

}  // namespace

void build_exe_report(std::span<const std::uint8_t> input, std::string& out) {
  ReportWriter w(std::numeric_limits<std::uint64_t>::max());
  write_report(ByteView(input.data(), input.size()), w);
  std::size_t at = out.size();
  out.resize(at + w.kept());
  w.copy_to(out.data() + at);
}

std::vector<std::uint8_t> render_exe_report(std::span<const std::uint8_t> input,
                                            std::uint64_t capacity) {
  ReportWriter w(capacity);
  write_report(ByteView(input.data(), input.size()), w);
  std::vector<std::uint8_t> out(w.kept());
  w.copy_to(reinterpret_cast<char*>(out.data()));
  if (w.cut()) {
    // Make room for the note: drop whole lines from the end until it fits. The note is sized
    // for the largest count it could show, so the final one is never longer.
    const std::size_t room = cut_note(w.total()).size();
    std::size_t keep = out.size();
    while (keep > 0 && keep + room > capacity) {
      // The kept text ends with a newline at keep - 1, so the search starts one byte before it.
      // For ab, newline, cd, newline, keep is 6, prev stops at 4 and keep becomes 3. When no
      // earlier newline exists, prev reaches 1 and everything goes.
      std::size_t prev = keep;
      while (prev > 1 && out[prev - 2] != '\n') {
        --prev;
      }
      keep = prev > 1 ? prev - 1 : 0;
    }
    out.resize(keep);
    // If the capacity is below the room set aside for the note, all lines have been dropped and
    // the result is empty.
    if (keep + room <= capacity) {
      // Counts the lines dropped just now as well as those the writer never kept.
      std::string note = cut_note(w.total() - keep);
      out.insert(out.end(), note.begin(), note.end());
    }
  }
  return out;
}

}  // namespace exelens
