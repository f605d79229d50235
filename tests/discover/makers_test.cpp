/*
 * Pins down how a maker and a model are read from the free text printers give about themselves.
 * makeOf goes through its texts in order and stops at the first that names a maker; within one
 * text the order of the maker table decides. modelOf removes the maker's name and a final " PS",
 * and tidies the spacing.
 */
#include <gtest/gtest.h>

#include "discover/makers.h"

namespace tp {
namespace {

TEST(MakeOf, TableOrderAndTextOrder) {
  struct Case {
    std::vector<std::string> texts;
    const char* make;
  } cases[] = {
      {{"KONICA MINOLTA bizhub C300i"}, "Konica Minolta"},
      {{"Develop ineo+ 450i"}, "Develop"},
      {{"bizhub by Develop"}, "Konica Minolta"},  // both match: the table order wins
      {{"ineo 250"}, "Develop"},
      {{"Developer station"}, ""},                  // \bdevelop\b needs a whole word
      {{"NRG Aficio MP C3003"}, "Ricoh"},
      {{"TASKalfa 3253ci"}, "Kyocera"},
      {{"TA 3005ci"}, "Utax/TA"},
      {{"Hewlett-Packard LaserJet M607"}, "HP"},
      {{"hp color"}, "HP"},
      {{"chpx"}, ""},
      {{"Canon iR-ADV C5535"}, "Canon"},
      {{"OKI C824"}, "OKI"},
      {{"okies"}, ""},
      {{"FUJI XEROX DocuCentre"}, "Xerox"},  // Xerox comes before Fujifilm in the table
      {{"", "Brother HL-L8360CDW"}, "Brother"},
      // The first text that names a maker wins, whatever the table order.
      {{"Lexmark CX725", "Konica Minolta"}, "Lexmark"},
      {{"Unknown box", "plain"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(makeOf(c.texts), c.make) << ::testing::PrintToString(c.texts);
}

// A name that is only a maker leaves an empty model, and an unknown maker stays in the text.
// Control characters count as spaces: "Xerox\x01VersaLink\t" splits into maker and model.
TEST(ModelOf, PrefixesAndThePostScriptEnding) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Hewlett-Packard LaserJet M607 PS", "LaserJet M607"},
      {"  KONICA MINOLTA  bizhub C300i", "bizhub C300i"},
      {"Kyocera Mita TASKalfa 3253ci", "TASKalfa 3253ci"},
      {"Fuji Xerox DocuCentre", "DocuCentre"},
      {"OKIDATA C824", "C824"},
      {"Canon iR-ADV C5535 PS", "iR-ADV C5535"},
      {"Model PSX", "Model PSX"},
      {"Model ps", "Model ps"},  // only " PS" exactly
      {"HP", ""},
      {"Acme Laser 9000", "Acme Laser 9000"},
      {"Xerox\x01VersaLink\t", "VersaLink"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(modelOf(c.in), c.out) << c.in;
  // Long names are cut to 120 characters.
  EXPECT_EQ(modelOf(std::string(300, 'x')).size(), 120u);
}

}  // namespace
}  // namespace tp
