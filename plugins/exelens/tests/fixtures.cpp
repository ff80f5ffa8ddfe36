/*
 * Builds sample executables, libraries and objects on demand with the installed compilers and
 * linkers, and offers helpers to run commands and pick reports apart. A test asks fixture() for a
 * name; the matching recipe writes its sources into one shared scratch directory, runs the tools
 * through sh(), and the output's path comes back. Each recipe runs at most once per process, even
 * when several threads ask, and a failure is kept and rethrown to every caller. The report helpers
 * pass bytes to the report builder and split the text into lines and titled blocks.
 */
#include "fixtures.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include <testkit/testkit.hpp>

#include "exe_report.hpp"

namespace exelens_test {
namespace {

// Sources the fixtures are built from.
constexpr const char* C_PROGRAM = R"(#include <stdio.h>
#include <math.h>
int counter = 1;
__thread int tls_var = 2;
static int impl(void) { return 3; }
static int (*resolve_fn(void))(void) { return impl; }
int ifunc_fn(void) __attribute__((ifunc("resolve_fn")));
int main(int argc, char** argv) {
  (void)argv;
  printf("%d\n", (int)sqrt((double)argc) + counter + tls_var + ifunc_fn());
  return 0;
}
)";

// Shared by the ELF object and the coff_ recipes. The ELF recipe passes -fcommon so that
// common_var becomes a common symbol instead of landing in .bss.
constexpr const char* C_OBJECT = R"(int common_var;
int counter = 1;
__thread int tls_var = 2;
static int impl(void) { return 3; }
static int (*resolve_fn(void))(void) { return impl; }
int ifunc_fn(void) __attribute__((ifunc("resolve_fn")));
extern int undefined_fn(int);
int use(int x) { return undefined_fn(x) + common_var + tls_var + ifunc_fn(); }
__asm__(".globl abs_sym\n.set abs_sym, 0x1234");
)";

// Mixes mangled C++ names with extern "C" ones, and adds a thread-local, an ifunc and an absolute
// symbol, so one library gives many kinds of dynamic symbol.
constexpr const char* CXX_LIBRARY = R"(#include <cmath>
#include <string>
namespace plim {
struct Widget {
  int size() const;
  static double area(double r);
};
int Widget::size() const { return 4; }
double Widget::area(double r) { return std::sqrt(r) * 3.0; }
std::string greet(const std::string& who) { return "hi " + who; }
}  // namespace plim
extern "C" int exported_c(int x) { return x + 1; }
__thread int lib_tls = 5;
int lib_data = 7;
static int impl() { return 3; }
extern "C" int (*resolve_lib(void))() { return impl; }
extern "C" int lib_ifunc() __attribute__((ifunc("resolve_lib")));
__asm__(".globl lib_abs\n.type lib_abs, @object\n.set lib_abs, 0x4242");
)";

// Includes no headers, so clang can compile it for a foreign target without that target's system
// files. It gives one defined function, one data item and one undefined reference.
constexpr const char* CROSS_SOURCE = R"(int g = 3;
extern int ext(int);
int f(int x) { return ext(x) + g; }
)";

constexpr const char* WIN_DLL = R"(__declspec(dllexport) int named_fn(int x) { return x + 1; }
__declspec(dllexport) int data_item = 5;
int hidden_fn(int x) { return x * 2; }
)";

// Covers the different export forms: by name, as data, by ordinal 7 with no name, and forwarded to
// another DLL by name or by ordinal 12. hidden_fn has no dllexport in the source, so it is
// exported through this file alone.
constexpr const char* WIN_DLL_DEF = R"(LIBRARY mylib.dll
EXPORTS
  named_fn
  data_item DATA
  by_ordinal=hidden_fn @7 NONAME
  forwarded = KERNEL32.Sleep
  forwarded_ord = OTHER.#12
)";

