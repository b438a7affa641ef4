// The in-process library's maps and streams: every field type, refused adds, nested views and
// duplicate names.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "solclient_fixtures.h"

namespace solclient_test {
namespace {

class ContainerKind : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Kinds, ContainerKind, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& kind) {
                             return kind.param ? "Map" : "Stream";
                         });

TEST_P(ContainerKind, EveryFieldTypeRoundTrips) {
    const bool isMap = GetParam();
    Box box(isMap);
    const auto& cases = fieldCases();
    std::vector<std::string> names;
    for (size_t i = 0; i < cases.size(); ++i) names.push_back("f" + std::to_string(i));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        // Streams ignore the name, so a null one is fine there.
        ASSERT_EQ(cases[i].add(box.h, isMap ? names[i].c_str() : nullptr), SOLCLIENT_OK)
            << lastError();
    }
    const char* lo = box.mem.data();
    const char* hi = lo + box.used();
    auto reads = readAll(box.h);
    ASSERT_EQ(reads.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        const solClient_field& f = reads[i].f;
        EXPECT_EQ(f.type, cases[i].type);
        EXPECT_EQ(f.length, cases[i].length);
        cases[i].check(f);
        if (f.type == SOLCLIENT_STRING || (f.type == SOLCLIENT_BYTEARRAY && f.length != 0)) {
            const char* v = reinterpret_cast<const char*>(f.value.bytearray);
            EXPECT_TRUE(v >= lo && v + f.length <= hi)
                << "values are lent from the container memory";
        }
        if (isMap) {
            EXPECT_STREQ(reads[i].name, names[i].c_str());
            EXPECT_TRUE(reads[i].name >= lo && reads[i].name < hi);
        } else {
            EXPECT_EQ(reads[i].name, nullptr);
        }
    }

    // The end persists and leaves the record alone; rewind starts over.
    solClient_field f, before;
    std::memset(&f, 0xAB, sizeof f);
    before = f;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(solClient_container_getNextField(box.h, &f, sizeof f, nullptr), SOLCLIENT_EOS);
    EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
    ASSERT_EQ(solClient_container_rewind(box.h), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_getNextField(box.h, &f, sizeof f, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(f.type, cases[0].type);
}

TEST_P(ContainerKind, RefusedAddChangesNothingAndTheNextFittingAddWorks) {
    const bool isMap = GetParam();
    const char* name = isMap ? "" : nullptr;
    // Room for the header, one int64 field and one boolean field, exactly.
    const size_t overhead = isMap ? 1 + 2 + 1 : 1;
    Box box(isMap, 5 + (overhead + 8) + (overhead + 1));
    Box sub(true);
    ASSERT_EQ(solClient_container_addInt64(box.h, 1, name), SOLCLIENT_OK);
    const std::vector<char> snapshot = box.mem;
    const std::vector<std::function<Rc()>> tooBig = {
        [&] { return solClient_container_addInt64(box.h, 2, name); },
        [&] { return solClient_container_addString(box.h, "long enough", name); },
        [&] { return solClient_container_addByteArray(box.h, kBytes, sizeof kBytes, name); },
        [&] { return solClient_container_addContainer(box.h, sub.h, name); },
    };
    for (size_t i = 0; i < tooBig.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tooBig[i](), SOLCLIENT_FAIL);
        EXPECT_NE(lastError().find("does not fit"), std::string::npos) << lastError();
        EXPECT_EQ(box.mem, snapshot);
    }
    ASSERT_EQ(readAll(box.h).size(), 1u);
    ASSERT_EQ(solClient_container_addBoolean(box.h, 1, name), SOLCLIENT_OK) << lastError();
    EXPECT_EQ(solClient_container_addNull(box.h, name), SOLCLIENT_FAIL) << "the memory is full";
    auto reads = readAll(box.h);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].f.value.int64, 1);
    EXPECT_EQ(reads[1].f.value.boolean, 1);
}

