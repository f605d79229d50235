/*
 * Splits option words into names and values and checks the names against what the command accepts.
 * readFlag handles one option and advances the caller's index when it takes the next word as the
 * value, which is how the loop in readFlags steps over values.
 */
#include "base/console.h"

#include <algorithm>

#include "base/format.h"

namespace tp {

bool isFlagWord(std::string_view word) { return word.size() >= 2 && word[0] == '-'; }

Result<Flag> readFlag(const std::vector<std::string>& words, size_t& i, const std::vector<FlagSpec>& specs) {
  std::string_view a = words[i];
  Flag f;
  // Reads a[1] without a length check, which is why the word must have passed isFlagWord.
  f.name = std::string(a.substr(a[1] == '-' ? 2 : 1));
  bool hasValue = false;
  if (auto eq = f.name.find('='); eq != std::string::npos) {
    f.value = f.name.substr(eq + 1);
    f.name.resize(eq);
    hasValue = true;
  }
  auto spec = std::find_if(specs.begin(), specs.end(), [&](const FlagSpec& s) { return s.name == f.name; });
  if (spec == specs.end()) return Error("flag provided but not defined: -" + f.name, ErrorKind::Invalid);
  // "-name=" already has a value, the empty one, so the next word is left alone.
  if (!hasValue && spec->takesValue) {
    if (i + 1 >= words.size()) return Error("flag needs an argument: -" + f.name, ErrorKind::Invalid);
    // The next word is taken whatever it looks like, even when it starts with "-".
    f.value = words[++i];
  }
  return f;
}

Result<std::map<std::string, std::string>> readFlags(const std::vector<std::string>& words,
                                                     std::initializer_list<std::string_view> names) {
  std::vector<FlagSpec> specs;
  for (std::string_view n : names) specs.push_back({n});
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < words.size(); i++) {
    if (!isFlagWord(words[i])) return Error("unexpected " + quote(words[i]), ErrorKind::Invalid);
    auto f = readFlag(words, i, specs);
    if (!f) return f.error();
    out[f->name] = f->value;
  }
  return out;
}

void printConsole(std::FILE* out, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

}  // namespace tp