// NONAME makes the second function importable by ordinal 5 only, so the executable linked against
// it holds both an import by name and one by ordinal.
constexpr const char* WIN_IMPORT_DEF = R"(LIBRARY extlib.dll
EXPORTS
  ext_by_name
  ext_by_ord @5 NONAME
)";

constexpr const char* WIN_SECOND_DEF = R"(LIBRARY Second.DLL
EXPORTS
  second_fn
)";

constexpr const char* WIN_EXE = R"(int ext_by_name(int);
int ext_by_ord(int);
int second_fn(int);
int mainCRTStartup(void) { return ext_by_name(1) + ext_by_ord(2) + second_fn(3); }
)";

// These are the mangled forms of plim::Widget::Widget(int) and compute(int, double). They must
// match the declarations in MINGW_EXE, or the link fails with undefined symbols.
constexpr const char* MINGW_DEF = R"(LIBRARY cxxlib12.dll
EXPORTS
  _ZN4plim6WidgetC1Ei
  _Z7computeid
)";

constexpr const char* MINGW_EXE = R"(namespace plim { struct Widget { Widget(int); }; }
double compute(int, double);
extern "C" int mainCRTStartup() { plim::Widget w(3); return (int)compute(1, 2.0); }
)";

// Takes the place of the system library, so no macOS SDK is needed to link. The asm label gives
// dyld_stub_binder its exact name without the usual leading underscore; _tlv_bootstrap is what
// thread-local variables such as lib_tls refer to.
constexpr const char* MACHO_STUB = R"(void stub_binder(void) __asm__("dyld_stub_binder");
void stub_binder(void) {}
void _tlv_bootstrap(void) {}
int sys_fn(int x) { return x; }
)";

constexpr const char* MACHO_WEAK = "int weak_fn(int x) { return x * 2; }\n";

constexpr const char* MACHO_LIB = R"(extern "C" int sys_fn(int);
namespace ns { int lib_fn(int x) { return sys_fn(x); } }
extern "C" int lib_data;
int lib_data = 4;
__thread int lib_tls = 1;
__asm__(".globl _lib_abs\n_lib_abs = 0x4242");
)";

// weak_import lets the program load when weak_fn is absent; its address is then null, which is why
// it is tested before the call.
constexpr const char* MACHO_MAIN = R"(extern int sys_fn(int);
extern int weak_fn(int) __attribute__((weak_import));
int main(void) { return sys_fn(1) + (weak_fn ? weak_fn(2) : 0); }
)";

// Writes the source while the caller is still putting its command string together, so the file
// exists before sh() starts. It returns the bare name, which works because commands run in
// work_dir(). Recipes may run at the same time, so each needs file names of its own.
std::string src(const std::string& name, const char* text) {
  write_file(work_dir() / name, text);
  return name;
}

