#include "support/json_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "support/json_writer.h"

namespace tesselin::support {
namespace {

// A value with every kind in it, the numbers at the edges where a detour through text or
// a careless conversion changes their kind.
nlohmann::ordered_json every_kind() {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["zeta"] = std::numeric_limits<std::uint64_t>::max();
  value["alpha"] = std::numeric_limits<std::int64_t>::min();
  value["float"] = 1.0;
  value["tiny"] = 5e-324;
  value["text"] = std::string("caf\xc3\xa9 \"quoted\"\n", 15);
  value["nul"] = std::string("a\0b", 3);
  value["flag"] = false;
  value["nothing"] = nullptr;
  value["list"] = nlohmann::ordered_json::array({1, -1, nlohmann::ordered_json::object()});
  value["nested"] = {{"b", 2}, {"a", nlohmann::ordered_json::array()}};
  return value;
}

TEST(JsonConvertTest, EveryKindCrossesUnchangedAndComesBack) {
  const auto ordered = every_kind();
  const nlohmann::json plain = to_plain_json(ordered);
  EXPECT_TRUE(plain["zeta"].is_number_unsigned());
  EXPECT_EQ(plain["zeta"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(plain["alpha"].is_number_integer());
  EXPECT_TRUE(plain["float"].is_number_float());
  EXPECT_EQ(plain["nul"].get<std::string>().size(), 3u);
  // The plain form sorts keys; the text is what the ordered value gives once sorted.
  EXPECT_EQ(plain.begin().key(), "alpha");
  EXPECT_EQ(write_json_compact(plain),
            R"({"alpha":-9223372036854775808,"flag":false,"float":1.0,"list":[1,-1,{}],)"
            R"("nested":{"a":[],"b":2},"nothing":null,"nul":"a\u0000b","text":"café \"quoted\"\n",)"
            R"("tiny":5e-324,"zeta":18446744073709551615})");
  // Back to the ordered form: the members come in the plain form's order, the values
  // unchanged.
  const nlohmann::ordered_json back = to_ordered_json(plain);
  EXPECT_EQ(write_json_compact(back), write_json_compact(plain));
}

TEST(JsonConvertTest, ScalarsAndEmptyContainersAtTheTop) {
  for (const nlohmann::ordered_json& value :
       {nlohmann::ordered_json(nullptr), nlohmann::ordered_json(true), nlohmann::ordered_json(-3),
        nlohmann::ordered_json("x"), nlohmann::ordered_json::object(),
        nlohmann::ordered_json::array()}) {
    EXPECT_EQ(write_json_compact(to_plain_json(value)), write_json_compact(value));
  }
}

}  // namespace
}  // namespace tesselin::support
