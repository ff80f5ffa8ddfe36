// exelens: the preview plugin that answers a render with a text report of an executable,
// shared library or object file.
#include <csignal>
#include <string_view>

#include <plugin_protocol/render_service.hpp>
#include <plugin_protocol/runtime.hpp>

#include "exe_report.hpp"

namespace pp = plugin_protocol;

namespace {

constexpr std::string_view MANIFEST = R"(id = "exeinfo"
name = "Executable info"
version = "@@PLIMBAR_VERSION@@"
kind = "viewer"
exe = "exelens"

[viewer]
extensions = ["exe", "dll", "sys", "so", "dylib", "o", "obj", "elf"]
mime = [
  "application/x-executable",
  "application/x-object",
  "application/x-mach-binary",
  "application/vnd.microsoft.portable-executable",
]
)";

// The report never fails; one that would not fit the output segment is cut at a whole line
// and says how much was left out.
pp::RenderOutcome render(std::span<const std::uint8_t> input, std::uint64_t capacity) {
  return exelens::render_exe_report(input, capacity);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  pp::PreviewProgram program;
  program.hello_id = "exeinfo";
  program.usage = "usage: exelens <socket>";
  program.version = PLIMBAR_PLUGIN_VERSION;
  program.manifests = {pp::ManifestRecord{"", MANIFEST}};
  program.render = render;
  return pp::run_preview_plugin(argc, argv, program);
}