// Maps a fixture's name to the steps that build it. The table only stores the steps; nothing is
// compiled until fixture() runs an entry. A recipe may call fixture() for another name it depends
// on, but never for its own, since it would wait for itself forever.
const std::map<std::string, std::function<void()>>& recipes() {
  static const std::map<std::string, std::function<void()>> r = [] {
    std::map<std::string, std::function<void()>> m;
    m["elf_exe"] = [] { sh("gcc -O1 -no-pie -o elf_exe " + src("prog.c", C_PROGRAM) + " -lm"); };
    m["elf_pie"] = [] {
      sh("gcc -O1 -pie -fPIE -o elf_pie " + src("prog_pie.c", C_PROGRAM) + " -lm");
    };
    m["elf_so"] = [] {
      // --no-as-needed keeps libm among the library's dependencies even if the linker finds no
      // symbol that needs it.
      sh("g++ -O1 -shared -fPIC -o elf_so.so " + src("lib.cc", CXX_LIBRARY) +
         " -Wl,--no-as-needed -lm");
    };
    m["elf_obj"] = [] { sh("gcc -O1 -fcommon -c -o elf_obj.o " + src("obj.c", C_OBJECT)); };
    m["elf_stripped"] = [] { sh("strip -o elf_stripped " + fixture("elf_exe").string()); };
    m["elf_archive"] = [] { sh("ar rcs elf_archive.a " + fixture("elf_obj").string()); };
    for (const char* target :
         {"aarch64-linux-gnu", "riscv64-linux-gnu", "powerpc64-linux-gnu", "s390x-linux-gnu",
          "mips-linux-gnu", "armv7-linux-gnueabihf", "i686-linux-gnu", "x86_64-linux-gnux32"}) {
      std::string t = target;
      // The target is captured by value because the recipe runs long after this loop has ended.
      m["cross_" + t] = [t] {
        sh("clang -target " + t + " -O1 -c -o cross_" + t + ".o " +
           src("cross_" + t + ".c", CROSS_SOURCE));
      };
    }
    for (const char* target : {"x86_64", "i686", "aarch64"}) {
      std::string t = target;
      m["coff_" + t] = [t] {
        sh("clang -target " + t + "-pc-windows-msvc -O1 -c -o coff_" + t + ".obj " +
           src("coff_" + t + ".c", C_OBJECT));
      };
    }
    m["pe_dll"] = [] {
      src("dll.def", WIN_DLL_DEF);
      sh("clang -target x86_64-pc-windows-msvc -O1 -c -o dll.obj " + src("dll.c", WIN_DLL) +
         " && lld-link /dll /noentry /nodefaultlib /def:dll.def dll.obj /out:pe_dll.dll");
    };
    m["pe_exe"] = [] {
      src("extlib.def", WIN_IMPORT_DEF);
      src("second.def", WIN_SECOND_DEF);
      // llvm-dlltool makes import libraries from the .def files alone, so the DLLs never have to
      // exist. With no C runtime linked in, the entry point must be named explicitly.
      sh("llvm-dlltool -m i386:x86-64 -d extlib.def -l extlib.lib && "
         "llvm-dlltool -m i386:x86-64 -d second.def -l second.lib && "
         "clang -target x86_64-pc-windows-msvc -O1 -c -o exe.obj " +
         src("exe.c", WIN_EXE) +
         " && lld-link /entry:mainCRTStartup /subsystem:console /nodefaultlib exe.obj "
         "extlib.lib second.lib /out:pe_exe.exe");
    };
    m["pe_exe32"] = [] {
      src("extlib32.def", WIN_IMPORT_DEF);
      src("second32.def", WIN_SECOND_DEF);
      sh("llvm-dlltool -m i386 -d extlib32.def -l extlib32.lib && "
         "llvm-dlltool -m i386 -d second32.def -l second32.lib && "
         "clang -target i686-pc-windows-msvc -O1 -c -o exe32.obj " +
         src("exe32.c", WIN_EXE) +
         " && lld-link /entry:mainCRTStartup /subsystem:console /nodefaultlib /safeseh:no "
         "exe32.obj extlib32.lib second32.lib /out:pe_exe32.exe");
    };
    m["pe_mingw"] = [] {
      src("cxxlib.def", MINGW_DEF);
      sh("llvm-dlltool -m i386:x86-64 -d cxxlib.def -l libcxxlib12.a && "
         "clang++ -target x86_64-w64-mingw32 -nostdlib -fuse-ld=lld -O1 -o pe_mingw.exe " +
         src("mingw.cc", MINGW_EXE) + " -Wl,-e,mainCRTStartup -L. -lcxxlib12");
    };
    m["coff_bigobj"] = [] {
      std::string body;
      // With -ffunction-sections each function gets its own section. 66,000 of them exceed the
      // 65,535 that a 16-bit section count can hold, which forces the extended object format.
      for (int i = 0; i < 66000; ++i) {
        body += "int f" + std::to_string(i) + "(void){return " + std::to_string(i) + ";}\n";
      }
      write_file(work_dir() / "big.c", body);
      sh("clang -target x86_64-pc-windows-msvc -ffunction-sections -O0 -c -o coff_bigobj.obj "
         "big.c");
    };
    auto macho = [](const std::string& arch, const std::string& triple) {
      return [arch, triple] {
        std::string ld = "ld64.lld-14 -arch " + arch + " -platform_version macos 11.0 11.0 ";
        std::string p = "macho_" + arch + "_";
        src(p + "stub.c", MACHO_STUB);
        src(p + "weak.c", MACHO_WEAK);
        src(p + "lib.cc", MACHO_LIB);
        src(p + "main.c", MACHO_MAIN);
        sh("clang -target " + triple + " -c " + p + "stub.c -o " + p + "stub.o && " + ld +
           "-dylib -install_name /usr/lib/libSystem.B.dylib " + p + "stub.o -o " + p +
           "libSystem.dylib && clang -target " + triple + " -c " + p + "weak.c -o " + p +
           "weak.o && " + ld + "-dylib -install_name @rpath/libweak.dylib " + p + "weak.o " + p +
           "libSystem.dylib -o " + p + "libweak.dylib && clang++ -target " + triple +
           " -Wno-stdlibcxx-not-found -c " + p + "lib.cc -o " + p + "lib.o && " + ld +
           "-dylib -install_name @rpath/libmy.dylib " + p + "lib.o " + p +
           "libSystem.dylib -reexport_library " + p + "libweak.dylib -o " + p +
           "libmy.dylib && clang -target " + triple + " -c " + p + "main.c -o " + p + "main.o && " +
           ld + p + "main.o " + p + "libSystem.dylib -weak_library " + p + "libweak.dylib -o " + p +
           "prog");
      };
    };
    m["macho_x86_64"] = macho("x86_64", "x86_64-apple-macos11");
    m["macho_arm64"] = macho("arm64", "arm64-apple-macos11");
    m["macho_fat"] = [] {
      sh("llvm-lipo-14 -create " + fixture("macho_x86_64").string() + " " +
         fixture("macho_arm64").string() + " -output macho_fat");
    };
    m["xcoff_obj"] = [] {
      sh("clang -target powerpc-ibm-aix -fintegrated-as -O1 -c -o xcoff_obj.o " +
         src("aix.c", CROSS_SOURCE));
    };
    return m;
  }();
  return r;
}

