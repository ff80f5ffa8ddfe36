#pragma once
// A Fluent (FTL) reader and resolver for the subset the catalogues use: messages with
// multi-line values, variable and message references, string and number literals, and
// select expressions whose keys are plural categories (English, Polish) or literals.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <plimbar/expected.hpp>

namespace plimbar::i18n {

using FluentArgs = std::map<std::string, std::string, std::less<>>;

struct Pattern;
struct Placeable;

class Bundle {
 public:
  // Fails with a description of the first syntax error or duplicated id.
  static plimbar::expected<Bundle, std::string> parse(std::string_view language,
                                                      std::string_view ftl);
  Bundle(Bundle&&) noexcept;
  Bundle& operator=(Bundle&&) noexcept;
  ~Bundle();

  const std::string& language() const { return language_; }
  bool has_message(std::string_view id) const;
  std::vector<std::string> message_ids() const;  // in file order
  // The formatted message; none when the id is unknown or formatting reports any error
  // (a variable not passed, a reference to a message that does not exist).
  std::optional<std::string> format(std::string_view id, const FluentArgs& args = {}) const;

  struct Impl;  // the parsed messages

 private:
  Bundle() = default;
  std::string language_;
  std::unique_ptr<Impl> impl_;
};

// CLDR plural category ("zero", "one", "two", "few", "many", "other") of a number written
// as text, for "en" and "pl"; none when the text is not a number.
std::optional<std::string_view> plural_category(std::string_view language, std::string_view number);

}  // namespace plimbar::i18n
