#pragma once
// The process-wide localiser: the English and Polish catalogues built into the program, and
// the lookups `tr` and `tr_args`, which fall back from the chosen language to English and
// then to the message id itself.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "i18n/fluent.hpp"

namespace plimbar::i18n {

// The catalogue texts compiled into the program.
std::string_view english_catalogue();
std::string_view polish_catalogue();

// Stops the process with a panic report when the language id or the catalogue is broken.
Bundle build_bundle(std::string_view language, std::string_view ftl);

using TrArg = std::pair<std::string_view, std::string>;

struct Localizer {
  Bundle english;
  Bundle polish;
  bool use_polish = false;

  // The chosen language, then English, then the id itself.
  std::string lookup(std::string_view id, const FluentArgs& args) const;
};

// Sets the process-wide localiser once; a later call is ignored. Returns whether it was set.
bool set_localizer(Localizer localizer);
// Builds both catalogues and selects Polish when `language` is "pl" in any letter case.
bool init_localizer(std::string_view language);

std::string tr(std::string_view id);
// A name given twice keeps the later value.
std::string tr_args(std::string_view id, std::initializer_list<TrArg> args);
// The named arguments as the bundles take them.
FluentArgs make_args(std::initializer_list<TrArg> args);

}  // namespace plimbar::i18n
