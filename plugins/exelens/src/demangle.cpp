#include "demangle.hpp"

#include <csetjmp>
#include <cstring>

// <string.h> already declares basename for C++; keep libiberty from declaring it again.
#define HAVE_DECL_BASENAME 1
extern "C" {
#include <libiberty/demangle.h>
}

namespace exelens {
namespace {

// Longest mangled name handed to the Itanium demangler, which keeps its parse tree in
// stack arrays sized by the name's length.
constexpr std::size_t ITANIUM_INPUT_LIMIT = 32 * 1024;
// Longest name tried at all; no real symbol comes near it.
constexpr std::size_t RUST_INPUT_LIMIT = 256 * 1024;

struct Collector {
  std::string text;
  std::jmp_buf overflow;
};

// Appends a piece of demangled text; past the limit it leaves the demangler at once. The
// callback forms allocate nothing on the heap, so leaving through longjmp loses nothing.
extern "C" void collect(const char* piece, std::size_t length, void* opaque) {
  auto* c = static_cast<Collector*>(opaque);
  if (c->text.size() + length > DEMANGLED_LIMIT) {
    std::longjmp(c->overflow, 1);
  }
  c->text.append(piece, length);
}

// Runs one demangler over a NUL-terminated name; true with the text when it succeeded.
template <class Fn>
bool run(Fn fn, const char* mangled, int options, Collector& c) {
  c.text.clear();
  if (setjmp(c.overflow) != 0) {
    c.text.clear();
    return false;
  }
  return fn(mangled, options, collect, &c) != 0;
}

bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes) {
    if (s.starts_with(p)) {
      return true;
    }
  }
  return false;
}

// Drops a ".llvm." suffix made only of digits, upper-case A to F and '@'.
std::string_view without_llvm_suffix(std::string_view name) {
  auto at = name.find(".llvm.");
  if (at == std::string_view::npos) {
    return name;
  }
  for (char ch : name.substr(at + 6)) {
    bool ok = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F') || ch == '@';
    if (!ok) {
      return name;
    }
  }
  return name.substr(0, at);
}

bool is_v0(std::string_view s) {
  for (std::string_view p :
       {std::string_view("_R"), std::string_view("R"), std::string_view("__R")}) {
    if (s.size() > p.size() && s.starts_with(p) && s[p.size()] >= 'A' && s[p.size()] <= 'Z') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> demangle(std::string_view name) {
  if (name.empty() || name.size() > RUST_INPUT_LIMIT || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  thread_local Collector collector;
  thread_local std::string buffer;
  auto differs = [&](const std::string& text) { return !text.empty() && text != name; };

  // The Rust demangler is handed the "_ZN" and "_R" forms; names may also come without the
  // underscore (Windows tools strip it) or with one more (Mach-O adds it).
  auto rust_form = [&](std::string_view bare_prefix) {
    std::string_view rest = name.substr(name.find(bare_prefix) + bare_prefix.size());
    buffer.assign("_");
    buffer += bare_prefix;
    buffer += rest;
  };
  if (starts_with_any(name, {"_ZN", "ZN", "__ZN"})) {
    rust_form("ZN");
    buffer.resize(without_llvm_suffix(buffer).size());
    if (run(rust_demangle_callback, buffer.c_str(), 0, collector) && differs(collector.text)) {
      return collector.text;
    }
  }
  if (is_v0(name)) {
    rust_form("R");
    if (run(rust_demangle_callback, buffer.c_str(), 0, collector) && differs(collector.text)) {
      return collector.text;
    }
  }
  // Mach-O prefixes every C++ name with one more underscore. A symbol version ("@VER" or
  // "@@VER") is not part of the mangling: the name before it is demangled and the version
  // kept after it.
  std::string_view itanium = name.starts_with("__Z") ? name.substr(1) : name;
  std::string_view version;
  if (auto at = itanium.find('@'); at != std::string_view::npos) {
    version = itanium.substr(at);
    itanium = itanium.substr(0, at);
  }
  if ((itanium.starts_with("_Z") || itanium.starts_with("_GLOBAL_")) &&
      itanium.size() <= ITANIUM_INPUT_LIMIT) {
    buffer.assign(itanium);
    if (run(cplus_demangle_v3_callback, buffer.c_str(), DMGL_PARAMS | DMGL_ANSI, collector)) {
      collector.text += version;
      if (differs(collector.text)) {
        return collector.text;
      }
    }
  }
  return std::nullopt;
}

}  // namespace exelens
