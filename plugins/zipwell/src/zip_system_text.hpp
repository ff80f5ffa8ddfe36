#pragma once
// The system's text of an errno value with its number, "No such file or directory (os error
// 2)", as the archive code reports it. Shared by the files behind zip_archive.hpp only.
#include <string>

namespace zipwell {

std::string system_text(int code);

}  // namespace zipwell