// Where each fixture's output lands, by name.
fs::path output_of(const std::string& name) {
  // Holds the outputs whose names differ from the fixture's own, mostly by an extension. An entry
  // must agree with the recipe's -o argument, since nothing here checks that the file exists.
  static const std::map<std::string, std::string> special = {
      {"elf_so", "elf_so.so"},
      {"elf_obj", "elf_obj.o"},
      {"elf_archive", "elf_archive.a"},
      {"pe_dll", "pe_dll.dll"},
      {"pe_exe", "pe_exe.exe"},
      {"pe_exe32", "pe_exe32.exe"},
      {"pe_mingw", "pe_mingw.exe"},
      {"coff_bigobj", "coff_bigobj.obj"},
      {"macho_x86_64", "macho_x86_64_prog"},
      {"macho_arm64", "macho_arm64_prog"},
      {"xcoff_obj", "xcoff_obj.o"},
  };
  if (auto it = special.find(name); it != special.end()) {
    return work_dir() / it->second;
  }
  if (name.starts_with("cross_")) {
    return work_dir() / (name + ".o");
  }
  if (name.starts_with("coff_")) {
    return work_dir() / (name + ".obj");
  }
  return work_dir() / name;
}

}  // namespace

// The directory is made on the first call and shared by the whole process, so all fixtures and
// hand-written files live side by side in it.
const fs::path& work_dir() {
  static const testkit::TempDir scratch("exelens-test");
  return scratch.path();
}

