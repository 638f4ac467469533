/*
 * Checks the sign-in provider icons by measuring their SVG path data. The first test settles that
 * the path reader itself can be relied on, with hand-computed boxes and malformed paths. The
 * second runs each provider's icon through that reader and checks its length, its fit in a 24 by
 * 24 grid and the provider order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>

#include "galvony/medal/categories.h"
#include "galvony/testing/svg_path_reader.h"

namespace galvony::medal {
namespace {

using Box = testing::PathBox;
using testing::PathReader;

TEST(PathReaderCheck, ReadsTheGrammarAndRefusesWhatIsNot) {
    struct Case {
        const char* path;
        bool valid;
        Box box;
    };
    const Case cases[] = {
        {"M0 0h24v24H0z", true, {0, 0, 24, 24}},
        {"M1 2l3-1.5.5.5", true, {1, 0.5, 4.5, 2}},
        {"M12 0a12 12 0 1 0 0 24 12 12 0 1 0 0-24z", true, {0, 0, 24, 24}},
        {"M0 12C0 0 24 0 24 12", true, {0, 3, 24, 12}},
        {"M5.075.002 24 5.108", true, {5.075, 0.002, 24, 5.108}},
        {"", false, {}},
        {"L0 0", false, {}},
        {"M0 0L1", false, {}},
        {"M0 0X2 2", false, {}},
        {"M0 0z3 3", false, {}},
        {"M0 0a1 1 0 2 0 3 3", false, {}},
        {"M0 12a12 12 0 0 1 24 0", true, {0, 0, 24, 12}},
        {"M0 12a12 12 0 0 1-24 0", true, {-24, 12, 0, 24}},
        {"M0 12a12 12 0 01 24 0", false, {}},
        {"M0 12a12 12 0 0 1.5 0", false, {}},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto box = PathReader(c.path).read(error);
        ASSERT_EQ(box.has_value(), c.valid) << c.path << ": " << error;
        if (box) {
            EXPECT_NEAR(box->left, c.box.left, 0.01) << c.path;
            EXPECT_NEAR(box->top, c.box.top, 0.01) << c.path;
            EXPECT_NEAR(box->right, c.box.right, 0.01) << c.path;
            EXPECT_NEAR(box->bottom, c.box.bottom, 0.01) << c.path;
        }
    }
}

TEST(MedalProviderIcons, PublishedMarksFillTheGrid) {
    // The lengths catch a dropped or added character that would barely move the box. The row order
    // matters too: it is compared with the default provider order below.
    const std::pair<const char*, std::size_t> lengths[] = {
        {"apple", 541}, {"discord", 1297}, {"facebook", 430}, {"google", 347},  {"nexon", 415}, {"riot", 221},
        {"roblox", 94}, {"steam", 927},    {"tiktok", 597},   {"twitter", 147}, {"xbox", 735},
    };
    std::vector<std::string> keys;
    for (const auto& [key, length] : lengths) {
        const std::string_view path = sign_in_provider_icon(key);
        EXPECT_EQ(path.size(), length) << key;
        std::string error;
        const auto box = PathReader(path).read(error);
        ASSERT_TRUE(box) << key << ": " << error;
        // A published mark is drawn inside the grid and scaled so its larger side spans it.
        EXPECT_GE(box->left, -0.01) << key;
        EXPECT_GE(box->top, -0.01) << key;
        EXPECT_LE(box->right, 24.01) << key;
        EXPECT_LE(box->bottom, 24.01) << key;
        // One side is enough: the twitter mark is 24 wide but only 22.846 - 1.153 = 21.693 high.
        EXPECT_GE(std::max(box->right - box->left, box->bottom - box->top), 23.9) << key;
        keys.emplace_back(key);
    }
    EXPECT_EQ(default_sign_in_providers(), keys);
    EXPECT_EQ(sign_in_provider_icon("roblox"),
              "M18.926 23.998 0 18.892 5.075.002 24 5.108ZM15.348 10.09l-5.282-1.453-1.414 5.273 5.282 1.453z");
    EXPECT_EQ(sign_in_provider_icon("twitter"),
              "M18.901 1.153h3.68l-8.04 9.19L24 22.846h-7.406l-5.8-7.584-6.638 7.584H.474l8.6-9.83L0 "
              "1.154h7.594l5.243 6.932ZM17.61 20.644h2.039L6.486 3.24H4.298Z");
    // Keys match by exact case, and an unknown key gives an empty path.
    EXPECT_TRUE(sign_in_provider_icon("Xbox").empty());
    EXPECT_TRUE(sign_in_provider_icon("epic").empty());
}

}  // namespace
}  // namespace galvony::medal
