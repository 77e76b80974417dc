/*
 * Checks formattext against a table of formats, arguments and exact results, then with a name of
 * 5000 characters. Arguments are used up in order by %s and %d, while %% gives one percent sign
 * and takes none. An unknown letter comes out without its percent sign, and a percent sign that
 * ends the format gives nothing.
 */
#include "applier/console.h"

#include <gtest/gtest.h>

namespace velmora::applier {
namespace {

TEST(FormatText, Conversions) {
  struct Case {
    std::string_view format;
    std::initializer_list<FormatArg> args;
    std::string want;
  };
  const Case cases[] = {
      {"100%% done", {}, "100% done"},
      {"%x and %q", {}, "x and q"},
      {"trailing %", {}, "trailing "},
      {"%d", {0u}, "0"},
      {"%d bytes", {2'569'210u}, "2569210 bytes"},
      {"%d", {999'999'999u}, "999999999"},
      {"%d", {1'000'000'000u}, "1000000000"},  // ten digits print in full
      {"%d", {4'294'967'295u}, "4294967295"},
      {"%s=%d", {std::string_view("size"), 7u}, "size=7"},
      {"no args: [%s] [%d]", {}, "no args: [] []"},  // a conversion without an argument gives nothing
      {"unable to patch '%s' file is different\nsize should be %d\n",
       {std::string_view("_vx7700.exe"), 1'675'537u},
       "unable to patch '_vx7700.exe' file is different\nsize should be 1675537\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formattext(c.format, c.args), c.want) << c.format;
}

TEST(FormatText, HandlesLongTextsInFull) {
  const std::string name(5000, 'n');
  // The text before the name, its trailing space included, is 14 characters, so 5014 are expected.
  EXPECT_EQ(formattext("couldn't open %s", {name}).size(), 14 + name.size());
}

}  // namespace
}  // namespace velmora::applier
