#pragma once
// The connection form and the saved shares behind it: building the form from the enabled
// network plugins, reading a saved share back out of a confirmed form, and prefilling the form
// from a saved share. Nothing here touches the credential store; callers load and store the
// password on the blocking pool.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialog.hpp"
#include "config/config.hpp"
#include "plugin_host/manifest.hpp"

namespace plimbar::app {

struct ConnectionDialog {
  // The form over the enabled manifests that are network stores with a connection form, with
  // `requested` selected (the last one when the request is past the end); none when no plugin
  // offers a connection.
  static std::optional<dlg::Connect> create(const std::vector<plugin_host::PluginManifest>& enabled,
                                            std::uint64_t requested);
};

// A port text as the share keeps it: decimal, one leading "+" allowed; anything else, an empty
// text, a lone sign or a value above 65535 gives 0.
std::uint16_t parse_port_text(std::string_view text);

// The share a confirmed form describes, and the password typed into its secret field (the
// last secret field wins; empty when none was typed).
struct FormShare {
  config::NetworkShare share;
  std::string password;
};
FormShare share_from_form(const dlg::Connect& form);

// The form of a saved share: its plugin selected (none when no enabled plugin has the share's
// scheme), `save` on, the name from the label and every field by its key; a secret field takes
// `secret` when one is given.
std::optional<dlg::Connect> prefilled_connect(
    const std::vector<plugin_host::PluginManifest>& enabled, const config::NetworkShare& share,
    const std::optional<std::string>& secret);

// Whether the form asks for a password (one of its fields is a secret).
bool form_has_secret(const dlg::Connect& form);
// Whether some secret field of the form is still empty.
bool form_secret_missing(const dlg::Connect& form);

// The plugin values with the secret ones emptied, and the secret values in field order: the
// first go on the plugin's command line, the second reach it over its standard input.
struct SplitValues {
  std::vector<std::string> args;
  std::vector<std::string> secrets;
};
SplitValues split_secret_values(const std::vector<plugin_host::FieldSpec>& fields,
                                const std::vector<std::string>& values);

}  // namespace plimbar::app
