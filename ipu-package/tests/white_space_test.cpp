#include <gtest/gtest.h>

#include "ipu/base/text.hpp"

namespace ipu::text {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(WhiteSpace, TrimAndSplitUseTheUnicodeProperty) {
    // Blank, tab, vertical tab, form feed, CR, LF, no-break space, ideographic space.
    const std::string spaces = " \t\v\f\r\n\u00a0\u3000";
    EXPECT_EQ(trim_white_space(spaces + "a b" + spaces), "a b");
    EXPECT_EQ(trim_white_space(spaces), "");
    EXPECT_EQ(trim_white_space(""), "");
    EXPECT_EQ(split_white_space("  page\u00a03\t\t4096 "), (Pieces{"page", "3", "4096"}));
    EXPECT_EQ(split_white_space(spaces), Pieces{});
    // Not white space: zero-width space, and bytes that are not UTF-8.
    EXPECT_EQ(split_white_space("a\u200bb \xff\xfe c"), (Pieces{"a\u200bb", "\xff\xfe", "c"}));
    EXPECT_EQ(trim_white_space(" \xe2\x82 "), "\xe2\x82");
}

}  // namespace
}  // namespace ipu::text
