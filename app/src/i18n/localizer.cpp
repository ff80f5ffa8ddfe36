/*
 * Keeps one process-wide pair of message bundles and answers translation lookups from it.
 * init_localizer parses both built-in catalogues and publishes them through an atomic pointer,
 * which tr and tr_args read without a lock. Until that happens, lookups return the message id.
 */
#include "i18n/localizer.hpp"

#include <atomic>

#include "runtime/crash_report.hpp"

// Defined in the source generated from en.ftl and pl.ftl at build time.
extern const char plimbar_catalogue_en[];
extern const unsigned long plimbar_catalogue_en_size;
extern const char plimbar_catalogue_pl[];
extern const unsigned long plimbar_catalogue_pl_size;

namespace plimbar::i18n {
namespace {

std::atomic<const Localizer*> g_localizer{nullptr};

// Two or three lowercase ASCII letters, so a tag with a region such as "en-US" is refused.
bool valid_language_id(std::string_view id) {
  if (id.size() < 2 || id.size() > 3) return false;
  for (char c : id) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

std::string lookup(std::string_view id, const FluentArgs& args) {
  const Localizer* l = g_localizer.load(std::memory_order_acquire);
  if (l == nullptr) return std::string(id);
  return l->lookup(id, args);
}

}  // namespace

std::string Localizer::lookup(std::string_view id, const FluentArgs& args) const {
  if (use_polish) {
    // A Polish message that exists but fails to format, for example for a missing argument, also
    // falls through to English.
    if (auto s = polish.format(id, args)) return *s;
  }
  if (auto s = english.format(id, args)) return *s;
  return std::string(id);
}

FluentArgs make_args(std::initializer_list<TrArg> args) {
  FluentArgs map;
  for (const auto& [name, value] : args)
    map.insert_or_assign(std::string(name), value);
  return map;
}

std::string_view english_catalogue() {
  return {plimbar_catalogue_en, plimbar_catalogue_en_size};
}
std::string_view polish_catalogue() {
  return {plimbar_catalogue_pl, plimbar_catalogue_pl_size};
}

Bundle build_bundle(std::string_view language, std::string_view ftl) {
  if (!valid_language_id(language)) runtime::panic("valid language identifier");
  auto bundle = Bundle::parse(language, ftl);
  if (!bundle) {
    // Relies on the wording of the duplicate-id error in Bundle::parse.
    if (bundle.error().find("defined twice") != std::string::npos) {
      runtime::panic("no message-key conflicts: " + bundle.error());
    }
    runtime::panic("valid .ftl resource: " + bundle.error());
  }
  return std::move(*bundle);
}

bool set_localizer(Localizer localizer) {
  static std::atomic<bool> claimed{false};
  // The exchange lets exactly one caller through, even when several race. Until the store below,
  // lookups still return ids.
  if (claimed.exchange(true)) return false;
  // Lives for the rest of the process; read without locks from any thread.
  g_localizer.store(new Localizer(std::move(localizer)), std::memory_order_release);
  return true;
}

bool init_localizer(std::string_view language) {
  // Setting bit 0x20 lowers an ASCII letter: 'P' (0x50) becomes 'p' (0x70). "pl-PL" fails the size
  // test and selects English.
  bool polish = language.size() == 2 && (language[0] | 0x20) == 'p' && (language[1] | 0x20) == 'l';
  return set_localizer(Localizer{build_bundle("en", english_catalogue()),
                                 build_bundle("pl", polish_catalogue()), polish});
}

std::string tr(std::string_view id) {
  return lookup(id, {});
}

std::string tr_args(std::string_view id, std::initializer_list<TrArg> args) {
  return lookup(id, make_args(args));
}

}  // namespace plimbar::i18n
