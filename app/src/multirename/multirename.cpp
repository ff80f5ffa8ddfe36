#include "multirename/multirename.hpp"

#include <re2/re2.h>

#include <QString>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <plimbar/utf8.hpp>

#include "plugin_host/vfs.hpp"
#include "runtime/logging.hpp"
#include "text_scan/text_case.hpp"

namespace plimbar::multirename {

using plugin_host::VfsError;
using plugin_host::VfsTime;

namespace {

constexpr const char* LOG_TARGET = "plimbar::multirename";

// Calendar date and time of a Unix time in UTC.
struct Civil {
  std::int64_t year = 0;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Years beyond this are out of range (as in common date libraries), so such an entry counts
// as having no time.
constexpr std::int64_t MAX_YEAR = 262143;

std::optional<Civil> to_civil(std::int64_t secs) {
  std::int64_t days = secs / 86400;
  std::int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Days to civil date (proleptic Gregorian), valid over the whole range of `days` here.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  if (c.year > MAX_YEAR || c.year < -MAX_YEAR) return std::nullopt;
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem / 60 % 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

std::string two(unsigned v) {
  return {static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

// A year with at least four digits after its sign.
std::string year_text(std::int64_t year) {
  std::string digits = std::to_string(year < 0 ? -year : year);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return year < 0 ? "-" + digits : digits;
}

std::string counter_text(std::int64_t value, std::uint64_t digits) {
  const std::uint64_t width = std::min<std::uint64_t>(digits == 0 ? 1 : digits, MAX_COUNTER_WIDTH);
  const bool negative = value < 0;
  // The magnitude in unsigned arithmetic, which holds that of the smallest value too.
  const std::uint64_t magnitude = negative ? std::uint64_t{0} - static_cast<std::uint64_t>(value)
                                           : static_cast<std::uint64_t>(value);
  std::string number = std::to_string(magnitude);
  const std::size_t used = number.size() + (negative ? 1 : 0);
  std::string out;
  if (negative) out.push_back('-');
  if (used < width) out.append(width - used, '0');
  out += number;
  return out;
}

void replace_all(std::string& text, std::string_view token, std::string_view by) {
  if (text.find(token) == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(token, pos)) != std::string::npos;
       pos = hit + token.size()) {
    out.append(text, pos, hit - pos);
    out += by;
  }
  out.append(text, pos);
  text = std::move(out);
}

// Byte offset of character k (an ill-formed byte sequence counts as one character).
std::size_t char_offset(std::string_view text, std::uint64_t k) {
  std::size_t pos = 0;
  for (std::uint64_t n = 0; n < k && pos < text.size(); ++n) {
    pos += plimbar::utf8_unit_length(text, pos);
  }
  return pos;
}

std::uint64_t char_count(std::string_view text) {
  return plimbar::utf8_char_count(text);
}

// A run of decimal digits; absent when empty or too long for 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string stem_slice(std::string_view stem, std::string_view a_text, std::string_view b_text) {
  const std::uint64_t len = char_count(stem);
  const auto a = parse_u64(a_text);
  std::uint64_t start = (!a || *a == 0) ? 0 : *a - 1;
  start = std::min(start, len);
  std::uint64_t end = len;
  if (!b_text.empty()) {
    const auto b = parse_u64(b_text);
    end = b ? std::max(std::min(*b, len), start) : start;
  }
  const std::size_t from = char_offset(stem, start);
  const std::size_t to = from + char_offset(stem.substr(from), end - start);
  return std::string(stem.substr(from, to - from));
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string mapped(std::string_view text, bool upper) {
  const QString q = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  return (upper ? q.toUpper() : q.toLower()).toStdString();
}

// Ill-formed byte sequences (names need not be UTF-8) are kept byte for byte.
std::string apply_case(const std::string& name, CaseMode mode) {
  if (mode == CaseMode::None || name.empty()) return name;
  const std::string_view text(name);
  std::string out;
  out.reserve(name.size() + 4);
  if (mode == CaseMode::Upper || mode == CaseMode::Lower) {
    std::size_t run = 0;  // start of the well-formed run not yet mapped
    for (std::size_t pos = 0; pos < text.size();) {
      bool ok = true;
      const std::size_t len = plimbar::utf8_unit_length(text, pos, &ok);
      if (!ok) {
        out += mapped(text.substr(run, pos - run), mode == CaseMode::Upper);
        out.append(text.substr(pos, len));
        run = pos + len;
      }
      pos += len;
    }
    out += mapped(text.substr(run), mode == CaseMode::Upper);
    return out;
  }
  // Title rules change a few characters; the others are copied byte for byte.
  bool upper_next = true;
  for (std::size_t pos = 0; pos < text.size();) {
    bool ok = true;
    const std::size_t len = plimbar::utf8_unit_length(text, pos, &ok);
    const char c = text[pos];
    if (!upper_next || !ok) {
      out.append(text.substr(pos, len));
    } else if (len == 1 && static_cast<unsigned char>(c) < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    } else {
      out += mapped(text.substr(pos, len), true);
    }
    upper_next = mode == CaseMode::TitleAll && len == 1 && (c == ' ' || c == '-' || c == '_');
    pos += len;
  }
  return out;
}

// The new name with every non-overlapping match replaced, left to right. An empty match
// right where the previous match ended is skipped.
std::string search_replace(const std::string& text, const re2::RE2& re, std::string_view replace) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(n));
  std::vector<std::string_view> groups(static_cast<std::size_t>(n));
  const re2::StringPiece input(text.data(), text.size());
  std::string out;
  std::size_t pos = 0;     // where the next search starts
  std::size_t copied = 0;  // text before this is in `out`
  std::optional<std::size_t> last_end;
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, pieces.data(), n)) {
    const std::size_t start = static_cast<std::size_t>(pieces[0].data() - text.data());
    const std::size_t end = start + pieces[0].size();
    if (start == end && last_end && *last_end == start) {
      // Step over one character and search again.
      if (pos >= text.size()) break;
      pos = char_offset(std::string_view(text).substr(pos), 1) + pos;
      continue;
    }
    for (int g = 0; g < n; ++g) {
      groups[static_cast<std::size_t>(g)] =
          pieces[static_cast<std::size_t>(g)].data() == nullptr
              ? std::string_view()
              : std::string_view(pieces[static_cast<std::size_t>(g)].data(),
                                 pieces[static_cast<std::size_t>(g)].size());
    }
    out.append(text, copied, start - copied);
    expand_replacement(out, replace, re, groups);
    copied = end;
    last_end = end;
    if (start == end) {
      if (end >= text.size()) break;
      pos = end + char_offset(std::string_view(text).substr(end), 1);
    } else {
      pos = end;
    }
  }
  out.append(text, copied);
  return out;
}

// The date texts of an entry's time, all empty without one (or out of range).
struct DateTexts {
  std::string ymd, yyyy, yy, mo, dd, hh, mi, ss;

