// The in-process library's user-property map: one growable map per message, where an add of a
// present name replaces its value.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "solclient_fixtures.h"

namespace solclient_test {
namespace {

// A non-null dummy handle goes in first, so the NOT_FOUND lookup below is shown to write null into
// the out-parameter and not merely leave it alone. The live-container count is taken before
// anything exists so the end of the test can compare against it.
TEST(UserProperties, OneGrowableMapOwnedByTheMessage) {
    const int64_t live = solClientTest_liveContainers();
    Msg msg;
    Handle map = reinterpret_cast<Handle>(1);
    EXPECT_EQ(solClient_msg_getUserPropertyMap(msg.h, &map), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(map, nullptr);

    // A size hint of 0, while the 200 adds of 5000-byte values below put roughly a megabyte into
    // the map, so it has to outgrow whatever space the hint gave it.
    ASSERT_EQ(solClient_msg_createUserPropertyMap(msg.h, &map, 0), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(map, "v1", "p"), SOLCLIENT_OK);
    // early points into the map's own storage and is taken before any growth; after the loop it
    // must still read "v1".
    const char* early = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(map, &early, "p"), SOLCLIENT_OK);
    // Far past the size hint: the map grows, and text lent before stays valid.
    const std::string big(5000, 'x');
    // Names big0 to big199 are all distinct, so each add appends a field; with "p" that makes the
    // 201 fields counted below. The streamed i names the failing add.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(
            solClient_container_addString(map, big.c_str(), ("big" + std::to_string(i)).c_str()),
            SOLCLIENT_OK)
            << i;
    EXPECT_STREQ(early, "v1");

    // A second create, this time with hint 10, must hand back the existing map and not a new one,
    // so a message has at most one property map.
    Handle again = nullptr, got = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(msg.h, &again, 10), SOLCLIENT_OK);
    EXPECT_EQ(again, map);
    ASSERT_EQ(solClient_msg_getUserPropertyMap(msg.h, &got), SOLCLIENT_OK);
    EXPECT_EQ(got, map);
    // 201 fields: "p" plus the 200 big values, none of them replacing another.
    EXPECT_EQ(readAll(map).size(), 201u);
    const char* v = nullptr;
    // A name that was never added reports SOLCLIENT_NOT_FOUND instead of a type failure.
    EXPECT_EQ(solClient_container_getStringPtr(map, &v, "nope"), SOLCLIENT_NOT_FOUND);

    // The map belongs to the message, so closing it through the container API is refused and the
    // handle variable is not cleared.
    EXPECT_FAILS(solClient_container_closeMapStream(&got));
    EXPECT_EQ(got, map);
    EXPECT_EQ(solClientTest_liveContainers(), live) << "the lent map is not counted";
}

// Counts overlapping matches, because each search restarts one position past the last hit: "aa" in
// "aaa" counts 2. With an empty what, find succeeds at every position from 0 to text.size(), so
// the count is text.size() + 1.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

/// Writes every field case under "k", then every case again over it, beside a field "other";
/// `check` sees each replacement with the map's length before it.
void replaceEachWithEach(const std::function<void(const FieldCase&, const FieldCase&, const Msg&,
                                                  Handle, int64_t)>& check) {
    // Every ordered pair is tried, including each case replaced by itself, and each pair gets a
    // fresh message so nothing carries from one pair to the next.
    const auto& cases = fieldCases();
    for (const FieldCase& first : cases) {
        for (const FieldCase& second : cases) {
            SCOPED_TRACE(std::string(first.label) + " replaced by " + second.label);
            Msg msg;
            Handle props = userProps(msg);
            ASSERT_EQ(first.add(props, "k"), SOLCLIENT_OK);
            // "other" goes in after "k", so "k" starts as the first field; a replacement that
            // moves "k" then shows up as a change in read order.
            ASSERT_EQ(solClient_container_addInt8(props, 5, "other"), SOLCLIENT_OK);
            // Taken after both adds and before the replacement, so check compares the map's length
            // across the replacement alone.
            const int64_t before = solClientTest_containerLength(props);
            ASSERT_EQ(second.add(props, "k"), SOLCLIENT_OK) << lastError();
            check(first, second, msg, props, before);
        }
    }
}

