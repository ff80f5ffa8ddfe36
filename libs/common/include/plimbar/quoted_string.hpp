#pragma once
// Text as a double-quoted string literal, the form JSON and TOML basic strings share, for every
// target that writes either by hand.
#include <string>
#include <string_view>

namespace plimbar {

struct QuoteStyle {
  bool escape_delete = false;  // U+007F as \u007f too (TOML wants it escaped; JSON does not)
  bool upper_hex = false;      // \u001B rather than \u001b
};

// Appends `text` in double quotes: \" \\ \b \t \n \f \r, \u00xx for the other control
// characters, and every other byte as it stands (UTF-8 is passed through unchecked). Runs of
// plain bytes are copied whole.
inline void append_quoted(std::string& out, std::string_view text, QuoteStyle style = {}) {
  const char* hex = style.upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && !(c == 0x7f && style.escape_delete)) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(esc, sizeof esc);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

}  // namespace plimbar