  explicit DateTexts(const std::optional<VfsTime>& mtime) {
    if (!mtime) return;
    const auto c = to_civil(mtime->secs);
    if (!c) return;
    yyyy = year_text(c->year);
    yy = two(static_cast<unsigned>(((c->year % 100) + 100) % 100));
    mo = two(c->month);
    dd = two(c->day);
    hh = two(c->hour);
    mi = two(c->minute);
    ss = two(c->second);
    ymd = yyyy + mo + dd;
  }
};

// A template split once into its literal runs and its name tokens ("[N]" and "[Na:b]", the
// matches of name_token_regex), so that a plan reads each of its two templates once rather
// than once per entry.
class NameTemplate {
 public:
  explicit NameTemplate(std::string_view templ) {
    const re2::RE2& tokens = name_token_regex();
    re2::StringPiece input(templ.data(), templ.size());
    re2::StringPiece m[3];
    std::size_t pos = 0;
    while (pos < templ.size() &&
           tokens.Match(input, pos, templ.size(), re2::RE2::UNANCHORED, m, 3)) {
      const std::size_t start = static_cast<std::size_t>(m[0].data() - templ.data());
      Piece piece;
      piece.text = templ.substr(pos, start - pos);
      piece.token = true;
      if (m[1].data() != nullptr) {
        piece.slice = true;
        piece.a = std::string_view(m[1].data(), m[1].size());
        piece.b = std::string_view(m[2].data(), m[2].size());
      }
      pieces_.push_back(piece);
      pos = start + m[0].size();
    }
    pieces_.push_back(Piece{templ.substr(std::min(pos, templ.size()))});
  }

  // The template for one entry: first the name tokens, then the other tokens, each in the result
  // of the one before.
  std::string expand(std::string_view stem, std::string_view ext, std::string_view folder,
                     std::int64_t counter, std::uint64_t digits, const DateTexts& dates) const {
    std::string text;
    text.reserve(64);
    for (const Piece& p : pieces_) {
      text.append(p.text);
      if (!p.token) continue;
      if (p.slice)
        text += stem_slice(stem, p.a, p.b);
      else
        text.append(stem);
    }
    // Every other token begins with "[": without one there is nothing to replace.
    if (text.find('[') == std::string::npos) return text;
    replace_all(text, "[E]", ext);
    replace_all(text, "[P]", folder);
    if (text.find("[C]") != std::string::npos)
      replace_all(text, "[C]", counter_text(counter, digits));
    replace_all(text, "[YMD]", dates.ymd);
    replace_all(text, "[YYYY]", dates.yyyy);
    replace_all(text, "[YY]", dates.yy);
    replace_all(text, "[MM]", dates.mo);
    replace_all(text, "[DD]", dates.dd);
    replace_all(text, "[HH]", dates.hh);
    replace_all(text, "[mm]", dates.mi);
    replace_all(text, "[SS]", dates.ss);
    return text;
  }

