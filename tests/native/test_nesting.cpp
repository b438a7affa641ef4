// The body-format depth checks: where each refuses, and that what it lets through is left to the
// JSON library whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/nesting.h"
#include "nested_json.h"

using nlohmann::json;

namespace {

// Builds unit repeated n times; the reserve keeps the 5000-bracket inputs from reallocating as
// they grow.
std::string repeat(const std::string& unit, size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Builds a string from byte values, so that zero bytes and high bytes such as 0xdc can sit inside
// an input; a string literal holding "\0" would stop at that byte when turned into a std::string.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out += static_cast<char>(v);
    return out;
}

// One input, named for the test's suffix, with whether the check must refuse it.
struct TextCase {
    const char* name;
    std::string input;
    bool refused;
};

// GoogleTest prints a parameter through a PrintTo found beside its type; printing only the name
// keeps a failure from dumping thousands of brackets.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// Runs a check over the input's bytes as an unsigned range. A check that returns counts as letting
// the input through. A refusal must be a json::parse_error with id 113; any other exception
// escapes and fails the test.
bool refuses(void (*check)(const unsigned char*, const unsigned char*), const std::string& input) {
    const auto* p = reinterpret_cast<const unsigned char*>(input.data());
    try {
        check(p, p + input.size());
        return false;
    } catch (const json::parse_error& e) {
        EXPECT_EQ(e.id, 113) << e.what();
        return true;
    }
}

}  // namespace

// --- JSON text -----------------------------------------------------------------------------------

class JsonNesting : public ::testing::TestWithParam<TextCase> {};

// Compares the check's verdict with the case's expectation. Either way counts: a refusal of a good
// input fails the test just as a pass of a deep one does.
TEST_P(JsonNesting, RefusesPastTheLimitOnly) {
    EXPECT_EQ(refuses(nesting::checkJson, GetParam().input), GetParam().refused);
}

