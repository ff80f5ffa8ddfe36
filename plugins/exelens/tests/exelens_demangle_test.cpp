// Demangling: Itanium names against c++filt, Rust names (legacy and v0) against c++filt with
// the legacy hash removed, and the limits that keep hostile names bounded.

#include <gtest/gtest.h>

#include <regex>

#include "demangle.hpp"
#include "fixtures.hpp"

namespace exelens_test {
namespace {

using exelens::demangle;

// c++filt's output for each name, one per line.
std::vector<std::string> cxxfilt(const std::vector<std::string>& names) {
  std::string input;
  for (const auto& n : names)
    input += n + "\n";
  write_file(work_dir() / "names.txt", input);
  return lines_of(sh("c++filt < names.txt"));
}

TEST(ExelensDemangle, ItaniumAgreesWithCxxfilt) {
  const std::vector<std::string> names = {"_Z3fooi",
                                          "_ZN4plim6Widget4areaEd",
                                          "_ZNK4plim6Widget4sizeEv",
                                          "_ZN2ns6lib_fnEi",
                                          "_ZTVN10__cxxabiv117__class_type_infoE",
                                          "_ZNSt6vectorIiSaIiEE9push_backERKi",
                                          "_ZZ4mainE5local",
                                          "_GLOBAL__sub_I_main.cpp",
                                          "_Z1fIiEvT_",
                                          "_ZN3foo3barEv.cold"};
  auto expected = cxxfilt(names);
  ASSERT_EQ(expected.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // c++filt writes a name it cannot demangle back unchanged.
    std::string want = expected[i] == names[i] ? "<none>" : expected[i];
    EXPECT_EQ(demangle(names[i]).value_or("<none>"), want) << names[i];
  }
}

TEST(ExelensDemangle, RustAgreesWithCxxfiltWithoutTheHash) {
  const std::vector<std::string> legacy = {
      "_ZN4core3fmt9Formatter9write_str17h0123456789abcdefE",
      "_ZN3std2io5stdio6_print17h9f2e1c1b0a0d0e0fE",
      "_ZN71_$LT$Test$u20$$u2b$$u20$$u27$static$u20$as$u20$foo..Bar$LT$Test$GT$$GT$"
      "3bar17h930b740aa94f1d3aE",
      "_ZN4core3ptr85drop_in_place$LT$std..rt..lang_start$LT$$LP$$RP$$GT$..$u7b$$u7b$closure$u7d$$"
      "u7d$$GT$17h0011223344556677E"};
  const std::vector<std::string> v0 = {"_RNvCs1234_7mycrate3foo", "_RNvNtCs1234_7mycrate3bar3baz",
                                       "_RINvCs1234_7mycrate3fooNtB2_3BarEB2_"};
  auto want_legacy = cxxfilt(legacy);
  for (std::size_t i = 0; i < legacy.size(); ++i) {
    std::string w = want_legacy[i];
    w = w.substr(0, w.rfind("::h"));  // c++filt keeps the hash segment
    EXPECT_EQ(demangle(legacy[i]).value_or("<none>"), w) << legacy[i];
  }
  // c++filt also shows v0 crate disambiguators ("mycrate[3c1c0]"); the plain form leaves them out.
  auto want_v0 = cxxfilt(v0);
  for (std::string& w : want_v0)
    w = std::regex_replace(w, std::regex(R"(\[[0-9a-f]+\])"), "");
  for (std::size_t i = 0; i < v0.size(); ++i) {
    EXPECT_EQ(demangle(v0[i]).value_or("<none>"), want_v0[i]) << v0[i];
  }
  // Mach-O's extra underscore and the ".llvm." suffix.
  EXPECT_EQ(demangle("__ZN4core3fmt9Formatter9write_str17h0123456789abcdefE"),
            "core::fmt::Formatter::write_str");
  EXPECT_EQ(demangle("_ZN4core3fmt9Formatter9write_str17h0123456789abcdefE.llvm.1234ABCD@5"),
            "core::fmt::Formatter::write_str");
  EXPECT_EQ(demangle("__RNvCs1234_7mycrate3foo"), want_v0[0]);
  // The forms without the leading underscore.
  EXPECT_EQ(demangle("ZN4core3fmt9Formatter9write_str17h0123456789abcdefE"),
            "core::fmt::Formatter::write_str");
  EXPECT_EQ(demangle("RNvCs1234_7mycrate3foo"), want_v0[0]);
}

TEST(ExelensDemangle, NamesThatDoNotDemangle) {
  for (const char* name : {"main", "printf", "_Z", "_ZN", "R", "_R", "", "_Zjunk!", "i", "_RNvC"}) {
    EXPECT_EQ(demangle(name), std::nullopt) << name;
  }
}

TEST(ExelensDemangle, HostileNamesStayBounded) {
  // Back references that double the output at each level: far past the collection limit.
  std::string doubling = "_Z1fIJ";
  for (int i = 0; i < 40; ++i)
    doubling += "S" + std::string(i == 0 ? "" : std::to_string(i - 1)) + "_";
  doubling += "EEvv";
  auto d = demangle(doubling);
  EXPECT_TRUE(!d || d->size() <= exelens::DEMANGLED_LIMIT);
  // A name whose demangled text passes the limit has no demangled form.
  std::string wide = "_Z1f";
  for (int i = 0; i < 20000; ++i)
    wide += "Pi";
  EXPECT_EQ(demangle(wide), std::nullopt);
  // A very long name is refused before it reaches the demangler's stack arrays.
  std::string huge = "_ZN";
  for (int i = 0; i < 100000; ++i)
    huge += "1a";
  huge += "E";
  EXPECT_EQ(demangle(huge), std::nullopt);
}

}  // namespace
}  // namespace exelens_test