TEST(UserProperties, AnAddOfAPresentNameReplacesItsValue) {
    replaceEachWithEach(
        [](const FieldCase&, const FieldCase& second, const Msg& msg, Handle props, int64_t) {
            // Exactly two fields means the replacement never leaves a second "k" behind. This test
            // does not fix their order, so "k" is located by name.
            auto reads = readAll(props);
            ASSERT_EQ(reads.size(), 2u);
            const bool kFirst = std::string(reads[0].name) == "k";
            const Read& k = reads[kFirst ? 0 : 1];
            EXPECT_STREQ(k.name, "k");
            EXPECT_STREQ(reads[kFirst ? 1 : 0].name, "other");
            EXPECT_EQ(k.f.type, second.type);
            EXPECT_EQ(k.f.length, second.length);
            second.check(k.f);
            // The sentinel shows whether a refused lookup left the out-parameter unwritten.
            const char* text = kSentinelText;
            clearLastError();
            const Rc rc = solClient_container_getStringPtr(props, &text, "k");
            // getStringPtr serves only string fields. For any other type it fails and text keeps
            // the sentinel.
            if (second.type == SOLCLIENT_STRING) {
                EXPECT_EQ(rc, SOLCLIENT_OK);
                // For a string, the lookup returns the same address readAll reports for the field,
                // not a copy.
                EXPECT_EQ(text, k.f.value.string);
            } else {
                EXPECT_TRUE(isFailure(rc));
                EXPECT_EQ(text, kSentinelText);
            }
            // The dump names "other" exactly once, so the neighbour field stays intact through
            // every replacement.
            const std::string dump = msg.dump();
            EXPECT_EQ(occurrences(dump, "other"), 1u) << dump;
        });
}

TEST(DefaultLibraryUserProperties, AReplacementIsWrittenInPlaceExactlyWhenItFits) {
    replaceEachWithEach([](const FieldCase& first, const FieldCase& second, const Msg& msg,
                           Handle props, int64_t before) {
        // Written in the field's own space exactly when the new value fits there.
        const bool fits = first.type == second.type &&
                          (first.type == SOLCLIENT_STRING ? second.length <= first.length
                                                          : second.length == first.length);
        // An in-place write leaves the map's length unchanged. Otherwise the length strictly
        // increases, because the new value is written after the existing fields.
        if (fits)
            EXPECT_EQ(solClientTest_containerLength(props), before);
        else
            EXPECT_GT(solClientTest_containerLength(props), before);
        auto reads = readAll(props);
        ASSERT_EQ(reads.size(), 2u);
        // Written in place, "k" keeps first position. Moved, it comes after "other" and reads
        // second.
        EXPECT_STREQ(reads[fits ? 0 : 1].name, "k");
        const std::string dump = msg.dump();
        // Even after a move, the dump counts two fields and lists "k" once, so the space the old
        // value still occupies is not shown as a field.
        EXPECT_NE(dump.find("User Property Map:      2 fields"), std::string::npos) << dump;
        EXPECT_EQ(occurrences(dump, "Key 'k'"), 1u) << dump;
    });
}

