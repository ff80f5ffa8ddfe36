#pragma once
// Test support: a scratch folder per test process, shell commands, fixtures compiled on first
// use, and helpers that cut a report into its blocks.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace exelens_test {

namespace fs = std::filesystem;

// The process's scratch folder, removed when the process ends.
const fs::path& work_dir();

// Runs a shell command in the scratch folder; returns its standard output. Throws with the
// command's error output when it fails.
std::string sh(const std::string& command);

// True when the program can be found on PATH.
bool have(const std::string& program);

void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);

// The fixture of that name, built on first use (see fixtures.cpp for the list).
fs::path fixture(const std::string& name);

// Builds several fixtures at once, in parallel.
void prepare(const std::vector<std::string>& names);

// The whole report of a file or of bytes.
std::string report_of(const fs::path& path);
std::string report_bytes(std::string_view bytes);

// The lines of a block: from the line starting with `title` to the empty line, both left out.
std::vector<std::string> block(const std::string& report, std::string_view title);
// The title line of the block whose title starts with `title`.
std::string block_title(const std::string& report, std::string_view title);

std::vector<std::string> lines_of(const std::string& text);
std::string trim(std::string_view s);

}  // namespace exelens_test