// Runs a shell command in work_dir() and returns its standard output, or throws with the captured
// error text if it fails. Only the shell's final status counts: in "a; b" a failure of a goes
// unnoticed, so recipes join their steps with &&.
std::string sh(const std::string& command) {
  // The braces make the redirection cover the whole command, not just its last part. The thread id
  // in the file name keeps parallel builds from overwriting each other's error output.
  std::string full = "cd '" + work_dir().string() + "' && { " + command + "; } 2>'" +
                     (work_dir() / ".stderr").string() + std::to_string(gettid()) + "'";
  FILE* p = popen(full.c_str(), "r");
  if (!p) {
    throw std::runtime_error("popen failed");
  }
  std::string out;
  char buf[65536];
  std::size_t n;
  // Output is drained to its end before pclose, because a command blocked on a full pipe would
  // never exit.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    out.append(buf, n);
  }
  int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string err = read_file(work_dir() / (".stderr" + std::to_string(gettid())));
    throw std::runtime_error("command failed: " + command + "\n" + err);
  }
  return out;
}

// Relies on the exit status of the shell's own lookup, so the program itself is not run.
bool have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Builds the named fixture if nobody has yet, waits until it is ready and returns its path. The
// map keeps a shared future per name, so a failed build is not tried again: later callers get the
// same exception. An unknown name throws before anything is stored.
fs::path fixture(const std::string& name) {
  static std::mutex lock;
  static std::map<std::string, std::shared_future<void>> builds;
  std::shared_future<void> build;
  std::packaged_task<void()> task;
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = builds.find(name);
    if (it == builds.end()) {
      auto recipe = recipes().find(name);
      if (recipe == recipes().end()) {
        throw std::runtime_error("no fixture named " + name);
      }
      task = std::packaged_task<void()>(recipe->second);
      it = builds.emplace(name, task.get_future().share()).first;
    }
    build = it->second;
  }
  // The task runs outside the lock, so different fixtures build in parallel and a recipe can call
  // fixture() itself: elf_stripped asks for elf_exe this way, and would deadlock if the lock were
  // still held. Only the caller that created the entry holds a valid task.
  if (task.valid()) {
    task();  // the first caller builds; later ones wait on the shared result
  }
  build.get();  // rethrows a failed build
  return output_of(name);
}

// Builds several fixtures at once, one thread each, and returns when all are done. Names that
// share a dependency are fine, since fixture() builds it once. get() passes a failed build's
// exception on to the caller.
void prepare(const std::vector<std::string>& names) {
  std::vector<std::future<void>> jobs;
  for (const std::string& n : names) {
    jobs.push_back(std::async(std::launch::async, [n] { fixture(n); }));
  }
  for (auto& j : jobs) {
    j.get();
  }
}

std::string report_of(const fs::path& path) {
  return report_bytes(read_file(path));
}

std::string report_bytes(std::string_view bytes) {
  std::string out;
  exelens::build_exe_report(std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                            out);
  return out;
}

// Splits at newlines and drops them. A final newline adds no empty line, so "a\nb" and "a\nb\n"
// both give two lines, while empty lines in between are kept, which block() needs to find where a
// block ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Returns the lines after the first one that starts with the title, up to the next empty line.
// Passing a prefix such as "== Imports (" avoids having to know the count. A missing title gives
// an empty result, unlike an empty block, which holds the "  (none)" line.
std::vector<std::string> block(const std::string& report, std::string_view title) {
  std::vector<std::string> out;
  bool inside = false;
  for (const std::string& l : lines_of(report)) {
    if (!inside) {
      inside = l.starts_with(title);
      continue;
    }
    if (l.empty()) {
      break;
    }
    out.push_back(l);
  }
  return out;
}

// Returns the full title line, including the count that block() leaves out, or an empty string if
// no line matches.
std::string block_title(const std::string& report, std::string_view title) {
  for (const std::string& l : lines_of(report)) {
    if (l.starts_with(title)) {
      return l;
    }
  }
  return {};
}

std::string trim(std::string_view s) {
  std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string_view::npos) {
    return {};
  }
  std::size_t b = s.find_last_not_of(" \t\r");
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace exelens_test