TEST(UserProperties, LookupsFollowEveryReplacement) {
    // Each write of "k" with what getStringPtr then finds: a text, or a refusal for a non-string.
    // One name looked up after every write: each lookup may resume the one before.
    struct Step {
        const char* text;  // null: an integer is written
    };
    // The sequence switches "k" between text and integer and between shorter, equal and longer
    // texts. "abcdef" after "ab" outgrows it, "xy" then fits, then the empty text, then "abcdefgh"
    // followed by a text one character shorter.
    const Step steps[] = {{"ab"},      {nullptr}, {"ab"}, {"abcdef"}, {nullptr},
                          {"xy"},      {nullptr}, {""},   {nullptr},  {"abcdefgh"},
                          {"abcdefg"}, {nullptr}, {"q"}};
    Msg msg;
    Handle props = userProps(msg);
    // The value is "other" and the name is "o", because addString takes the value before the name;
    // the final check reads it back under "o".
    ASSERT_EQ(solClient_container_addString(props, "other", "o"), SOLCLIENT_OK);
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        const Step& s = steps[i];
        // A null text stands for an int64 value 1 written under "k".
        ASSERT_EQ(s.text != nullptr ? solClient_container_addString(props, s.text, "k")
                                    : solClient_container_addInt64(props, 1, "k"),
                  SOLCLIENT_OK);
        const char* found = kSentinelText;
        clearLastError();
        const Rc rc = solClient_container_getStringPtr(props, &found, "k");
        if (s.text != nullptr)
            EXPECT_EQ(rc, SOLCLIENT_OK);
        else
            EXPECT_TRUE(isFailure(rc));
        // For a text step, the found text must equal what was just written. For an integer step,
        // the sentinel proves nothing was written out.
        if (s.text != nullptr)
            EXPECT_STREQ(found, s.text);
        else
            EXPECT_EQ(found, kSentinelText);
    }
    const char* other = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(props, &other, "o"), SOLCLIENT_OK);
    EXPECT_STREQ(other, "other");
    // Two fields at the end, "o" and "k", however many times "k" changed type or size.
    EXPECT_EQ(readAll(props).size(), 2u);
}

TEST(UserProperties, WritesAndLookupsOfSeveralNamesAgreeWithAModel) {
    // Writes and lookups of several names, interleaved so that the lookup kept between them
    // switches names, is resumed after appends, dropped by retirements and revivals, and cannot
    // be kept for a long name. After each step every name reads as the model says.
    enum Op { Text, Int, Look };
    struct Step {
        Op op;
        const char* name;
        const char* text;  // Text: the value
    };
    const std::string longName(40, 'L');
    const char* const names[] = {"ct", "a", "bb", longName.c_str()};
    const Step steps[] = {
        {Look, "ct", nullptr},
        {Text, "ct", "json"},
        {Text, "ct", "xml"},
        {Look, "ct", nullptr},
        {Text, "ct", "json"},
        {Text, "ct", "msgpack"},
        {Text, "a", "1"},
        {Text, "ct", "sdt"},
        {Look, "a", nullptr},
        {Text, "ct", "json"},
        {Int, "a", nullptr},
        {Text, "a", "22"},
        {Text, "a", "333"},
        {Int, "a", nullptr},
        {Look, "a", nullptr},
        {Int, "a", nullptr},
        {Text, "a", "4"},
        {Text, "bb", ""},
        {Look, "bb", nullptr},
        {Text, "bb", "longer"},
        {Text, "ct", "bytes/json"},
        {Text, "ct", "json"},
        {Text, longName.c_str(), "v"},
        {Text, "ct", "xml"},
        {Look, longName.c_str(), nullptr},
        {Text, longName.c_str(), "w"},
        {Text, "ct", "x"},
        {Text, "bb", "s"},
        {Text, "a", "55555"},
        {Look, "ct", nullptr},
    };
    Msg msg;
    Handle props = userProps(msg);
    std::map<std::string, std::string> model;  // "" + '\0': an integer
    // A single NUL character can never equal a text written here, because every value is a C
    // string; so this value marks an integer in the model without clashing with any real text, the
    // empty one included.
    const std::string integer(1, '\0');
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        const Step& s = steps[i];
        SCOPED_TRACE(std::to_string(i) + ": " + s.name);
        if (s.op == Text) {
            ASSERT_EQ(solClient_container_addString(props, s.text, s.name), SOLCLIENT_OK);
            model[s.name] = s.text;
        } else if (s.op == Int) {
            ASSERT_EQ(solClient_container_addInt64(props, 7, s.name), SOLCLIENT_OK);
            model[s.name] = integer;
        } else {
            const char* text = nullptr;
            (void)solClient_container_getStringPtr(props, &text, s.name);
        }
        // All four names are checked after every step, including names not yet written, which must
        // report SOLCLIENT_NOT_FOUND.
        for (const char* name : names) {
            SCOPED_TRACE(name);
            const char* text = kSentinelText;
            clearLastError();
            const Rc rc = solClient_container_getStringPtr(props, &text, name);
            const auto it = model.find(name);
            if (it == model.end()) {
                EXPECT_EQ(rc, SOLCLIENT_NOT_FOUND);
            } else if (it->second == integer) {
                EXPECT_TRUE(isFailure(rc));
            } else {
                ASSERT_EQ(rc, SOLCLIENT_OK);
                // Texts are compared by content, since the model holds its own copies.
                EXPECT_EQ(std::string(text), it->second);
            }
        }
        auto reads = readAll(props);
        // readAll must list exactly the model's names, so no retired field is reported.
        ASSERT_EQ(reads.size(), model.size());
        for (const Read& r : reads) {
            const auto it = model.find(r.name);
            ASSERT_NE(it, model.end());
            // The field length includes the terminating NUL, hence length - 1: "json" is stored
            // with length 5.
            if (it->second == integer)
                EXPECT_EQ(r.f.value.int64, 7);
            else
                EXPECT_EQ(std::string(r.f.value.string, r.f.length - 1), it->second);
        }
    }
}