TEST(Container, NestedViewsAreStableReadOnlyAndOwnedByTheirParent) {
    Box inner(true), stream(false), outer(true, 1 << 16);
    ASSERT_EQ(solClient_container_addString(inner.h, "deep", "k"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addContainer(stream.h, inner.h, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt32(stream.h, 42, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addContainer(outer.h, stream.h, "s"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addBoolean(outer.h, 1, "after"), SOLCLIENT_OK);
    const int64_t live = solClientTest_liveContainers();

    auto top = readAll(outer.h);
    ASSERT_EQ(top.size(), 2u);
    ASSERT_EQ(top[0].f.type, SOLCLIENT_STREAM);
    EXPECT_STREQ(top[0].name, "s");
    EXPECT_EQ(top[0].f.length, stream.used());
    Handle s = top[0].f.value.stream;
    auto mid = readAll(s);
    ASSERT_EQ(mid.size(), 2u);
    ASSERT_EQ(mid[0].f.type, SOLCLIENT_MAP);
    EXPECT_EQ(mid[0].name, nullptr);
    EXPECT_EQ(mid[1].f.value.int32, 42);
    Handle m = mid[0].f.value.map;
    const char* text = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(m, &text, "k"), SOLCLIENT_OK);
    EXPECT_STREQ(text, "deep");
    EXPECT_EQ(solClientTest_liveContainers(), live) << "nested views are lent, not counted";

    // Views are read-only and cannot be closed.
    EXPECT_EQ(solClient_container_addInt32(s, 1, nullptr), SOLCLIENT_FAIL);
    Handle copy = m;
    EXPECT_EQ(solClient_container_closeMapStream(&copy), SOLCLIENT_FAIL);
    EXPECT_EQ(copy, m);

    // After later adds to the parent, a new walk of it hands out the same views, rewound.
    solClient_field f;
    EXPECT_EQ(solClient_container_getNextField(s, &f, sizeof f, nullptr), SOLCLIENT_EOS);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(solClient_container_addInt64(outer.h, i, "more"), SOLCLIENT_OK);
    auto again = readAll(outer.h);
    ASSERT_EQ(again.size(), 102u);
    EXPECT_EQ(again[0].f.value.stream, s);
    ASSERT_EQ(solClient_container_getNextField(s, &f, sizeof f, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(f.value.map, m);
    ASSERT_EQ(solClient_container_getStringPtr(m, &text, "k"), SOLCLIENT_OK);
    EXPECT_STREQ(text, "deep");

    // A view can be copied into another container like any container.
    Box target(true);
    ASSERT_EQ(solClient_container_addContainer(target.h, s, "copy"), SOLCLIENT_OK);
    EXPECT_EQ(target.bytes().substr(target.used() - stream.used()), stream.bytes());
    EXPECT_EQ(solClient_container_addContainer(target.h, target.h, "self"), SOLCLIENT_FAIL);
}

TEST(Container, DuplicateNamesAllReadBackAndGetStringPtrGoesByTheLatestField) {
    Box box(true);
    ASSERT_EQ(solClient_container_addString(box.h, "first", "a"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt64(box.h, 7, "a"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(box.h, "second", "a"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt64(box.h, 8, "a"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt64(box.h, 9, "n"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(box.h, "x", "ab"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addNull(box.h, "s"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(box.h, "third", "s"), SOLCLIENT_OK);
    auto reads = readAll(box.h);
    ASSERT_EQ(reads.size(), 8u);
    for (size_t i = 0; i < 4; ++i) EXPECT_STREQ(reads[i].name, "a");
    EXPECT_STREQ(reads[2].f.value.string, "second");

    struct Case {
        const char* name;
        Rc rc;
        const char* value;  // stored on OK; on FAIL nothing is stored
    };
    const Case cases[] = {
        {"a", SOLCLIENT_FAIL, kSentinelText},  // the latest "a" is an int64
        {"n", SOLCLIENT_FAIL, kSentinelText}, {"ab", SOLCLIENT_OK, "x"},
        {"s", SOLCLIENT_OK, "third"},  // a string after a null
        {"", SOLCLIENT_NOT_FOUND, nullptr},   {"missing", SOLCLIENT_NOT_FOUND, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* v = kSentinelText;
        clearLastError();
        EXPECT_EQ(solClient_container_getStringPtr(box.h, &v, c.name), c.rc);
        if (c.value == kSentinelText || c.value == nullptr)
            EXPECT_EQ(v, c.value);
        else
            EXPECT_STREQ(v, c.value);
        if (c.rc != SOLCLIENT_OK) {
            EXPECT_EQ(solClient_getLastErrorInfo()->subCode, c.rc);
            EXPECT_ERROR_NAMES("solClient_container_getStringPtr");
        }
    }
}

}  // namespace
}  // namespace solclient_test
