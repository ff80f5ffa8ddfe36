#pragma once
// The descriptor owner lives in libs/common; this path stays for code that includes it through
// the POSIX layer.
#include <plimbar/unique_fd.hpp>
