// Included first and alone: the header must stand on its own with any compiler, which the fuzz build
// checks with clang.
#include <gtest/gtest.h>

#include "galvony/platform/json.h"

namespace galvony {
namespace {

TEST(JsonObject, CopiesAndMovesKeepTheMembers) {
    JsonObject object = JsonObject::from_members({{"b", 2}, {"a", "x"}, {"b", 3}});
    ASSERT_EQ(object.size(), 2u);
    EXPECT_EQ(object.members()[0].key, "a");
    EXPECT_EQ(*object.find("b"), JsonValue(3));

    JsonObject copy = object;
    EXPECT_EQ(copy, object);
    JsonObject moved = std::move(copy);
    EXPECT_EQ(moved, object);
    copy = moved;
    EXPECT_EQ(copy, object);
    JsonObject assigned;
    EXPECT_TRUE(assigned.empty());
    assigned = std::move(moved);
    EXPECT_EQ(assigned, object);
    EXPECT_FALSE(assigned.empty());

    const JsonValue nested(JsonObject::from_members({{"o", JsonValue(object)}}));
    EXPECT_EQ(*nested.as_object()->find("o")->as_object(), object);
}

}  // namespace
}  // namespace galvony
