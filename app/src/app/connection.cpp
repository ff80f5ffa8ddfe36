// The connection form and the saved shares behind it.
#include "app/connection.hpp"

#include <algorithm>

namespace plimbar::app {

namespace {

// Strips ASCII white space at both ends, so "  nas " gives "nas"; text made of nothing else gives
// an empty string.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

bool offers_connection(const plugin_host::PluginManifest& m) {
  return m.kind == plugin_host::PluginKind::Vfs && m.connection.has_value();
}

}  // namespace

// `requested` counts only the plugins that offer a connection, not all enabled ones. It is clamped
// to the last of them: 5 with two on offer selects index 1. The empty check must come first, since
// size() - 1 would wrap around on an empty list.
std::optional<dlg::Connect> ConnectionDialog::create(
    const std::vector<plugin_host::PluginManifest>& enabled, std::uint64_t requested) {
  std::vector<const plugin_host::PluginManifest*> offered;
  for (const auto& m : enabled)
    if (offers_connection(m)) offered.push_back(&m);
  if (offered.empty()) return std::nullopt;
  dlg::Connect form;
  for (const auto* m : offered)
    form.plugins.emplace_back(m->id, m->name);
  form.plugin_index = std::min<std::uint64_t>(requested, offered.size() - 1);
  form.fields = offered[form.plugin_index]->connection->fields;
  // Values run parallel to fields by index, and the functions below rely on that pairing.
  for (const auto& f : form.fields)
    form.values.push_back(f.default_value);
  return form;
}

// Returns 0 for anything that is not a port, which is also the value for "unset": "+443" gives
// 443, while "65536", "22a" and "" give 0.
std::uint16_t parse_port_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so long input cannot overflow: the value never passes 655359
    // before it is refused.
    if (value > 65535) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

FormShare share_from_form(const dlg::Connect& form) {
  FormShare out;
  const std::size_t n = std::min(form.fields.size(), form.values.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& field = form.fields[i];
    const std::string& value = form.values[i];
    // Tested before the key names, so a secret goes to `password` and not into the share, whatever
    // its key is.
    if (field.kind == plugin_host::FieldKind::Secret)
      out.password = value;
    else if (field.key == "host")
      out.share.host = value;
    else if (field.key == "user")
      out.share.user = value;
    else if (field.key == "port")
      out.share.port = parse_port_text(value);
    else if (!value.empty())
      out.share.fields[field.key] = value;
  }
  const std::string scheme =
      form.plugin_index < form.plugins.size() ? form.plugins[form.plugin_index].first : "";
  const std::string name = trimmed(form.name);
  // The label falls back from the trimmed name to the host, then to the plugin's id: a blank name
  // with host "nas" gives "nas".
  out.share.label = !name.empty() ? name : !out.share.host.empty() ? out.share.host : scheme;
  out.share.scheme = scheme;
  return out;
}

std::optional<dlg::Connect> prefilled_connect(
    const std::vector<plugin_host::PluginManifest>& enabled, const config::NetworkShare& share,
    const std::optional<std::string>& secret) {
  // Counts with the same filter as ConnectionDialog::create(), so that the index means the same
  // plugin there.
  std::uint64_t index = 0;
  bool found = false;
  for (const auto& m : enabled) {
    if (!offers_connection(m)) continue;
    if (m.id == share.scheme) {
      found = true;
      break;
    }
    ++index;
  }
  if (!found) return std::nullopt;
  auto form = ConnectionDialog::create(enabled, index);
  if (!form) return std::nullopt;
  form->save = true;
  form->name = share.label;
  for (std::size_t i = 0; i < form->fields.size(); ++i) {
    const auto& field = form->fields[i];
    std::string& value = form->values[i];
    if (field.key == "host")
      value = share.host;
    else if (field.key == "port") {
      // An unset port keeps the plugin's default rather than asking for port 0.
      if (share.port != 0) value = std::to_string(share.port);
    } else if (field.key == "user")
      value = share.user;
    else if (field.kind == plugin_host::FieldKind::Secret) {
      // Without a stored secret the field keeps the default that create() filled in.
      if (secret) value = *secret;
    } else if (auto it = share.fields.find(field.key); it != share.fields.end())
      value = it->second;
  }
  return form;
}

bool form_has_secret(const dlg::Connect& form) {
  return std::any_of(form.fields.begin(), form.fields.end(),
                     [](const auto& f) { return f.kind == plugin_host::FieldKind::Secret; });
}

// One empty secret is enough, and a secret field with no value entry counts as empty.
bool form_secret_missing(const dlg::Connect& form) {
  for (std::size_t i = 0; i < form.fields.size(); ++i)
    if (form.fields[i].kind == plugin_host::FieldKind::Secret &&
        (i >= form.values.size() || form.values[i].empty()))
      return true;
  return false;
}

SplitValues split_secret_values(const std::vector<plugin_host::FieldSpec>& fields,
                                const std::vector<std::string>& values) {
  SplitValues out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i < fields.size() && fields[i].kind == plugin_host::FieldKind::Secret) {
      // An empty string holds the secret's place so that later arguments keep their positions:
      // "nas", "pw", "22" with a secret second gives args "nas", "", "22" and secrets "pw".
      out.args.emplace_back();
      out.secrets.push_back(values[i]);
    } else {
      out.args.push_back(values[i]);
    }
  }
  return out;
}

}  // namespace plimbar::app