TEST(DefaultLibraryUserProperties, TextLentBeforeAReplacementStaysValid) {
    struct Case {
        const char* label;
        std::vector<std::string> writes;  // the text is lent before the last one
        bool inPlace;
    };
    // inPlace is true when the last value fits the space the earlier writes reserved. For example,
    // "uvwxyz" after "abcdef" and "x" returns into the six-character space, while "abcdefg"
    // overflows it.
    const Case cases[] = {
        {"shorter", {"abcdef", "xy"}, true},
        {"same length", {"abc", "xyz"}, true},
        {"empty", {"abc", ""}, true},
        {"longer", {"ab", "abcdef"}, false},
        {"back within the space", {"abcdef", "x", "uvwxyz"}, true},
        {"longer than the space", {"abcdef", "x", "abcdefg"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Msg msg;
        Handle props = userProps(msg);
        // previous is the value "k" holds when the text is lent, and a moved field's old copy
        // keeps it.
        const std::string& previous = c.writes[c.writes.size() - 2];
        const std::string& last = c.writes.back();
        const char* lent = nullptr;
        for (const std::string& w : c.writes) {
            // Comparing addresses picks the last element itself, so the pointer is lent just
            // before the final write.
            if (&w == &last) {
                ASSERT_EQ(solClient_container_getStringPtr(props, &lent, "k"), SOLCLIENT_OK);
            }
            ASSERT_EQ(solClient_container_addString(props, w.c_str(), "k"), SOLCLIENT_OK);
        }
        const char* now = nullptr;
        ASSERT_EQ(solClient_container_getStringPtr(props, &now, "k"), SOLCLIENT_OK);
        EXPECT_STREQ(now, last.c_str());
        // In place the lent text reads the new value; moved, it keeps reading the old one.
        EXPECT_EQ(now == lent, c.inPlace);
        EXPECT_STREQ(lent, c.inPlace ? last.c_str() : previous.c_str());
        auto reads = readAll(props);
        ASSERT_EQ(reads.size(), 1u);
        // Example: after "abcdef" then "xy" in place, the length is 3 although the space holds six
        // characters.
        EXPECT_EQ(reads[0].f.length, last.size() + 1) << "the text's length, not its space";
        // readAll and getStringPtr agree on the field's address.
        EXPECT_EQ(reads[0].f.value.string, now);
        // The dump shows exactly the new text followed by a newline, for example 'xy' and not 'xy'
        // plus leftover bytes of the old value.
        EXPECT_NE(msg.dump().find("Key 'k' (STRING): '" + last + "'\n"), std::string::npos);
    }
}

TEST(UserProperties, RepeatedWritesDoNotGrowTheMap) {
    // Two maps of different sizes, used below as alternating nested values for "k".
    Box small(true), large(true);
    ASSERT_EQ(solClient_container_addInt8(small.h, 1, "a"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(large.h, "a longer value", "a"), SOLCLIENT_OK);
    // The byte case alternates between the first 3 and all 7 of these bytes.
    const uint8_t bytes[7] = {1, 0, 2, 0, 3, 0, 4};
    struct Case {
        const char* label;
        std::function<Rc(Handle, int)> write;  // the i-th value of "k"
    };
    const Case cases[] = {
        {"short and long text",
         [](Handle h, int i) {
             // Odd i writes one character and even i writes 300, so "k" swings between two sizes
             // on every write.
             return solClient_container_addString(h, i % 2 ? "x" : std::string(300, 'y').c_str(),
                                                  "k");
         }},
        {"text of lengths 0 to 49",
         [](Handle h, int i) {
             return solClient_container_addString(
                 h, std::string(static_cast<std::size_t>(i % 50), 'z').c_str(), "k");
         }},
        {"text and an integer",
         [](Handle h, int i) {
             return i % 2 ? solClient_container_addString(h, "text", "k")
                          : solClient_container_addInt64(h, i, "k");
         }},
        {"three types",
         [](Handle h, int i) {
             return i % 3 == 0   ? solClient_container_addString(h, "t", "k")
                    : i % 3 == 1 ? solClient_container_addDouble(h, i, "k")
                                 : solClient_container_addNull(h, "k");
         }},
        {"byte arrays of two lengths",
         [&](Handle h, int i) {
             return solClient_container_addByteArray(h, bytes, i % 2 ? 3 : 7, "k");
         }},
        {"maps of two sizes",
         [&](Handle h, int i) {
             return solClient_container_addContainer(h, i % 2 ? small.h : large.h, "k");
         }},
    };
    // The length after write 100 is the baseline. The remaining 9899 writes, i from 101 to 9999,
    // must not move it.
    constexpr int kWarmUp = 100, kWrites = 10000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Msg msg;
        Handle props = userProps(msg);
        int64_t settled = 0;
        for (int i = 0; i < kWrites; ++i) {
            ASSERT_EQ(c.write(props, i), SOLCLIENT_OK) << i << ": " << lastError();
            // Beside it, a content type set over and over, as a message reused for many bodies.
            ASSERT_EQ(solClient_container_addString(props, i % 2 ? "json" : "msgpack", "ct"),
                      SOLCLIENT_OK);
            // Taken once both writes of that round are done.
            if (i == kWarmUp) settled = solClientTest_containerLength(props);
        }
        EXPECT_EQ(solClientTest_containerLength(props), settled);
        // Beyond not growing, the settled map stays under 4096 bytes.
        EXPECT_LT(settled, 4096);
        auto reads = readAll(props);
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_STRNE(reads[0].name, reads[1].name);
        const char* ct = nullptr;
        ASSERT_EQ(solClient_container_getStringPtr(props, &ct, "ct"), SOLCLIENT_OK);
        // The last round has i = 9999, which is odd, so "ct" ends as "json".
        EXPECT_STREQ(ct, "json");
    }
}

TEST(UserProperties, RewritingNamesKeepsTheMapWithinAMultipleOfTheirLongestValues) {
    enum Kind { Text, Bytes, Integer, Nested };
    struct Write {
        const char* name;
        Kind kind;
        size_t length;  // of the text, the bytes, or the byte array inside the nested map
    };
    struct Order {
        const char* label;
        int writes;
        std::function<Write(int)> write;
    };
    // A fixed seed of 7 makes the random order the same on every run.
    std::mt19937 random(7);
    const char* const names[] = {"ct", "a", "longer-name"};
    const Order orders[] = {
        {"growing by one", 3000, [](int i) { return Write{"ct", Text, size_t(i) + 1}; }},
        {"growing by ten", 1000, [](int i) { return Write{"ct", Text, 10 * size_t(i)}; }},
        {"shrinking", 3000, [](int i) { return Write{"ct", Text, 3000 - size_t(i)}; }},
        {"one short, one growing", 3000,
         [](int i) { return Write{"ct", Text, i % 2 ? 1 : size_t(i)}; }},
        {"a sawtooth", 3000, [](int i) { return Write{"ct", Text, size_t(i % 400)}; }},
        {"three names interleaved, growing", 3000,
         [&](int i) { return Write{names[i % 3], Text, size_t(i / 3)}; }},
        {"byte arrays growing", 2000, [](int i) { return Write{"b", Bytes, size_t(i)}; }},
        {"maps growing", 1000, [](int i) { return Write{"m", Nested, size_t(i)}; }},
        {"kinds, names and lengths at random", 5000,
         [&](int) {
             // A random name from the three, a random kind from the four, and a length below 600.
             return Write{names[random() % 3], static_cast<Kind>(random() % 4),
                          size_t(random() % 600)};
         }},
    };
    // The map stays within this multiple of the longest field each name held, summed.
    constexpr size_t kMultiple = 16, kSlack = 256;
    // Every text or byte value is cut from this run of 'v' characters. substr stops at its 4000
    // characters if a longer length is asked for.
    const std::string chars(4000, 'v');
    for (const Order& order : orders) {
        SCOPED_TRACE(order.label);
        Msg msg;
        Handle props = userProps(msg);
        std::map<std::string, size_t> longest;
        std::map<std::string, std::string> model;  // the last text of each name, "" otherwise
        std::vector<const char*> lent;
        for (int i = 0; i < order.writes; ++i) {
            const Write w = order.write(i);
            const std::string value = chars.substr(0, w.length);
            // Per-field sizes counted in bytes, with the name's length added: for "ct" the head is
            // 1 + 2 + 2 + 1 = 6, and a five-character text then counts 6 + 4 + 5 + 1 = 16.
            const size_t head = 1 + 2 + std::strlen(w.name) + 1;
            size_t field = 0;
            Rc rc = SOLCLIENT_OK;
            switch (w.kind) {
                case Text:
                    rc = solClient_container_addString(props, value.c_str(), w.name);
                    field = head + 4 + w.length + 1;
                    break;
                case Bytes:
                    rc = solClient_container_addByteArray(
                        props, reinterpret_cast<const uint8_t*>(value.data()),
                        static_cast<uint32_t>(w.length), w.name);
                    field = head + 4 + w.length;
                    break;
                case Integer:
                    rc = solClient_container_addInt64(props, i, w.name);
                    field = head + 8;
                    break;
                case Nested: {
                    Box inner(true, w.length + 64);
                    EXPECT_EQ(solClient_container_addByteArray(
                                  inner.h, reinterpret_cast<const uint8_t*>(value.data()),
                                  static_cast<uint32_t>(w.length), "b"),
                              SOLCLIENT_OK);
                    rc = solClient_container_addContainer(props, inner.h, w.name);
                    field = head + inner.used();
                    break;
                }
            }
            ASSERT_EQ(rc, SOLCLIENT_OK) << i << ": " << lastError();
            // Texts are stored with a trailing quote, so even an empty text is non-empty and stays
            // apart from "", which marks a name whose last value was not text.
            model[w.name] = w.kind == Text ? value + "'" : "";
            longest[w.name] = std::max(longest[w.name], field);
            // Example: with only "ct" written and its longest field 16, the bound is 256 + 16 × 16
            // = 512 bytes.
            size_t bound = kSlack;
            for (const auto& named : longest) bound += kMultiple * named.second;
            ASSERT_LE(solClientTest_containerLength(props), static_cast<int64_t>(bound)) << i;
            // Text lent now and then must stay readable while the message lives.
            const char* text = nullptr;
            // Every 97th write, if it was a text, lends a pointer that is read again only after
            // all writes.
            if (i % 97 == 0 && w.kind == Text &&
                solClient_container_getStringPtr(props, &text, w.name) == SOLCLIENT_OK)
                lent.push_back(text);
        }
        for (const auto& [name, text] : model) {
            SCOPED_TRACE(name);
            const char* got = nullptr;
            clearLastError();
            const Rc rc = solClient_container_getStringPtr(props, &got, name.c_str());
            // A name whose last write was not text must refuse getStringPtr.
            if (text.empty()) {
                EXPECT_TRUE(isFailure(rc));
            } else {
                ASSERT_EQ(rc, SOLCLIENT_OK);
                // The quote is appended to match how the model stores texts.
                EXPECT_EQ(std::string(got) + "'", text);
            }
        }
        EXPECT_EQ(readAll(props).size(), model.size());
        size_t readable = 0;
        // A lent text counts as readable when strlen finds its end within 4001 characters, one
        // more than chars holds.
        for (const char* text : lent) readable += std::strlen(text) < chars.size() + 1 ? 1 : 0;
        EXPECT_EQ(readable, lent.size());
    }
}

TEST(DefaultLibraryUserProperties, NestedViewsFollowTheFieldTheyWereReadFrom) {
    // Two maps of one length, each with a stream holding a map, at other offsets; and one of that
    // length without.
    auto deep = [](const char* text, int8_t n, const char* name) {
        auto box = std::make_unique<Box>(true);
        Box stream(false), inner(true);
        EXPECT_EQ(solClient_container_addInt8(inner.h, n, name), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addContainer(stream.h, inner.h, nullptr), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addString(box->h, text, "x"), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addContainer(box->h, stream.h, "s"), SOLCLIENT_OK);
        return box;
    };
    auto first = deep("abc", 1, "i"), second = deep("wxyz", 2, "");
    ASSERT_EQ(first->used(), second->used());
    Box flat(true), other(true);
    // first->used() - 15 characters is the text length that gives flat, with its single string
    // field "x", the same size as first; the assert after the add checks this.
    const std::string filler(first->used() - 15, 'f');
    ASSERT_EQ(solClient_container_addString(flat.h, filler.c_str(), "x"), SOLCLIENT_OK);
    ASSERT_EQ(flat.used(), first->used());
    ASSERT_EQ(solClient_container_addInt8(other.h, 3, "o"), SOLCLIENT_OK);

    Msg msg;
    Handle props = userProps(msg);
    ASSERT_EQ(solClient_container_addContainer(props, first->h, "n"), SOLCLIENT_OK);
    auto top = readAll(props);
    ASSERT_EQ(top.size(), 1u);
    // Views at three depths are taken once and kept: the top map, the stream in its second field
    // "s", and the map inside that stream.
    const Handle view = top[0].f.value.map;
    const Handle stream = readAll(view).at(1).f.value.stream;
    const Handle inner = readAll(stream).at(0).f.value.map;

    // The same length: written in place; the views, at every depth, read the new value.
    ASSERT_EQ(solClient_container_addContainer(props, second->h, "n"), SOLCLIENT_OK);
    EXPECT_EQ(describe(view), describe(second->h));
    EXPECT_EQ(readAll(inner).at(0).f.value.int8, 2);
    // The top field still yields the very same map handle after the in-place write.
    EXPECT_EQ(readAll(props).at(0).f.value.map, view);

    // Another length: moved; the old views keep reading the old value.
    ASSERT_EQ(solClient_container_addContainer(props, other.h, "n"), SOLCLIENT_OK);
    top = readAll(props);
    ASSERT_EQ(top.size(), 1u);
    // Another length moves the field, so readAll now yields a different handle for "n".
    EXPECT_NE(top[0].f.value.map, view);
    EXPECT_EQ(describe(top[0].f.value.map), describe(other.h));
    EXPECT_EQ(describe(view), describe(second->h));

    // The first length again: the old field is revived, with its view, which reads the new value;
    // the views under it, whose fields are gone, read as empty.
    const int64_t length = solClientTest_containerLength(props);
    ASSERT_EQ(solClient_container_addContainer(props, flat.h, "n"), SOLCLIENT_OK);
    EXPECT_EQ(solClientTest_containerLength(props), length);
    top = readAll(props);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].f.value.map, view);
    EXPECT_EQ(describe(view), describe(flat.h));
    // The stream and inner views pointed under the old value. That value is now a flat map, so
    // both read as empty.
    EXPECT_EQ(readAll(stream).size(), 0u);
    EXPECT_EQ(readAll(inner).size(), 0u);
    const char* text = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(view, &text, "x"), SOLCLIENT_OK);
    // text is compared by content, since EXPECT_EQ here compares a C string with a std::string.
    EXPECT_EQ(text, filler);
}

