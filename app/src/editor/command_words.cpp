/*
 * Splits a command line in a single pass over its characters, collecting the current word and a
 * flag that says whether one has begun. Quoted parts and escapes add to that same word, so only an
 * unquoted blank or the end of the line completes it.
 */
#include "editor/command_words.hpp"

namespace plimbar::editor {

std::optional<std::vector<std::string>> split_command_words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // a word has started, even if it is still empty ("")
  // Does nothing when no word has begun, so repeated blanks produce no empty words.
  const auto end_word = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      end_word();
      ++i;
    } else if (c == '#' && !in_word) {
      // Stops before the newline, which the blank branch then handles. A '#' inside a word, as in
      // a#b, is an ordinary character.
      while (i < n && line[i] != '\n')
        ++i;
    } else if (c == '\\') {
      if (i + 1 == n) {
        word.push_back('\\');
        in_word = true;
        ++i;
      } else if (line[i + 1] == '\n') {
        i += 2;  // joins the lines
      } else {
        word.push_back(line[i + 1]);
        in_word = true;
        i += 2;
      }
    } else if (c == '\'') {
      const auto close = line.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      // Appends instead of starting a new word: a'b c'd becomes the single word ab cd.
      word.append(line.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      for (;;) {
        if (i >= n) return std::nullopt;
        const char d = line[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\') {
          if (i + 1 >= n) return std::nullopt;
          const char e = line[i + 1];
          if (e == '\n') {
            i += 2;
          } else if (e == '$' || e == '`' || e == '"' || e == '\\') {
            word.push_back(e);
            i += 2;
          } else {
            // Any other character keeps its backslash and is read in the next round, so "\n" stays
            // a backslash and an n.
            word.push_back('\\');
            ++i;
          }
        } else {
          word.push_back(d);
          ++i;
        }
      }
    } else {
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  end_word();
  return words;
}

}  // namespace plimbar::editor
