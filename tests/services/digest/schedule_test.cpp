// Which tick of the day starts the scheduler's digest run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "internal/services/digest/digest.hpp"

namespace orvane::digest {
namespace {

using namespace std::chrono_literals;
using platform::Time;

TEST(ParseSendTimeTest, Table) {
  struct Case { std::string in; std::optional<SendTime> want; };
  const Case cases[] = {
      {"08:00", SendTime{8, 0}}, {"07:30", SendTime{7, 30}}, {" 7:5 ", SendTime{7, 5}}, {"8:5", SendTime{8, 5}},
      {"0008:05", SendTime{8, 5}}, {"23:59", SendTime{23, 59}}, {"00:00", SendTime{0, 0}},
      {"\t12:000000000000000000000059\n", SendTime{12, 59}},
      {"24:00", std::nullopt}, {"7", std::nullopt}, {"07:30:00", std::nullopt}, {"-1:30", std::nullopt},
      {"", std::nullopt}, {"   ", std::nullopt}, {"12:60", std::nullopt}, {":30", std::nullopt}, {"12:", std::nullopt},
      {"+7:30", std::nullopt}, {"7 :30", std::nullopt}, {"99999999999999999999:00", std::nullopt}, {"\xEF\xBC\x97:30", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSendTime(c.in), c.want) << "\"" << c.in << "\"";
}

// 2026-12-15 in UTC at hh:mm:ss.
Time at(int h, int m, int s = 0) { return Time::Unix(1'797'292'800 + h * 3600 + m * 60 + s); }

TEST(ShouldFireTest, SendTimeInUTC) {
  struct Case { std::string sendTime; Time t; bool want; };
  const Case cases[] = {
      {"07:30", at(7, 30), true},       {"07:30", at(7, 30, 59), true}, {"07:30", at(7, 31), false},
      {"07:30", at(9, 30), false},      {" 7:5 ", at(7, 5, 12), true},
      // Unreadable send times fall back to 08:00.
      {"24:00", at(8, 0, 30), true},    {"7", at(8, 0), true},          {"07:30:00", at(8, 0), true},
      {"-1:30", at(8, 0), true},        {"", at(8, 0), true},           {"", at(7, 0), false},
      {"24:00", at(0, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldFire(c.t, true, c.sendTime, Time()), c.want) << c.sendTime;
  EXPECT_FALSE(ShouldFire(at(7, 30), false, "07:30", Time()));
}

TEST(ShouldFireTest, LocalZoneDoesNotMatter) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Etc/GMT-2", 1);  // UTC+2
  ::tzset();
  bool atUTC = ShouldFire(at(7, 30), true, "07:30", Time());
  bool atLocal = ShouldFire(at(5, 30), true, "07:30", Time());
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  EXPECT_TRUE(atUTC);
  EXPECT_FALSE(atLocal);
}

TEST(ShouldFireTest, FortyFiveSecondsBetweenRuns) {
  // A delayed tick at 08:00:02 fired; a prompt one at 08:00:40 must not.
  EXPECT_FALSE(ShouldFire(at(8, 0, 40), true, "08:00", at(8, 0, 2)));
  EXPECT_FALSE(ShouldFire(at(8, 0, 2).Add(45s - 1ns), true, "08:00", at(8, 0, 2)));
  EXPECT_TRUE(ShouldFire(at(8, 0, 47), true, "08:00", at(8, 0, 2)));
  // Yesterday's run is long past.
  EXPECT_TRUE(ShouldFire(at(8, 0, 1), true, "08:00", at(8, 0, 1).Add(-24h)));
}

}  // namespace
}  // namespace orvane::digest
