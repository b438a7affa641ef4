// The in-process library's maps and streams: every field type, refused adds, the memory given,
// nested views and duplicate names.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "solclient_fixtures.h"

namespace solclient_test {
namespace {

// The parameter selects the container kind: true builds a map and false builds a stream.
class ContainerKind : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Kinds, ContainerKind, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& kind) {
                             // Gives the two instances readable names, Map and Stream.
                             return kind.param ? "Map" : "Stream";
                         });

// Adds every fieldCases() entry, reads them all back in order and checks type, length and value.
// It also checks that string and byte values, and map names, point into the container's own used
// memory.
TEST_P(ContainerKind, EveryFieldTypeRoundTrips) {
    const bool isMap = GetParam();
    Box box(isMap);
    const auto& cases = fieldCases();
    std::vector<std::string> names;
    // The names are all built before any add, so the vector is never resized while their c_str()
    // pointers are in use.
    for (size_t i = 0; i < cases.size(); ++i) names.push_back("f" + std::to_string(i));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        // Streams ignore the name, so a null one is fine there.
        ASSERT_EQ(cases[i].add(box.h, isMap ? names[i].c_str() : nullptr), SOLCLIENT_OK)
            << lastError();
    }
    // [lo, hi) spans the used bytes; every lent pointer checked below must fall inside this range.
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
        // A zero-length byte array is left out of the range check, so its pointer is not examined.
        if (f.type == SOLCLIENT_STRING || (f.type == SOLCLIENT_BYTEARRAY && f.length != 0)) {
            const char* v = reinterpret_cast<const char*>(f.value.bytearray);
            EXPECT_TRUE(v >= lo && v + f.length <= hi)
                << "values are lent from the container memory";
        }
        if (isMap) {
            EXPECT_STREQ(reads[i].name, names[i].c_str());
            EXPECT_TRUE(reads[i].name >= lo && reads[i].name < hi);
        } else {
            // Stream fields always report a null name.
            EXPECT_EQ(reads[i].name, nullptr);
        }
    }

    // The end persists, answering as it did, and leaves the record and the field alone; rewind
    // starts over.
    solClient_field f, before;
    // f is filled with 0xAB so that any write by the end-of-container calls shows up in the memcmp
    // against before.
    std::memset(&f, 0xAB, sizeof f);
    before = f;
    bool end = false;
    // The first call past the last field records the end code. The loop then requires three more
    // calls to report the end and return that same code.
    const Rc endCode = nextField(box.h, &f, nullptr, &end);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(end);
        EXPECT_NE(endCode, SOLCLIENT_OK);
        EXPECT_EQ(nextField(box.h, &f, nullptr, &end), endCode);
    }
    EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
    // After rewind, the first getNextField must succeed again and return the first case's type;
    // sizeof f is passed as the field record's size.
    ASSERT_EQ(solClient_container_rewind(box.h), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_getNextField(box.h, &f, sizeof f, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(f.type, cases[0].type);
}

// Every add that does not fit must fail with "does not fit" and leave every byte of the memory
// unchanged. The values already added must still read back in order.
TEST_P(ContainerKind, RefusedAddChangesNothingAndTheContainerStaysUsable) {
    const bool isMap = GetParam();
    // Maps get the empty name "" and streams a null name, so a field's size is mostly its value.
    const char* name = isMap ? "" : nullptr;
    // box gets only 64 bytes; sub gets the default size.
    Box box(isMap, 64), sub(isMap);
    // With one int64 inside it, sub as a nested container needs more room than one int64 field.
    ASSERT_EQ(solClient_container_addInt64(sub.h, 1, name), SOLCLIENT_OK);
    // Each of these takes more bytes than an int64 field.
    const std::vector<std::function<Rc()>> tooBig = {
        [&] { return solClient_container_addString(box.h, "long enough", name); },
        [&] { return solClient_container_addByteArray(box.h, kBytes, sizeof kBytes, name); },
        [&] { return solClient_container_addContainer(box.h, sub.h, name); },
    };
    // Copies the whole memory before the add and compares it afterwards, so even a partial write
    // would fail the test.
    auto refused = [&](const std::function<Rc()>& add) {
        const std::vector<char> snapshot = box.mem;
        EXPECT_FAILS(add());
        EXPECT_NE(lastError().find("does not fit"), std::string::npos) << lastError();
        EXPECT_EQ(box.mem, snapshot);
    };
    // Far too big while the memory is empty, then every kind too big once it is full of int64s.
    const std::string huge(100, 'h');
    // A 100-character string cannot fit in 64 bytes, even while the memory is empty.
    refused([&] { return solClient_container_addString(box.h, huge.c_str(), name); });
    int64_t added = 0;
    while (solClient_container_addInt64(box.h, added, name) == SOLCLIENT_OK) ++added;
    // Requiring at least two int64s shows the memory held real fields before it was full.
    ASSERT_GE(added, 2);
    refused([&] { return solClient_container_addInt64(box.h, 0, name); });
    for (size_t i = 0; i < tooBig.size(); ++i) {
        SCOPED_TRACE(i);
        refused(tooBig[i]);
    }
    auto reads = readAll(box.h);
    // The refused adds left exactly the int64s that fitted, read back as 0, 1, 2... in the order
    // they were added.
    ASSERT_EQ(reads.size(), static_cast<size_t>(added));
    for (int64_t i = 0; i < added; ++i) EXPECT_EQ(reads[static_cast<size_t>(i)].f.value.int64, i);
}

// The container is given kSize bytes of a larger buffer. The kGuard bytes past the end, filled
// with 0x3C, must stay untouched, and closing must not change the memory at all.
TEST_P(ContainerKind, StaysWithinTheMemoryGivenAndLeavesItAtClose) {
    const bool isMap = GetParam();
    constexpr size_t kSize = 100, kGuard = 32;
    std::vector<char> mem(kSize + kGuard, '\x3C');
    Handle h = nullptr;
    ASSERT_EQ(isMap ? solClient_container_createMap(&h, mem.data(), kSize)
                    : solClient_container_createStream(&h, mem.data(), kSize),
              SOLCLIENT_OK);
    // Fills the container with int8 fields until an add fails; ASSERT_LT ends the test instead of
    // looping forever if adds keep succeeding.
    for (int i = 0; solClient_container_addInt8(h, 1, isMap ? "n" : nullptr) == SOLCLIENT_OK; ++i)
        ASSERT_LT(i, 100);
    EXPECT_EQ(std::string(mem.data() + kSize, kGuard), std::string(kGuard, '\x3C'));
    const std::vector<char> before = mem;
    ASSERT_EQ(solClient_container_closeMapStream(&h), SOLCLIENT_OK);
    EXPECT_EQ(mem, before) << "closing touched the memory";
}

// solClientTest_dirtyCreates() counts creates over memory that has a nonzero byte within the size
// given. Bytes past that size are not counted, and creates on another thread are counted too.
TEST(Container, CreatesOverMemoryThatIsNotAllZeroAreCounted) {
    struct Case {
        const char* label;
        size_t size;                // given to create
        std::vector<size_t> dirty;  // bytes set to nonzero before it
        bool otherThread;
        bool counted;  // each create over it
    };
    const Case cases[] = {
        {"all zero", 64, {}, false, false},
        {"the first byte", 64, {0}, false, true},
        {"the last byte", 64, {63}, false, true},
        {"a byte in the middle of a large block", 1 << 20, {(1 << 19) + 3}, false, true},
        {"only past the size given", 64, {64, 65}, false, false},
        {"on another thread", 64, {40}, true, true},
        {"too small to create over", 2, {1}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Two spare bytes past c.size let the "only past the size given" case set bytes 64 and 65
        // outside the given range.
        std::vector<char> mem(c.size + 2);
        // The counter is cumulative, so only the difference across this case is checked.
        const int64_t before = solClientTest_dirtyCreates();
        // A map, then a stream, each over the memory as the case has it.
        auto create = [&] {
            for (const bool isMap : {true, false}) {
                // The memory is reset to the case's pattern before each create, so whatever the
                // map create writes cannot affect the stream create.
                std::fill(mem.begin(), mem.end(), 0);
                for (size_t at : c.dirty) mem[at] = 1;
                Handle h = nullptr;
                if ((isMap ? solClient_container_createMap(&h, mem.data(), c.size)
                           : solClient_container_createStream(&h, mem.data(), c.size)) ==
                    SOLCLIENT_OK)
                    solClient_container_closeMapStream(&h);
            }
        };
        // The thread is joined before the counter is read, so its creates are included.
        if (c.otherThread)
            std::thread(create).join();
        else
            create();
        // 2 is one map create plus one stream create.
        EXPECT_EQ(solClientTest_dirtyCreates() - before, c.counted ? 2 : 0);
    }
}

// Builds outer = {s: stream[map{k: "deep"}, 42], after: true} and walks down to the innermost map
// through the views each level hands out.
TEST(Container, NestedViewsAreStableReadOnlyAndOwnedByTheirParent) {
    Box inner(true), stream(false), outer(true, 1 << 16);
    ASSERT_EQ(solClient_container_addString(inner.h, "deep", "k"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addContainer(stream.h, inner.h, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt32(stream.h, 42, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addContainer(outer.h, stream.h, "s"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addBoolean(outer.h, 1, "after"), SOLCLIENT_OK);
    // Snapshot of the live-container count; reading the nested views below must leave it
    // unchanged.
    const int64_t live = solClientTest_liveContainers();

    auto top = readAll(outer.h);
    ASSERT_EQ(top.size(), 2u);
    ASSERT_EQ(top[0].f.type, SOLCLIENT_STREAM);
    EXPECT_STREQ(top[0].name, "s");
    // The stream field's length equals the bytes stream had used, so the whole stream encoding was
    // copied into outer.
    EXPECT_EQ(top[0].f.length, stream.used());
    Handle s = top[0].f.value.stream;
    auto mid = readAll(s);
    ASSERT_EQ(mid.size(), 2u);
    ASSERT_EQ(mid[0].f.type, SOLCLIENT_MAP);
    EXPECT_EQ(mid[0].name, nullptr);
    EXPECT_EQ(mid[1].f.value.int32, 42);
    Handle m = mid[0].f.value.map;
    const char* text = nullptr;
    // The nested map is searched by name just like a top-level map.
    ASSERT_EQ(solClient_container_getStringPtr(m, &text, "k"), SOLCLIENT_OK);
    EXPECT_STREQ(text, "deep");
    EXPECT_EQ(solClientTest_liveContainers(), live) << "nested views are lent, not counted";

    // Views are read-only and cannot be closed.
    EXPECT_FAILS(solClient_container_addInt32(s, 1, nullptr));
    Handle copy = m;
    // A copy of the handle is passed, so m stays usable; the failed close must also leave the copy
    // unchanged.
    EXPECT_FAILS(solClient_container_closeMapStream(&copy));
    EXPECT_EQ(copy, m);

    // After later adds to the parent, a new walk of it hands out the same views, rewound.
    solClient_field f;
    bool end = false;
    nextField(s, &f, nullptr, &end);
    EXPECT_TRUE(end);
    // outer has 64 KiB of memory, enough for 100 more fields; the walk must then return 2 + 100 =
    // 102 fields.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(solClient_container_addInt64(outer.h, i, "more"), SOLCLIENT_OK);
    auto again = readAll(outer.h);
    ASSERT_EQ(again.size(), 102u);
    // The walk must return the same handle value s as before, and s must return the same inner map
    // m.
    EXPECT_EQ(again[0].f.value.stream, s);
    ASSERT_EQ(solClient_container_getNextField(s, &f, sizeof f, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(f.value.map, m);
    ASSERT_EQ(solClient_container_getStringPtr(m, &text, "k"), SOLCLIENT_OK);
    EXPECT_STREQ(text, "deep");

    // A view can be copied into another container like any container.
    Box target(true);
    ASSERT_EQ(solClient_container_addContainer(target.h, s, "copy"), SOLCLIENT_OK);
    // The copied stream is target's last field, so the tail of target's used memory must equal the
    // stream's encoding.
    EXPECT_EQ(target.bytes().substr(target.used() - stream.used()), stream.bytes());
    // Adding a container to itself is refused.
    EXPECT_FAILS(solClient_container_addContainer(target.h, target.h, "self"));
}

// Fields sharing a name are all kept and all read back in order. getStringPtr looks only at the
// latest field with a name, failing when that field is not a string.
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
    // The first four fields are all named "a", and reads[2] is the second string added under it.
    for (size_t i = 0; i < 4; ++i) EXPECT_STREQ(reads[i].name, "a");
    EXPECT_STREQ(reads[2].f.value.string, "second");

    struct Case {
        const char* name;
        bool found;
        const char* value;  // stored when it is a string; nothing is stored for other fields
    };
    // kSentinelText as the expected value means the call must fail and leave v untouched. "a"
    // fails even though earlier "a" fields are strings, because its latest field is an int64.
    const Case cases[] = {{"a", true, kSentinelText},  // the latest "a" is an int64
                          {"n", true, kSentinelText}, {"ab", true, "x"},
                          {"s", true, "third"},  // a string after a null
                          {"", false, nullptr},       {"missing", false, nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* v = kSentinelText;
        clearLastError();
        const Rc rc = solClient_container_getStringPtr(box.h, &v, c.name);
        if (!c.found) {
            // A name that is absent yields SOLCLIENT_NOT_FOUND, and v, which started as
            // kSentinelText, must be set to nullptr.
            EXPECT_EQ(rc, SOLCLIENT_NOT_FOUND);
        } else if (c.value == kSentinelText) {
            EXPECT_TRUE(isFailure(rc));
        } else {
            EXPECT_EQ(rc, SOLCLIENT_OK);
        }
        // Sentinel and null results are compared as pointers; found strings are compared by their
        // text.
        if (c.value == kSentinelText || c.value == nullptr)
            EXPECT_EQ(v, c.value);
        else
            EXPECT_STREQ(v, c.value);
        if (rc != SOLCLIENT_OK) {
            // Any result other than OK must leave an error naming
            // solClient_container_getStringPtr.
            EXPECT_ERROR_NAMES("solClient_container_getStringPtr");
        }
    }
}

// Gives exactly header + int64 field + boolean field bytes: 5 + 12 + 5 = 22 for a map and 5 + 9 +
// 2 = 16 for a stream. Once the int64 is added, the second int64 cannot fit, while the boolean
// fills the memory exactly.
TEST(DefaultLibraryContainers, MemoryOfExactlyTheEncodingsSizeHoldsIt) {
    for (const bool isMap : {true, false}) {
        SCOPED_TRACE(isMap ? "map" : "stream");
        const char* name = isMap ? "" : nullptr;
        // Room for the header, one int64 field and one boolean field, exactly.
        const size_t overhead = isMap ? 1 + 2 + 1 : 1;
        Box box(isMap, 5 + (overhead + 8) + (overhead + 1));
        ASSERT_EQ(solClient_container_addInt64(box.h, 1, name), SOLCLIENT_OK);
        // The refusal must be exactly SOLCLIENT_FAIL, not just any failure code.
        EXPECT_EQ(solClient_container_addInt64(box.h, 2, name), SOLCLIENT_FAIL);
        ASSERT_EQ(solClient_container_addBoolean(box.h, 1, name), SOLCLIENT_OK) << lastError();
        EXPECT_EQ(box.used(), box.mem.size());
        EXPECT_EQ(solClient_container_addNull(box.h, name), SOLCLIENT_FAIL) << "the memory is full";
        // Both refused adds left only the int64 and the boolean.
        EXPECT_EQ(readAll(box.h).size(), 2u);
    }
}

}  // namespace
}  // namespace solclient_test
