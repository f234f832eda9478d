#include <gtest/gtest.h>

#include <string>

#include "internal/services/cluster/slots.hpp"

namespace orvane::cluster {
namespace {

TEST(SlotName, ValidPostgresSlotNamesFromNodeIDs) {
  struct Case {
    std::string id, want;
  };
  const Case cases[] = {
      {"n-0f3a9b2c4d5e6f70", "orvane_n_0f3a9b2c4d5e6f70"},
      {"N-ABC_9", "orvane_n_abc_9"},
      {"a.b c/\xc3\xa4", "orvane_a_b_c___"},
      {"", "orvane_"},
      {std::string(80, 'x'), "orvane_" + std::string(56, 'x')},
  };
  for (const auto& c : cases) {
    const std::string got = SlotName(c.id);
    EXPECT_EQ(got, c.want) << c.id;
    EXPECT_LE(got.size(), 63u) << c.id;
  }
}

}  // namespace
}  // namespace orvane::cluster
