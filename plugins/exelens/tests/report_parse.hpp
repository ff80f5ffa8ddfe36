/*
 * Turns the rows that block() cuts from a report into structs. Sections are matched by a regex,
 * symbols by fixed columns and exports by the gap after the target. A demangled name stands on its
 * own deeply indented line, so the symbol and export parsers attach it to the entry pushed last.
 */
#pragma once
// Reads the report's blocks back into values, for comparison with the oracles' output.

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace exelens_test {

struct ReportSection {
  std::string name;
  std::uint64_t address;
  std::uint64_t size;
  std::string kind;
};

struct ReportSymbol {
  char letter;
  std::uint64_t address;
  std::string name;
  std::optional<std::string> demangled;
};

struct ReportExport {
  std::string target;
  std::string name;
  std::optional<std::string> demangled;
};

inline std::vector<ReportSection> report_sections(const std::string& report) {
  std::vector<ReportSection> out;
  auto lines = block(report, "== Sections (");
  // The lazy first group lets a section name contain spaces: it ends at the gap before the
  // 16-digit address.
  static const std::regex re(R"(^  (.*?) +(0x[0-9a-f]{16})   (\d+) +(\S+)$)");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    if (std::regex_match(lines[i], m, re)) {
      out.push_back({m[1], std::stoull(m[2], nullptr, 16), std::stoull(m[3]), m[4]});
    } else {
      // A row that does not match stays visible as a placeholder instead of vanishing from the
      // comparison.
      out.push_back({"<unparsed: " + lines[i] + ">", 0, 0, ""});
    }
  }
  return out;
}

inline std::vector<ReportSymbol> report_symbols(const std::string& report) {
  std::vector<ReportSymbol> out;
  for (const std::string& l : block(report, "== Symbols (")) {
    if (l.starts_with(std::string(25, ' ')) && !out.empty()) {
      out.back().demangled = l.substr(25);
    } else if (l.size() >= 25 && l[3] == ' ' && l.substr(5, 2) == "0x") {
      // Letter at column 2, address at 5 to 22, name from 25; other lines are skipped.
      out.push_back({l[2], std::stoull(l.substr(5, 18), nullptr, 16), l.substr(25), std::nullopt});
    }
  }
  return out;
}

inline std::vector<ReportExport> report_exports(const std::string& report) {
  std::vector<ReportExport> out;
  for (const std::string& l : block(report, "== Exports (")) {
    if (l == "  (none)") {
      continue;
    }
    if (l.starts_with(std::string(22, ' ')) && !out.empty()) {
      out.back().demangled = l.substr(22);
      continue;
    }
    // The target is right-aligned in 18 columns; names follow two spaces later.
    std::size_t sep = l.find("  ", l.find_first_not_of(' '));
    out.push_back({trim(l.substr(0, sep)), l.substr(sep + 2), std::nullopt});
  }
  return out;
}

}  // namespace exelens_test
