// Feeds arbitrary text to the Fluent catalogue reader; every message of a catalogue it accepts
// is formatted, with and without arguments, and every number's plural category is asked for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "i18n/fluent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view language : {"en", "pl"}) {
    (void)plimbar::i18n::plural_category(language, text.substr(0, 32));
    auto bundle = plimbar::i18n::Bundle::parse(language, text);
    if (!bundle) {
      if (bundle.error().empty()) __builtin_trap();
      continue;
    }
    const plimbar::i18n::FluentArgs args{{"count", "3"}, {"name", "x"}, {"path", "/a"}};
    for (const auto& id : bundle->message_ids()) {
      if (!bundle->has_message(id)) __builtin_trap();
      (void)bundle->format(id);
      (void)bundle->format(id, args);
    }
  }
  return 0;
}