TEST(UserProperties, TheMapLeavesAsAPlainEncoding) {
    Msg msg;
    Handle props = userProps(msg);
    Box sub(true);
    ASSERT_EQ(solClient_container_addString(props, "a long initial value", "text"), 0);
    ASSERT_EQ(solClient_container_addInt64(props, 7, "num"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addContainer(props, sub.h, "sub"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addByteArray(props, kBytes, sizeof kBytes, "bytes"), 0);
    ASSERT_EQ(solClient_container_addString(props, "", "empty"), SOLCLIENT_OK);
    // Filler after "short"; the int64 and the map retired.
    ASSERT_EQ(solClient_container_addString(props, "short", "text"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(props, "now text", "num"), SOLCLIENT_OK);
    // "sub" was a map and is now the int32 -1, which encodes as 0xFFFFFFFF below.
    ASSERT_EQ(solClient_container_addInt32(props, -1, "sub"), SOLCLIENT_OK);
    // Each name once, each string at its exact length, in an order of the library's choosing.
    const std::vector<std::string> fields = {
        named(SOLCLIENT_STRING, "text", u32(5) + "short" + '\0'),
        named(
            SOLCLIENT_BYTEARRAY, "bytes",
            u32(sizeof kBytes) + std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes)),
        named(SOLCLIENT_STRING, "empty", u32(0) + '\0'),
        named(SOLCLIENT_STRING, "num", u32(8) + "now text" + '\0'),
        named(SOLCLIENT_INT32, "sub", u32(0xFFFFFFFF))};
    std::string body;
    for (const std::string& f : fields) body += f;
    const std::string expected = mapOf(body);
    // The live map is longer than its plain encoding because it still holds the space left after
    // "short" and the retired int64 and map.
    ASSERT_GT(solClientTest_containerLength(props), static_cast<int64_t>(expected.size()));

    Box holder(true);
    struct Path {
        const char* label;
        std::function<Handle()> source;  // the container attached
        // For the nested path, the expected bytes are a caller map whose only field "p" holds the
        // plain encoding.
        std::string bytes;               // what the attachment holds, but for the fields' order
        bool nested;                     // the map is the attachment's only field
    };
    const Path paths[] = {
        {"attached directly", [&] { return props; }, expected, false},
        {"nested in a caller map",
         [&] {
             EXPECT_EQ(solClient_container_addContainer(holder.h, props, "p"), SOLCLIENT_OK);
             return holder.h;
         },
         mapOf(named(SOLCLIENT_MAP, "p", expected)), true},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.label);
        Msg target;
        ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(target.h, p.source()), SOLCLIENT_OK);
        void* bytes = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(target.h, &bytes, &size), SOLCLIENT_OK);
        const std::string held(static_cast<const char*>(bytes), size);
        EXPECT_EQ(held.size(), p.bytes.size());
        // Compares everything before the property map plus its first 5 bytes, which are the same
        // whatever order the fields take; the fields themselves are then searched one by one.
        EXPECT_EQ(held.substr(0, held.size() - expected.size() + 5),
                  p.bytes.substr(0, p.bytes.size() - expected.size() + 5))
            << "the headers";
        for (const std::string& f : fields) EXPECT_NE(held.find(f), std::string::npos);
        Handle view = nullptr;
        ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(target.h, &view), SOLCLIENT_OK)
            << lastError();
        // On the nested path the property map is field 0 of the outer view.
        const Handle map = p.nested ? readAll(view).at(0).f.value.map : view;
        EXPECT_EQ(describe(map), describe(props));
        // The fetched view is a caller handle and closes normally, unlike the message's own
        // property map.
        EXPECT_EQ(solClient_container_closeMapStream(&view), SOLCLIENT_OK);
    }
}

}  // namespace
}  // namespace solclient_test
