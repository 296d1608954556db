/*
 * Draws 100 ids and checks the shape of each and that no two are equal.
 */
#include "core/uuid.hpp"

#include <set>

#include <gtest/gtest.h>

namespace tavik {
namespace {

TEST(NewUuid, IsARandomVersionFourUuidInLowerCaseHyphenatedText) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_uuid();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t at = 0; at < id.size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23)
        EXPECT_EQ(id[at], '-') << id;
      else
        EXPECT_NE(std::string_view("0123456789abcdef").find(id[at]), std::string_view::npos) << id;
    }
    EXPECT_EQ(id[14], '4') << id;
    // The first digit of the fourth group holds the variant in its top two bits, binary 10, which
    // leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace tavik