// The limit is 1000 levels. Objects1000 opens 999 "{\"k\":" and closes with "{}", so 1000 levels.
// MixedKinds opens 500 "[{" pairs and then "[]", so 1001. Each sibling array returns to depth zero
// before the next opens. TruncatedOpen is refused on depth alone, with no closers. In
// EscapedBackslashEndsIt the string holds one escaped backslash, so the next quote ends it and the
// 1001 brackets after it count.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonNesting,
    ::testing::Values(
        TextCase{"Arrays999", repeat("[", 999) + repeat("]", 999), false},
        TextCase{"Arrays1000", repeat("[", 1000) + repeat("]", 1000), false},
        TextCase{"Arrays1001", repeat("[", 1001) + repeat("]", 1001), true},
        TextCase{"Objects1000", repeat("{\"k\":", 999) + "{}" + repeat("}", 999), false},
        TextCase{"Objects1001", repeat("{\"k\":", 1000) + "{}" + repeat("}", 1000), true},
        TextCase{"MixedKinds1001", repeat("[{\"a\":", 500) + "[]" + repeat("}]", 500), true},
        TextCase{"SiblingsDoNotAddUp", repeat("[" + repeat("[", 999) + repeat("]", 999) + "],", 3),
                 false},
        TextCase{"BracketsInAString", "[\"" + repeat("[", 5000) + "\"]", false},
        TextCase{"EscapedQuoteKeepsTheString", "[\"\\\"" + repeat("[", 5000) + "\"]", false},
        TextCase{"EscapedBackslashEndsIt", "\"\\\\\"" + repeat("[", 1001), true},
        TextCase{"TruncatedOpen", repeat("[", 1001), true},
        TextCase{"TruncatedInAString", "[\"abc", false},
        TextCase{"TruncatedAfterABackslash", "[\"\\", false},
        TextCase{"StrayClosersDoNotGoNegative", repeat("]", 10) + repeat("[", 1000), false},
        TextCase{"Empty", "", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- MessagePack ---------------------------------------------------------------------------------

class MsgpackNesting : public ::testing::TestWithParam<TextCase> {};

// The same verdict check over MessagePack bytes. 0x91 is a one-element fixarray, 0xc0 nil, 0x90
// and 0x80 an empty array and map. Skipped payloads such as a str8 of three 0x91 bytes must not
// add levels.
TEST_P(MsgpackNesting, RefusesPastTheLimitOnly) {
    EXPECT_EQ(refuses(nesting::checkMsgpack, GetParam().input), GetParam().refused);
}

// Every container tag at 1000 and 1001 levels (one element each, ending in nil), and every other
// tag skipped whole, so that its payload is never taken for a container.
INSTANTIATE_TEST_SUITE_P(
    Cases, MsgpackNesting,
    ::testing::Values(
        TextCase{"FixArray1000", repeat("\x91", 1000) + "\xc0", false},
        TextCase{"FixArray1001", repeat("\x91", 1001) + "\xc0", true},
        TextCase{"FixMap1001", repeat(bytes({0x81, 0xa1, 'k'}), 1001) + "\xc0", true},
        TextCase{"Array16_1000", repeat(bytes({0xdc, 0, 1}), 1000) + "\xc0", false},
        TextCase{"Array16_1001", repeat(bytes({0xdc, 0, 1}), 1001) + "\xc0", true},
        TextCase{"Array32_1001", repeat(bytes({0xdd, 0, 0, 0, 1}), 1001) + "\xc0", true},
        TextCase{"Map16_1001", repeat(bytes({0xde, 0, 1, 0xc0}), 1001) + "\xc0", true},
        TextCase{"Map32_1001", repeat(bytes({0xdf, 0, 0, 0, 1, 0xc0}), 1001) + "\xc0", true},
        TextCase{"EmptyContainersOpenNoLevel", repeat("\x90", 5000), false},
        TextCase{"EmptyAt1000", repeat("\x91", 999) + "\x90", false},
        TextCase{"EmptyAt1001", repeat("\x91", 1000) + "\x90", true},
        TextCase{"EmptyMapAt1001", repeat("\x91", 1000) + "\x80", true},
        TextCase{"SiblingsDoNotAddUp", "\x93" + repeat(repeat("\x91", 999) + "\xc0", 3), false},
        // Payloads full of container tags are skipped, not walked.
        TextCase{"Str8", bytes({0xd9, 3, 0x91, 0x91, 0x91}) + repeat("\x91", 999) + "\xc0", false},
        TextCase{"Bin16", bytes({0xc5, 0, 3, 0x91, 0x91, 0x91}) + repeat("\x91", 999) + "\xc0",
                 false},
        TextCase{"Ext8", bytes({0xc7, 2, 1, 0x91, 0x91}) + repeat("\x91", 999) + "\xc0", false},
        TextCase{"FixExt1", bytes({0xd4, 1, 0x91}) + repeat("\x91", 999) + "\xc0", false},
        TextCase{"FixExt16", bytes({0xd8, 1}) + repeat("\x91", 16) + repeat("\x91", 999) + "\xc0",
                 false},
        TextCase{"Float64", bytes({0xcb}) + repeat("\x91", 8) + repeat("\x91", 999) + "\xc0",
                 false},
        TextCase{"TruncatedLength", bytes({0x91, 0xdc, 0}), false},
        TextCase{"TruncatedPayload", bytes({0x91, 0xda, 0, 9, 'a'}), false},
        TextCase{"NeverUsedTagEndsTheWalk", "\xc1" + repeat("\x91", 2000), false},
        TextCase{"Empty", "", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- Values to write -----------------------------------------------------------------------------

TEST(ValueNesting, EveryContainerCountsEmptyOrNot) {
    // nestedJson builds arrays, then objects. 1000 levels pass; at 1001 checkValue throws
    // json::out_of_range, which sets it apart from the parse errors of the text checks.
    for (const bool objects : {false, true}) {
        EXPECT_NO_THROW(nesting::checkValue(nestedJson(1000, objects)));
        EXPECT_THROW(nesting::checkValue(nestedJson(1001, objects)), json::out_of_range);
    }
    // A scalar opens no container, so it is at depth zero.
    EXPECT_NO_THROW(nesting::checkValue(json(42)));
    // Two 999-deep values in one array are 1000 deep each; the check must measure each branch and
    // not add siblings up.
    EXPECT_NO_THROW(
        nesting::checkValue(json::array({nestedJson(999, false), nestedJson(999, true)})));
}