 private:
  // Literal text, then (when `token`) the whole stem or a slice of it.
  struct Piece {
    std::string_view text;
    bool token = false;
    bool slice = false;
    std::string_view a, b;
  };
  std::vector<Piece> pieces_;
};

bool is_case_only_change(std::string_view from, std::string_view to) {
  return from != to && text_scan::to_lower(from) == text_scan::to_lower(to);
}

// Whether the folder of `path` lists an entry named exactly like its last component. Unlike a
// lookup of the path, this tells a separate entry that differs only in letter case from the
// entry itself on a store that ignores case.
plugin_host::VfsResult<bool> lists_exact_name(const plugin_host::Vfs& vfs, std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string folder(slash == std::string_view::npos || slash == 0 ? std::string_view("/")
                                                                         : path.substr(0, slash));
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto listed = vfs.list_dir(folder);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return std::any_of(listed->begin(), listed->end(),
                     [&](const plugin_host::VfsEntry& e) { return e.name == name; });
}

}  // namespace

const re2::RE2& name_token_regex() {
  static const re2::RE2 re(R"(\[N(\d*):(\d*)\]|\[N\])");
  return re;
}

bool is_usable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string expand_name_template(std::string_view templ, std::string_view stem,
                                 std::string_view ext, std::string_view folder,
                                 std::int64_t counter, std::uint64_t digits,
                                 const std::optional<VfsTime>& mtime) {
  return NameTemplate(templ).expand(stem, ext, folder, counter, digits, DateTexts(mtime));
}

std::string unicode_classes(std::string_view p) {
  // The Unicode meaning of the short forms, outside and inside a bracketed class.
  static constexpr std::string_view digit = R"(\p{Nd})";
  static constexpr std::string_view not_digit = R"(\P{Nd})";
  static constexpr std::string_view word = R"(\pL\pM\p{Nd}\p{Pc})";
  static constexpr std::string_view space = R"(\t\n\x{0B}\f\r\x{85}\pZ)";
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      if (e == 'Q') {
        // Literal text up to \E is copied as it stands.
        const std::size_t end = p.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop - 1;
        continue;
      }
      ++i;
      if (e == 'd') {
        out += digit;
      } else if (e == 'D') {
        out += not_digit;
      } else if ((e == 'w' || e == 's') && in_class) {
        out += e == 'w' ? word : space;
      } else if ((e == 'w' || e == 's' || e == 'W' || e == 'S') && !in_class) {
        const bool negated = e == 'W' || e == 'S';
        out += negated ? "[^" : "[";
        out += (e == 'w' || e == 'W') ? word : space;
        out += ']';
      } else {
        // \W and \S inside a class keep their short meaning: a class cannot hold a negated
        // union. Every other escape is copied.
        out += '\\';
        out += e;
      }
      continue;
    }
    if (!in_class && c == '[') {
      in_class = true;
      out += c;
      // A "]" right after "[" or "[^" is a literal member.
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (in_class && c == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const std::size_t end = p.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(p.substr(i, end + 2 - i));
        i = end + 1;
        continue;
      }
    }
    if (in_class && c == ']') in_class = false;
    out += c;
  }
  return out;
}

