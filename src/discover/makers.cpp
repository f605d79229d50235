/*
 * Finds a printer's maker and model in free text with RE2 patterns. makeOf searches the texts for
 * a maker, modelOf strips the maker from the front of one; both use the one set of patterns held
 * by compiled(), which is built on the first call and not changed after.
 */
#include "discover/makers.h"

#include <re2/re2.h>

#include <memory>
#include <utility>

#include "base/format.h"
#include "base/text.h"

namespace tp {

namespace {

struct MakerPattern {
  const char* maker;
  const char* pattern;
};

// Earlier entries win: a text naming two makers gets the first one.
constexpr MakerPattern kMakers[] = {
    {"Konica Minolta", R"((?i)konica|minolta|bizhub)"},
    {"Develop", R"((?i)\bdevelop\b|\bineo\b)"},
    {"Ricoh", R"((?i)ricoh|aficio|\bnashuatec\b|\brex-?rotary\b|\bgestetner\b|\blanier\b|\bsavin\b)"},
    {"Kyocera", R"((?i)kyocera|taskalfa|ecosys)"},
    {"Utax/TA", R"((?i)\butax\b|triumph-?adler|\bTA\b)"},
    {"Toshiba", R"((?i)toshiba|e-studio)"},
    {"Samsung", R"((?i)samsung)"},
    {"HP", R"((?i)hewlett|\bhp\b|laserjet|officejet|pagewide)"},
    {"Canon", R"((?i)canon|imagerunner|\bir-?adv|i-sensys)"},
    {"Sharp", R"((?i)sharp)"},
    {"Xerox", R"((?i)xerox|versalink|altalink|workcentre)"},
    {"Fujifilm", R"((?i)fuji|apeos|docucentre)"},
    {"Brother", R"((?i)brother)"},
    {"Epson", R"((?i)epson)"},
    {"Lexmark", R"((?i)lexmark)"},
    {"Olivetti", R"((?i)olivetti)"},
    {"OKI", R"((?i)oki\b|okidata)"},
};

constexpr const char* kMakerPrefix =
    R"((?i)^\s*(konica\s*minolta|kyocera(\s*mita)?|hewlett[- ]packard|hp|ricoh|toshiba|samsung|canon|sharp|xerox|fuji\s*xerox|fujifilm|brother|epson|lexmark|olivetti|develop|utax|oki(data)?)\s*)";

struct Compiled {
  // RE2 objects can be neither copied nor moved, so the vector holds pointers to them.
  std::vector<std::pair<std::string, std::unique_ptr<RE2>>> makers;
  std::unique_ptr<RE2> prefix;
};

const Compiled& compiled() {
  // C++ initialises a function's static once even when several threads arrive together, so no lock
  // is needed.
  static const Compiled c = [] {
    Compiled out;
    for (const MakerPattern& m : kMakers) out.makers.emplace_back(m.maker, std::make_unique<RE2>(m.pattern));
    out.prefix = std::make_unique<RE2>(kMakerPrefix);
    return out;
  }();
  return c;
}

}  // namespace

void compileMakerPatterns() { (void)compiled(); }

std::string makeOf(const std::vector<std::string>& texts) {
  const Compiled& c = compiled();
  // Texts are the outer loop: a first text with Lexmark and a second with Ricoh gives Lexmark,
  // though Ricoh stands earlier in the table.
  for (const std::string& t : texts) {
    for (const auto& [maker, re] : c.makers) {
      if (RE2::PartialMatch(t, *re)) return maker;
    }
  }
  return "";
}

std::string modelOf(std::string_view text) {
  std::string s(text);
  // "HP LaserJet 4050 PS" becomes "LaserJet 4050 PS" here and "LaserJet 4050" below.
  RE2::Replace(&s, *compiled().prefix, "");
  std::string_view v = trimSpace(s);
  constexpr std::string_view kPs = " PS";
  if (v.size() >= kPs.size() && v.substr(v.size() - kPs.size()) == kPs) v.remove_suffix(kPs.size());
  return cleanText(trimSpace(v), 120);
}

}  // namespace tp
