// The font configuration of svgleam: fontconfig's own configuration plus the built-in font.
#include "font_database.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace svgleam {
namespace {

constexpr const char* CONFIG_HEAD =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
    "<fontconfig>\n";
constexpr const char* CONFIG_TAIL = "</fontconfig>\n";

// Generic family names; a generic name never counts as an installed family.
constexpr std::string_view GENERICS[] = {"serif",     "sans-serif", "cursive", "fantasy",
                                         "monospace", "system-ui",  "emoji",   "math"};
// The generic families that fall back to the built-in font when nothing they name is installed.
constexpr const char* FALLBACK_GENERICS[] = {"serif", "sans-serif", "cursive", "fantasy"};

bool is_generic(std::string_view name) {
  for (auto g : GENERICS)
    if (g == name) return true;
  return false;
}

// Puts the built-in font into an anonymous memory file that lives as long as the process, so
// that fontconfig, FreeType and HarfBuzz can open it by path like any installed font. Empty
// when that fails (the drawing then renders with the system's fonts alone).
std::string embedded_font_path() {
  const int fd = ::memfd_create("svgleam-font", MFD_CLOEXEC);
  if (fd < 0) return {};
  const auto bytes = embedded_font();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return {};
    }
    done += static_cast<std::size_t>(n);
  }
  // The descriptor stays open for the life of the process: the path refers to it.
  return fmt::format("/proc/self/fd/{}", fd);
}

bool parse_rules(FcConfig* config, const std::string& rules) {
  const std::string xml = CONFIG_HEAD + rules + CONFIG_TAIL;
  return FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()),
                                        FcTrue) == FcTrue;
}

// True when the configuration names no font folder of its own.
bool names_no_folder(FcConfig* config) {
  FcStrList* dirs = FcConfigGetConfigDirs(config);
  if (dirs == nullptr) return true;
  const bool none = FcStrListNext(dirs) == nullptr;
  FcStrListDone(dirs);
  return none;
}

// Font folders scanned when the configuration names none.
void add_default_folders(FcConfig* config) {
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr) home = h;
  std::string folders[] = {"/usr/share/fonts/", "/usr/local/share/fonts/",
                           home.empty() ? std::string() : home + "/.fonts",
                           home.empty() ? std::string() : home + "/.local/share/fonts"};
  for (const auto& folder : folders)
    if (!folder.empty() && ::access(folder.c_str(), R_OK | X_OK) == 0)
      FcConfigAppFontAddDir(config, reinterpret_cast<const FcChar8*>(folder.c_str()));
}

// True when some family the configuration prefers for the generic family `generic` is
// installed.
bool generic_is_installed(FcConfig* config, const char* generic) {
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(generic));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  bool found = false;
  FcChar8* name = nullptr;
  for (int i = 0; !found && FcPatternGetString(pattern, FC_FAMILY, i, &name) == FcResultMatch;
       ++i) {
    const std::string_view family(reinterpret_cast<const char*>(name));
    if (!is_generic(family) && family != EMBEDDED_FAMILY) found = has_family(config, family);
  }
  FcPatternDestroy(pattern);
  return found;
}

FcConfig* build_font_database() {
  FcConfig* config = FcConfigCreate();
  const std::string font_path = embedded_font_path();

  // Rules that must run before those of the system's configuration: the built-in font gets
  // its family name when it is scanned, and monospace names it ahead of every family the
  // system prefers for monospace (whose rules insert them in front of "monospace").
  std::string early;
  if (!font_path.empty())
    early += fmt::format(
        "<match target=\"scan\"><test name=\"file\"><string>{}</string></test>"
        "<edit name=\"family\" mode=\"prepend_first\" binding=\"strong\"><string>{}</string></edit>"
        "<edit name=\"familylang\" mode=\"prepend_first\"><string>en</string></edit></match>\n",
        font_path, EMBEDDED_FAMILY);
  early += fmt::format(
      "<match target=\"pattern\"><test name=\"family\"><string>monospace</string></test>"
      "<edit name=\"family\" mode=\"prepend\" binding=\"strong\"><string>{}</string></edit>"
      "</match>\n",
      EMBEDDED_FAMILY);
  parse_rules(config, early);

  // The configuration fontconfig itself would load: FONTCONFIG_FILE, else fonts.conf with
  // the user's and the local files it includes. A missing or broken one leaves the rules above.
  FcConfigParseAndLoad(config, nullptr, FcTrue);
  const bool no_folder = names_no_folder(config);
  FcConfigBuildFonts(config);
  if (no_folder) add_default_folders(config);
  if (!font_path.empty())
    FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(font_path.c_str()));

  // Generic families whose preferred families are all missing fall back to the built-in font.
  // These rules come after the system's, so the built-in font follows the generic name itself,
  // behind the missing families the system inserted before it.
  std::string late;
  for (const char* generic : FALLBACK_GENERICS)
    if (!generic_is_installed(config, generic))
      late += fmt::format(
          "<match target=\"pattern\"><test name=\"family\"><string>{}</string></test>"
          "<edit name=\"family\" mode=\"append\" binding=\"strong\"><string>{}</string></edit>"
          "</match>\n",
          generic, EMBEDDED_FAMILY);
  if (!late.empty()) parse_rules(config, late);

  FcConfigSetCurrent(config);
  return config;
}

}  // namespace

FcConfig* init_font_database() {
  static FcConfig* const config = build_font_database();
  return config;
}

bool has_family(FcConfig* config, std::string_view family) {
  for (FcSetName which : {FcSetApplication, FcSetSystem}) {
    FcFontSet* set = FcConfigGetFonts(config, which);
    if (set == nullptr) continue;
    for (int f = 0; f < set->nfont; ++f) {
      FcChar8* name = nullptr;
      for (int i = 0; FcPatternGetString(set->fonts[f], FC_FAMILY, i, &name) == FcResultMatch; ++i)
        if (std::string_view(reinterpret_cast<const char*>(name)) == family) return true;
    }
  }
  return false;
}

}  // namespace svgleam