void expand_replacement(std::string& out, std::string_view rep, const re2::RE2& re,
                        const std::vector<std::string_view>& groups) {
  auto insert_group = [&](std::string_view name) {
    std::uint64_t index = 0;
    bool numeric = true;
    for (char c : name) {
      if (c < '0' || c > '9' || index > (UINT64_MAX - 9) / 10) {
        numeric = false;
        break;
      }
      index = index * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!numeric) {
      const auto& named = re.NamedCapturingGroups();
      const auto it = named.find(std::string(name));
      if (it == named.end()) return;
      index = static_cast<std::uint64_t>(it->second);
    }
    if (index < groups.size()) out += groups[index];
  };
  for (std::size_t i = 0; i < rep.size(); ++i) {
    if (rep[i] != '$' || i + 1 >= rep.size()) {
      out += rep[i];
      continue;
    }
    if (rep[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (rep[i + 1] == '{') {
      const std::size_t close = rep.find('}', i + 2);
      // Only a name (letters, digits, "_") between the braces makes a reference.
      const bool named =
          close != std::string_view::npos && close > i + 2 &&
          std::all_of(rep.begin() + static_cast<std::ptrdiff_t>(i + 2),
                      rep.begin() + static_cast<std::ptrdiff_t>(close), is_name_char);
      if (!named) {
        out += '$';
        continue;
      }
      insert_group(rep.substr(i + 2, close - i - 2));
      i = close;
      continue;
    }
    std::size_t j = i + 1;
    while (j < rep.size() && is_name_char(rep[j]))
      ++j;
    if (j == i + 1) {
      out += '$';
      continue;
    }
    insert_group(rep.substr(i + 1, j - i - 1));
    i = j - 1;
  }
}

std::vector<RenameRow> multi_rename_plan(const std::vector<RenameInput>& inputs,
                                         const RenameForm& form, std::string_view folder) {
  std::unique_ptr<re2::RE2> re;
  if (!form.search.empty()) {
    re2::RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_encoding(re2::RE2::Options::EncodingUTF8);
    re = std::make_unique<re2::RE2>(unicode_classes(form.search), opts);
    if (!re->ok()) re.reset();
  }
  const NameTemplate name_template(form.name_template);
  const NameTemplate ext_template(form.ext_template);
  std::vector<RenameRow> rows;
  rows.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string& name = inputs[i].name;
    const std::size_t dot = name.rfind('.');
    const bool split = dot != std::string::npos && dot > 0;
    const std::string_view stem = split ? std::string_view(name).substr(0, dot) : name;
    const std::string_view ext =
        split ? std::string_view(name).substr(dot + 1) : std::string_view();
    // Wrapping arithmetic: unsigned overflow is defined, the conversion back is modular.
    const auto counter = static_cast<std::int64_t>(static_cast<std::uint64_t>(form.start) +
                                                   static_cast<std::uint64_t>(i) *
                                                       static_cast<std::uint64_t>(form.step));
    const DateTexts dates(inputs[i].mtime);
    std::string new_name = name_template.expand(stem, ext, folder, counter, form.digits, dates);
    const std::string new_ext = ext_template.expand(stem, ext, folder, counter, form.digits, dates);
    if (!new_ext.empty()) {
      new_name += '.';
      new_name += new_ext;
    }
    if (re) new_name = search_replace(new_name, *re, form.replace);
    new_name = apply_case(new_name, form.case_mode);
    rows.push_back({name, std::move(new_name), false});
  }
  std::unordered_map<std::string_view, std::size_t> counts;
  counts.reserve(rows.size());
  for (const auto& row : rows)
    ++counts[row.new_name];
  for (auto& row : rows) {
    row.conflict = !is_usable_name(row.new_name) || counts[row.new_name] > 1;
  }
  return rows;
}

MultiRenameDone run_multi_rename(const plugin_host::VfsHandle& vfs,
                                 const std::vector<std::pair<std::string, std::string>>& pairs,
                                 std::string folder, std::uint8_t side) {
  const auto started = std::chrono::steady_clock::now();
  const std::string scheme = vfs->scheme();
  std::uint64_t failed = 0;
  auto fail = [&](const std::string& error, const std::string& from, const std::string& to) {
    ++failed;
    runtime::log_warn(LOG_TARGET, "multi-rename: rename failed",
                      {{"error", error}, {"from", from}, {"to", to}});
  };
  for (const auto& [from, to] : pairs) {
    // Some stores replace an existing target on rename (FTP's RNTO, SMB): never hand them one.
    // A change of letter case only cannot ask the store for the target, which on a store that
    // ignores case is the entry itself; it looks for the exact name in the folder's listing.
    bool exists = false;
    if (is_case_only_change(from, to)) {
      auto listed = lists_exact_name(*vfs, to);
      if (!listed) {
        fail(listed.error().display(), from, to);
        continue;
      }
      exists = *listed;
    } else {
      auto existing = plugin_host::try_stat(*vfs, to);
      if (!existing) {
        fail(existing.error().display(), from, to);
        continue;
      }
      exists = existing->has_value();
    }
    if (exists) {
      fail(VfsError::already_exists(to).display(), from, to);
      continue;
    }
    if (auto r = vfs->rename(from, to); !r) fail(r.error().display(), from, to);
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  runtime::log_debug(LOG_TARGET, "multi_rename batch done",
                     {{"op", "multi_rename"},
                      {"files", std::to_string(pairs.size())},
                      {"elapsed_ms", std::to_string(elapsed)},
                      {"scheme", scheme}});
  return {side, std::move(folder), failed};
}

}  // namespace plimbar::multirename
