#pragma once
// The state of one testplug process: the folder it serves, its lock and its open streams.
#include <string>

#include <plugin_protocol/runtime.hpp>

namespace testplug {

// How the process answers ReadRange.
enum class ReadMode {
  Exact,  // what was asked
  Short,  // at most a third of what was asked (at least 1 byte)
  Long,   // 100 bytes more than asked
  // Claims ranged local downloads and serves Download; ReadRange past the start fails, so
  // whatever comes after the first chunk came by Download.
  Download,
  LongDownload,      // as Download, writing 100 bytes more than asked
  UnservedDownload,  // claims ranged local downloads but answers Download as unsupported
  BrokenDownload,    // claims them and answers every Download with "download broke"
};

struct TestplugState {
  plugin_protocol::PluginArguments args;  // values[0] is the served folder
  std::string root;                       // the served folder
  std::string password_file;              // "<root>/.testplug-password"
  std::string socket_name;                // argv[1], for Read of "/.socket"
  ReadMode read_mode = ReadMode::Exact;
  bool locked = false;  // a password file exists and Unlock has not matched it yet
  plugin_protocol::StreamTable streams;
};

}  // namespace testplug
