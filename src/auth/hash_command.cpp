/*
 * Checks the command word, takes the value from the arguments or the stream, settles which key
 * applies, and passes both to the hash functions.
 */
#include "auth/hash_command.h"

#include "auth/hashes.h"
#include "base/files.h"
#include "base/format.h"
#include "config/config.h"

namespace tp {

Result<std::string> hashCommand(const std::vector<std::string>& words, const std::string& configPath,
                                const ConfigRules& rules, std::istream& in) {
  const std::string command = words.empty() ? std::string() : words[0];
  if (command != "hash-pin" && command != "hash-card" && command != "hash-password")
    return Error("unknown command " + quote(command));
  if (words.size() < 2) return Error("usage: tarnwey-print " + command + " <value>");
  std::string value = words[1];
  if (value == "-") {
    if (!std::getline(in, value) && value.empty()) return Error("no value on standard input");
    // getline drops only the line feed, so a line ending in CR LF would otherwise put the CR into
    // a password's hash.
    if (!value.empty() && value.back() == '\r') value.pop_back();
  }

  // The key is loaded before the commands part ways, so hash-password also stops when this fails,
  // though its hash does not use the key.
  auto key = loadSiteKey(dirName(configPath));
  if (!key) return key.error();
  if (auto cfg = loadConfig(configPath, rules); cfg && !cfg->hashKey.empty()) *key = cfg->hashKey;

  if (command == "hash-pin") return hmacHex(*key, "pin", value);
  if (command == "hash-card") return hmacHex(*key, "card", normCard(value));
  return hashPassword(value);
}

}  // namespace tp
