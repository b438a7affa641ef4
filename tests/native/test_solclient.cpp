// Tests of the in-process messaging library through its C interface.

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "solclient/testing.h"
#include "vendor/solClient.h"

namespace {

using Handle = solClient_opaqueContainer_pt;
using Rc = solClient_returnCode_t;

// Compared only by address: a call that must not write a text out-argument leaves this pointer
// there, and a text with the same characters would not pass.
const char kSentinelText[] = "sentinel";
// Never dereferenced; handle out-arguments are preset to it so that a refused call can be seen to
// have left them unwritten.
void* const kSentinelHandle = reinterpret_cast<void*>(0x5E5E);

// Copies the text of the last-error record into a string, so it survives later calls that
// overwrite the record.
std::string lastError() { return solClient_getLastErrorInfo()->errorStr; }
// Empties only the text, leaving subCode and responseCode. Tests call it before a call whose
// refusal must record its own text, so that stale text cannot satisfy EXPECT_ERROR_NAMES.
void clearLastError() { solClient_getLastErrorInfo()->errorStr[0] = '\0'; }

/// Expects the last error to name the operation.
#define EXPECT_ERROR_NAMES(op) \
    EXPECT_EQ(lastError().rfind(std::string(op) + ": ", 0), 0u) << lastError()

/// A message freed at scope end.
struct Msg {
    // Null until alloc succeeds. The destructor frees only a non-null handle. The Counters test
    // frees h itself and expects free to null it, so that the destructor then skips it.
    solClient_opaqueMsg_pt h = nullptr;
    // A failed alloc is reported through EXPECT_EQ, but construction still completes with h null.
    Msg() { EXPECT_EQ(solClient_msg_alloc(&h), SOLCLIENT_OK); }
    ~Msg() {
        if (h != nullptr) solClient_msg_free(&h);
    }
    // Copying is deleted because two copies would free one message twice.
    Msg(const Msg&) = delete;
    Msg& operator=(const Msg&) = delete;
    // Dumps into 64 KiB. The dump writes NUL-terminated text (see
    // TruncatesWithinTheBufferAtEverySize), so the returned string stops at that NUL.
    std::string dump() const {
        std::vector<char> buf(1 << 16);
        EXPECT_EQ(solClient_msg_dump(h, buf.data(), buf.size()), SOLCLIENT_OK);
        return buf.data();
    }
};

/// A map or stream over its own memory, closed at scope end.
struct Box {
    // Caller memory that the container is written into. It is filled with 0x77, so unwritten bytes
    // are not zero.
    std::vector<char> mem;
    Handle h = nullptr;
    // The container is laid over mem. mem is a member and so outlives the destructor body that
    // closes the handle.
    explicit Box(bool map, size_t size = 4096) : mem(size, '\x77') {
        Rc rc = map ? solClient_container_createMap(&h, mem.data(), mem.size())
                    : solClient_container_createStream(&h, mem.data(), mem.size());
        EXPECT_EQ(rc, SOLCLIENT_OK);
    }
    // Closes only a container that was created; a failed create leaves h null.
    ~Box() {
        if (h != nullptr) solClient_container_closeMapStream(&h);
    }
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;
    // Reads the 4-byte total length after the 1-byte kind, in host order, as u32 below writes it.
    // An empty map reads 5, its header alone, as encoded() with an empty body gives.
    uint32_t used() const {
        uint32_t n;
        std::memcpy(&n, mem.data() + 1, 4);
        return n;
    }
    // The whole encoding, kind and length included, as far as the length says.
    std::string bytes() const { return std::string(mem.data(), used()); }
};

// One field as getNextField fills it, with the name pointer it hands back, which points into
// container memory for maps.
struct Read {
    solClient_field f;
    const char* name;
};

/// Every field from the start, then checks that the end of the reading persists.
std::vector<Read> readAll(Handle c) {
    // Rewinds first, so the reading starts at the first field whatever position earlier reads
    // left. It stops at SOLCLIENT_EOS. Any other code that is not OK is expected away and also
    // ends the loop, so a broken container cannot loop forever. The container is left at its end;
    // describe and Scene::state depend on that position.
    std::vector<Read> out;
    EXPECT_EQ(solClient_container_rewind(c), SOLCLIENT_OK);
    for (;;) {
        Read r{};
        r.name = "unset";
        Rc rc = solClient_container_getNextField(c, &r.f, sizeof r.f, &r.name);
        if (rc == SOLCLIENT_EOS) break;
        EXPECT_EQ(rc, SOLCLIENT_OK) << lastError();
        if (rc != SOLCLIENT_OK) break;
        out.push_back(r);
    }
    return out;
}

// --- Raw encodings -------------------------------------------------------------------------------

std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
// Both helpers write host-order bytes, matching Box::used's memcpy, so raw encodings built here
// agree with what the library wrote on this host.
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Kind byte, then a 4-byte length that counts the 5-byte header too, then the body: a 3-byte body
// gives a length of 8.
std::string encoded(char kind, const std::string& body) {
    return kind + u32(static_cast<uint32_t>(5 + body.size())) + body;
}
// 0xD1 is the map kind; the refusal cases use 0xD2 for a stream.
std::string mapOf(const std::string& body) { return encoded('\xD1', body); }
// A map field: type byte, a 2-byte name length without the NUL, the name, a NUL, then the value.
// named(SOLCLIENT_INT8, "a", "\x01") is 1+2+1+1+1 = 6 bytes.
std::string named(uint8_t type, const std::string& name, const std::string& value) {
    return static_cast<char>(type) + u16(static_cast<uint16_t>(name.size())) + name + '\0' + value;
}

// --- Containers ----------------------------------------------------------------------------------

const uint8_t kBytes[] = {0, 1, 0, 255, 0};

// The type and length a reader must get back, and how to add and check one value. The length of a
// string counts its NUL, so "h\xC3\xA9llo" (6 bytes) reads 7 and "" reads 1. The bool case adds 7
// and expects 1 back.
struct FieldCase {
    const char* label;
    solClient_fieldType type;
    uint32_t length;
    std::function<Rc(Handle, const char*)> add;
    std::function<void(const solClient_field&)> check;
};

// A function-local static, built once on first use, so every test shares the same cases and their
// lambdas.
const std::vector<FieldCase>& fieldCases() {
    static const std::vector<FieldCase> cases = {
        {"bool", SOLCLIENT_BOOL, 1,
         [](Handle c, const char* n) { return solClient_container_addBoolean(c, 7, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.boolean, 1); }},
        {"uint8", SOLCLIENT_UINT8, 1,
         [](Handle c, const char* n) { return solClient_container_addUint8(c, 250, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.uint8, 250); }},
        {"int8", SOLCLIENT_INT8, 1,
         [](Handle c, const char* n) { return solClient_container_addInt8(c, INT8_MIN, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.int8, INT8_MIN); }},
        {"uint16", SOLCLIENT_UINT16, 2,
         [](Handle c, const char* n) { return solClient_container_addUint16(c, 65535, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.uint16, 65535); }},
        {"int16", SOLCLIENT_INT16, 2,
         [](Handle c, const char* n) { return solClient_container_addInt16(c, INT16_MIN, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.int16, INT16_MIN); }},
        {"uint32", SOLCLIENT_UINT32, 4,
         [](Handle c, const char* n) { return solClient_container_addUint32(c, 4000000000u, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.uint32, 4000000000u); }},
        {"int32", SOLCLIENT_INT32, 4,
         [](Handle c, const char* n) { return solClient_container_addInt32(c, INT32_MIN, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.int32, INT32_MIN); }},
        {"uint64", SOLCLIENT_UINT64, 8,
         [](Handle c, const char* n) { return solClient_container_addUint64(c, UINT64_MAX, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.uint64, UINT64_MAX); }},
        {"int64", SOLCLIENT_INT64, 8,
         [](Handle c, const char* n) { return solClient_container_addInt64(c, INT64_MIN, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.int64, INT64_MIN); }},
        {"wchar", SOLCLIENT_WCHAR, 2,
         [](Handle c, const char* n) { return solClient_container_addWchar(c, 0x20AC, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.wchar, 0x20AC); }},
        {"float", SOLCLIENT_FLOAT, 4,
         [](Handle c, const char* n) { return solClient_container_addFloat(c, -FLT_MAX, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.float32, -FLT_MAX); }},
        {"double", SOLCLIENT_DOUBLE, 8,
         [](Handle c, const char* n) { return solClient_container_addDouble(c, 0.1, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.float64, 0.1); }},
        {"string", SOLCLIENT_STRING, 7,
         [](Handle c, const char* n) {
             return solClient_container_addString(c, "h\xC3\xA9llo", n);
         },
         [](const solClient_field& f) { EXPECT_STREQ(f.value.string, "h\xC3\xA9llo"); }},
        {"empty string", SOLCLIENT_STRING, 1,
         [](Handle c, const char* n) { return solClient_container_addString(c, "", n); },
         [](const solClient_field& f) { EXPECT_STREQ(f.value.string, ""); }},
        {"bytearray", SOLCLIENT_BYTEARRAY, 5,
         [](Handle c, const char* n) {
             return solClient_container_addByteArray(c, kBytes, sizeof kBytes, n);
         },
         [](const solClient_field& f) {
             EXPECT_EQ(std::memcmp(f.value.bytearray, kBytes, sizeof kBytes), 0);
         }},
        {"empty bytearray", SOLCLIENT_BYTEARRAY, 0,
         [](Handle c, const char* n) { return solClient_container_addByteArray(c, nullptr, 0, n); },
         [](const solClient_field&) {}},
        {"null", SOLCLIENT_NULL, 0,
         [](Handle c, const char* n) { return solClient_container_addNull(c, n); },
         [](const solClient_field&) {}},
    };
    return cases;
}

// true runs each test on a map, false on a stream; the name lambda turns the parameter into the
// suffix.
class ContainerKind : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Kinds, ContainerKind, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& kind) {
                             return kind.param ? "Map" : "Stream";
                         });

// Adds one field of every type, then reads all of them back: each type, length and value, where
// lent values point, and how names come back for maps and streams.
TEST_P(ContainerKind, EveryFieldTypeRoundTrips) {
    const bool isMap = GetParam();
    Box box(isMap);
    const auto& cases = fieldCases();
    std::vector<std::string> names;
    // The names are built before any add and kept alive, since the map's read-back names are
    // compared with them after the reading.
    for (size_t i = 0; i < cases.size(); ++i) names.push_back("f" + std::to_string(i));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        // Streams ignore the name, so a null one is fine there.
        ASSERT_EQ(cases[i].add(box.h, isMap ? names[i].c_str() : nullptr), SOLCLIENT_OK)
            << lastError();
    }
    // [lo, hi) is the encoded extent after every add; lent strings, bytes and names must fall
    // inside it.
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
        // An empty byte array has no bytes to place, so only strings and non-empty arrays take the
        // range check.
        if (f.type == SOLCLIENT_STRING || (f.type == SOLCLIENT_BYTEARRAY && f.length != 0)) {
            const char* v = reinterpret_cast<const char*>(f.value.bytearray);
            EXPECT_TRUE(v >= lo && v + f.length <= hi)
                << "values are lent from the container memory";
        }
        if (isMap) {
            EXPECT_STREQ(reads[i].name, names[i].c_str());
            // Map names are lent from the encoding too, not copied out.
            EXPECT_TRUE(reads[i].name >= lo && reads[i].name < hi);
        } else {
            EXPECT_EQ(reads[i].name, nullptr);
        }
    }

    // The end persists and leaves the record alone; rewind starts over.
    solClient_field f, before;
    // Filling f with 0xAB makes any write by the calls past the end show up in the memcmp below.
    std::memset(&f, 0xAB, sizeof f);
    before = f;
    // Three calls in a row all answer EOS: the end persists rather than wrapping round.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(solClient_container_getNextField(box.h, &f, sizeof f, nullptr), SOLCLIENT_EOS);
    EXPECT_EQ(std::memcmp(&f, &before, sizeof f), 0);
    // After a rewind the first field reads again.
    ASSERT_EQ(solClient_container_rewind(box.h), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_getNextField(box.h, &f, sizeof f, nullptr), SOLCLIENT_OK);
    EXPECT_EQ(f.type, cases[0].type);
}

TEST_P(ContainerKind, RefusedAddChangesNothingAndTheNextFittingAddWorks) {
    const bool isMap = GetParam();
    // A map field needs a name, so the empty name keeps a map field's size small; a stream takes
    // null.
    const char* name = isMap ? "" : nullptr;
    // Room for the header, one int64 field and one boolean field, exactly.
    const size_t overhead = isMap ? 1 + 2 + 1 : 1;
    Box box(isMap, 5 + (overhead + 8) + (overhead + 1));
    // An empty map is 5 bytes, so added as a field it needs more than the overhead + 1 left after
    // the int64.
    Box sub(true);
    ASSERT_EQ(solClient_container_addInt64(box.h, 1, name), SOLCLIENT_OK);
    // The whole memory is kept, not just the used part, so that a refused add is shown to have
    // written no byte anywhere.
    const std::vector<char> snapshot = box.mem;
    const std::vector<std::function<Rc()>> tooBig = {
        [&] { return solClient_container_addInt64(box.h, 2, name); },
        [&] { return solClient_container_addString(box.h, "long enough", name); },
        [&] { return solClient_container_addByteArray(box.h, kBytes, sizeof kBytes, name); },
        [&] { return solClient_container_addContainer(box.h, sub.h, name); },
    };
    for (size_t i = 0; i < tooBig.size(); ++i) {
        SCOPED_TRACE(i);
        // Each of these needs more than the overhead + 1 bytes that remain: a second int64 needs
        // overhead + 8, and the string and byte array need a 4-byte length as well as their bytes.
        EXPECT_EQ(tooBig[i](), SOLCLIENT_FAIL);
        EXPECT_NE(lastError().find("does not fit"), std::string::npos) << lastError();
        EXPECT_EQ(box.mem, snapshot);
    }
    // The refusals added no field and broke nothing: the first field still reads alone.
    ASSERT_EQ(readAll(box.h).size(), 1u);
    // A boolean takes exactly the overhead + 1 bytes left, so it fits; the memory is then full.
    ASSERT_EQ(solClient_container_addBoolean(box.h, 1, name), SOLCLIENT_OK) << lastError();
    // A null field still costs its overhead, and no byte is left.
    EXPECT_EQ(solClient_container_addNull(box.h, name), SOLCLIENT_FAIL) << "the memory is full";
    auto reads = readAll(box.h);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0].f.value.int64, 1);
    EXPECT_EQ(reads[1].f.value.boolean, 1);
}

TEST(Container, NestedViewsAreStableReadOnlyAndOwnedByTheirParent) {
    // outer gets 64 KiB, room for the hundred extra fields added later.
    Box inner(true), stream(false), outer(true, 1 << 16);
    ASSERT_EQ(solClient_container_addString(inner.h, "deep", "k"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addContainer(stream.h, inner.h, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt32(stream.h, 42, nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addContainer(outer.h, stream.h, "s"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addBoolean(outer.h, 1, "after"), SOLCLIENT_OK);
    // The live count before any nested reading; views handed out by getNextField must not raise
    // it.
    const int64_t live = solClientTest_liveContainers();

    auto top = readAll(outer.h);
    ASSERT_EQ(top.size(), 2u);
    ASSERT_EQ(top[0].f.type, SOLCLIENT_STREAM);
    EXPECT_STREQ(top[0].name, "s");
    // A nested field's length is the whole nested encoding, header included.
    EXPECT_EQ(top[0].f.length, stream.used());
    // value.stream and value.map are read interchangeably, here and in describe.
    Handle s = top[0].f.value.stream;
    auto mid = readAll(s);
    ASSERT_EQ(mid.size(), 2u);
    ASSERT_EQ(mid[0].f.type, SOLCLIENT_MAP);
    // Fields of a stream come back with a null name.
    EXPECT_EQ(mid[0].name, nullptr);
    EXPECT_EQ(mid[1].f.value.int32, 42);
    Handle m = mid[0].f.value.map;
    const char* text = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(m, &text, "k"), SOLCLIENT_OK);
    EXPECT_STREQ(text, "deep");
    EXPECT_EQ(solClientTest_liveContainers(), live) << "nested views are lent, not counted";

    // Views are read-only and cannot be closed.
    EXPECT_EQ(solClient_container_addInt32(s, 1, nullptr), SOLCLIENT_FAIL);
    // closeMapStream takes the handle's address; a copy is passed so that a refusal can be seen to
    // leave it unchanged.
    Handle copy = m;
    EXPECT_EQ(solClient_container_closeMapStream(&copy), SOLCLIENT_FAIL);
    EXPECT_EQ(copy, m);

    // After later adds to the parent, a new walk of it hands out the same views, rewound.
    solClient_field f;
    // The earlier readAll(s) left s at its end.
    EXPECT_EQ(solClient_container_getNextField(s, &f, sizeof f, nullptr), SOLCLIENT_EOS);
    // A hundred adds to outer after the views were handed out.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(solClient_container_addInt64(outer.h, i, "more"), SOLCLIENT_OK);
    // Reading outer again hands out the same handle for the stream. That reading rewinds s, so its
    // next field is the map again, with the same handle m.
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
    // Copying a view writes the encoding of the container it shows. The copy is target's last
    // field, so its bytes are the tail of target's encoding.
    EXPECT_EQ(target.bytes().substr(target.used() - stream.used()), stream.bytes());
    // A container cannot be added into itself.
    EXPECT_EQ(solClient_container_addContainer(target.h, target.h, "self"), SOLCLIENT_FAIL);
}

// Duplicate names are kept in order; getStringPtr looks only at the latest field of a name, and
// only a string there succeeds.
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
    // The third "a" is the second string, read in write order.
    EXPECT_STREQ(reads[2].f.value.string, "second");

    struct Case {
        const char* name;
        Rc rc;
        const char* value;  // stored on OK; on FAIL nothing is stored
    };
    // The latest "a" is the int64 8, so the lookup fails although strings named "a" exist. "ab" is
    // matched whole, not by a prefix. For "s", a string written after a null is found. On a
    // refusal v keeps the sentinel; on not-found it is set to null.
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
        // The sentinel and null are compared by address; found values by their text.
        if (c.value == kSentinelText || c.value == nullptr)
            EXPECT_EQ(v, c.value);
        else
            EXPECT_STREQ(v, c.value);
        // Every code that is not OK, SOLCLIENT_NOT_FOUND included, also sets subCode to that code
        // and records text naming the call.
        if (c.rc != SOLCLIENT_OK) {
            EXPECT_EQ(solClient_getLastErrorInfo()->subCode, c.rc);
            EXPECT_ERROR_NAMES("solClient_container_getStringPtr");
        }
    }
}

// --- User properties -----------------------------------------------------------------------------

TEST(UserProperties, OneGrowableMapOwnedByTheMessage) {
    const int64_t live = solClientTest_liveContainers();
    Msg msg;
    // Preset to a non-null value so that SOLCLIENT_NOT_FOUND is seen to write null.
    Handle map = reinterpret_cast<Handle>(1);
    EXPECT_EQ(solClient_msg_getUserPropertyMap(msg.h, &map), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(map, nullptr);

    // A size hint of 0; the map must grow past any hint as fields are added.
    ASSERT_EQ(solClient_msg_createUserPropertyMap(msg.h, &map, 0), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(map, "v1", "p"), SOLCLIENT_OK);
    const char* early = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(map, &early, "p"), SOLCLIENT_OK);
    // Far past the size hint: the map grows, and text lent before stays valid.
    const std::string big(5000, 'x');
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(
            solClient_container_addString(map, big.c_str(), ("big" + std::to_string(i)).c_str()),
            SOLCLIENT_OK)
            << i;
    // The text lent before all that growth still reads "v1": growing does not move lent text.
    EXPECT_STREQ(early, "v1");

    Handle again = nullptr, got = nullptr;
    // A second create, even with another hint, returns the existing map.
    ASSERT_EQ(solClient_msg_createUserPropertyMap(msg.h, &again, 10), SOLCLIENT_OK);
    EXPECT_EQ(again, map);
    ASSERT_EQ(solClient_msg_getUserPropertyMap(msg.h, &got), SOLCLIENT_OK);
    EXPECT_EQ(got, map);
    // 201 fields: "p" and the 200 large ones.
    EXPECT_EQ(readAll(map).size(), 201u);
    const char* v = nullptr;
    EXPECT_EQ(solClient_container_getStringPtr(map, &v, "nope"), SOLCLIENT_NOT_FOUND);

    // The map is lent by the message: closing it is refused, the handle stays, and it is not among
    // the counted containers.
    EXPECT_EQ(solClient_container_closeMapStream(&got), SOLCLIENT_FAIL);
    EXPECT_EQ(got, map);
    EXPECT_EQ(solClientTest_liveContainers(), live) << "the lent map is not counted";
}

/// The message's user-property map, made on first use.
Handle userProps(const Msg& msg) {
    // createUserPropertyMap makes the map on the first call and returns the same one after, so
    // this serves both cases.
    Handle h = nullptr;
    EXPECT_EQ(solClient_msg_createUserPropertyMap(msg.h, &h, 0), SOLCLIENT_OK);
    return h;
}

/// Every field, nested ones included, as a reader sees it: to compare two containers.
std::string describe(Handle c) {
    // Writes each field as "type:name/length=value;". A null name is written as "-". Strings end
    // with an apostrophe. Byte arrays and other scalars append raw bytes, scalars from the value
    // union up to the length. Nested containers recurse inside braces. readAll rewinds each
    // container it reads, nested views included, so two containers with equal output read alike.
    std::string out;
    for (const Read& r : readAll(c)) {
        const solClient_field& f = r.f;
        out += std::to_string(f.type) + ":" + (r.name != nullptr ? r.name : "-") + "/" +
               std::to_string(f.length) + "=";
        switch (f.type) {
            case SOLCLIENT_STRING: out += std::string(f.value.string) + "'"; break;
            case SOLCLIENT_BYTEARRAY:
                out.append(reinterpret_cast<const char*>(f.value.bytearray), f.length);
                break;
            case SOLCLIENT_MAP:
            case SOLCLIENT_STREAM: out += "{" + describe(f.value.map) + "}"; break;
            default: out.append(reinterpret_cast<const char*>(&f.value), f.length); break;
        }
        out += ";";
    }
    return out;
}

// Counts overlapping matches too, since each search resumes one past the last match.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs every ordered pair of the 17 field cases, 289 in all, each on a fresh message, so that one
// replacement cannot affect the next.
TEST(UserProperties, AnAddOfAPresentNameReplacesItsValue) {
    const auto& cases = fieldCases();
    for (const FieldCase& first : cases) {
        for (const FieldCase& second : cases) {
            SCOPED_TRACE(std::string(first.label) + " replaced by " + second.label);
            Msg msg;
            Handle props = userProps(msg);
            ASSERT_EQ(first.add(props, "k"), SOLCLIENT_OK);
            // "other" is written after "k", so a "k" moved to the end reads after it.
            ASSERT_EQ(solClient_container_addInt8(props, 5, "other"), SOLCLIENT_OK);
            // The map's used length before the replacement.
            const int64_t before = solClientTest_containerLength(props);
            ASSERT_EQ(second.add(props, "k"), SOLCLIENT_OK) << lastError();
            // Written in the field's own space exactly when the new value fits there.
            const bool fits = first.type == second.type &&
                              (first.type == SOLCLIENT_STRING ? second.length <= first.length
                                                              : second.length == first.length);
            if (fits)
                EXPECT_EQ(solClientTest_containerLength(props), before);
            else
                EXPECT_GT(solClientTest_containerLength(props), before);
            auto reads = readAll(props);
            ASSERT_EQ(reads.size(), 2u);
            // In place, "k" stays first; moved, it follows "other".
            const Read& k = reads[fits ? 0 : 1];
            EXPECT_STREQ(k.name, "k");
            EXPECT_STREQ(reads[fits ? 1 : 0].name, "other");
            EXPECT_EQ(k.f.type, second.type);
            EXPECT_EQ(k.f.length, second.length);
            second.check(k.f);
            const char* text = kSentinelText;
            const bool isString = second.type == SOLCLIENT_STRING;
            // The lookup follows the latest "k". Only a string answers OK; on a refusal text keeps
            // the sentinel, and on OK it is the same pointer the reader got.
            EXPECT_EQ(solClient_container_getStringPtr(props, &text, "k"),
                      isString ? SOLCLIENT_OK : SOLCLIENT_FAIL);
            EXPECT_EQ(text, isString ? k.f.value.string : kSentinelText);
            const std::string dump = msg.dump();
            // The dump counts two fields and shows "k" once: the retired old field is invisible.
            EXPECT_NE(dump.find("User Property Map:      2 fields"), std::string::npos) << dump;
            EXPECT_EQ(occurrences(dump, "Key 'k'"), 1u) << dump;
        }
    }
}

TEST(UserProperties, LookupsFollowEveryReplacement) {
    // Each write of "k" with what getStringPtr then finds: a text, or a refusal for a non-string.
    // One name looked up after every write: each lookup may resume the one before.
    struct Step {
        const char* text;  // null: an integer is written
    };
    // Strings alternate with integers and go shorter, longer and back, so one lookup after each
    // write meets every kind of replacement: in place, moved, and back into old space.
    const Step steps[] = {{"ab"},      {nullptr}, {"ab"}, {"abcdef"}, {nullptr},
                          {"xy"},      {nullptr}, {""},   {nullptr},  {"abcdefgh"},
                          {"abcdefg"}, {nullptr}, {"q"}};
    Msg msg;
    Handle props = userProps(msg);
    // Written first, so it stays in place while "k" moves around it; it is checked at the end to
    // show the moves never disturbed it.
    ASSERT_EQ(solClient_container_addString(props, "other", "o"), SOLCLIENT_OK);
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        const Step& s = steps[i];
        ASSERT_EQ(s.text != nullptr ? solClient_container_addString(props, s.text, "k")
                                    : solClient_container_addInt64(props, 1, "k"),
                  SOLCLIENT_OK);
        const char* found = kSentinelText;
        EXPECT_EQ(solClient_container_getStringPtr(props, &found, "k"),
                  s.text != nullptr ? SOLCLIENT_OK : SOLCLIENT_FAIL);
        if (s.text != nullptr)
            EXPECT_STREQ(found, s.text);
        else
            EXPECT_EQ(found, kSentinelText);
    }
    const char* other = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(props, &other, "o"), SOLCLIENT_OK);
    EXPECT_STREQ(other, "other");
    // Only the live "k" and "o" are read; retired fields never show.
    EXPECT_EQ(readAll(props).size(), 2u);
}

TEST(UserProperties, TextLentBeforeAReplacementStaysValid) {
    struct Case {
        const char* label;
        std::vector<std::string> writes;  // the text is lent before the last one
        bool inPlace;
    };
    // "back within the space": after "x", the 6-byte "uvwxyz" still fits the space first made for
    // "abcdef", so it is written there; the 7-byte "abcdefg" does not fit and moves.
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
        // The value the lent pointer was read from, taken just before the last write.
        const std::string& previous = c.writes[c.writes.size() - 2];
        const std::string& last = c.writes.back();
        const char* lent = nullptr;
        for (const std::string& w : c.writes) {
            // The last write is found by address, so the lend happens just before it whatever the
            // values are.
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
        // The read length is the new text's length plus its NUL, not the size of the space it sits
        // in.
        EXPECT_EQ(reads[0].f.length, last.size() + 1) << "the text's length, not its space";
        EXPECT_EQ(reads[0].f.value.string, now);
        EXPECT_NE(msg.dump().find("Key 'k' (STRING): '" + last + "'\n"), std::string::npos);
    }
}

TEST(UserProperties, RepeatedWritesDoNotGrowTheMap) {
    // Two maps of different encoded lengths, used as alternating values for "k".
    Box small(true), large(true);
    ASSERT_EQ(solClient_container_addInt8(small.h, 1, "a"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(large.h, "a longer value", "a"), SOLCLIENT_OK);
    // Seven bytes; the cases write all of them or just the first three.
    const uint8_t bytes[7] = {1, 0, 2, 0, 3, 0, 4};
    struct Case {
        const char* label;
        std::function<Rc(Handle, int)> write;  // the i-th value of "k"
    };
    const Case cases[] = {
        {"short and long text",
         [](Handle h, int i) {
             return solClient_container_addString(h, i % 2 ? "x" : std::string(300, 'y').c_str(),
                                                  "k");
         }},
        {"text of lengths 0 to 49",
         [](Handle h, int i) {
             return solClient_container_addString(h, std::string(i % 50, 'z').c_str(), "k");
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
    // After 100 writes the map's length must stay fixed through all 10000: alternating values must
    // reuse retired space instead of growing the map.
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
            // The length is recorded once the warm-up has let each value size find its space.
            if (i == kWarmUp) settled = solClientTest_containerLength(props);
        }
        EXPECT_EQ(solClientTest_containerLength(props), settled);
        // Two small fields settle well under 4096 bytes.
        EXPECT_LT(settled, 4096);
        auto reads = readAll(props);
        ASSERT_EQ(reads.size(), 2u);
        // The two live fields have different names: no duplicate "k" or "ct" survives.
        EXPECT_STRNE(reads[0].name, reads[1].name);
        const char* ct = nullptr;
        ASSERT_EQ(solClient_container_getStringPtr(props, &ct, "ct"), SOLCLIENT_OK);
        // The last write, at i = 9999, is odd, so "json".
        EXPECT_STREQ(ct, "json");
    }
}

TEST(UserProperties, NestedViewsFollowTheFieldTheyWereReadFrom) {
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
    // A map with one string "x" costs 15 bytes besides the text: 5 header + 1 type + 2 name length
    // + "x" + NUL + 4 length + NUL. A filler of used() - 15 characters therefore makes flat
    // exactly as long as first.
    const std::string filler(first->used() - 15, 'f');
    ASSERT_EQ(solClient_container_addString(flat.h, filler.c_str(), "x"), SOLCLIENT_OK);
    ASSERT_EQ(flat.used(), first->used());
    ASSERT_EQ(solClient_container_addInt8(other.h, 3, "o"), SOLCLIENT_OK);

    Msg msg;
    Handle props = userProps(msg);
    ASSERT_EQ(solClient_container_addContainer(props, first->h, "n"), SOLCLIENT_OK);
    auto top = readAll(props);
    ASSERT_EQ(top.size(), 1u);
    // Views three deep: the attached map, its stream, and the map inside the stream.
    const Handle view = top[0].f.value.map;
    const Handle stream = readAll(view).at(1).f.value.stream;
    const Handle inner = readAll(stream).at(0).f.value.map;

    // The same length: written in place; the views, at every depth, read the new value.
    ASSERT_EQ(solClient_container_addContainer(props, second->h, "n"), SOLCLIENT_OK);
    EXPECT_EQ(describe(view), describe(second->h));
    EXPECT_EQ(readAll(inner).at(0).f.value.int8, 2);
    // The same handle comes back for the field.
    EXPECT_EQ(readAll(props).at(0).f.value.map, view);

    // Another length: moved; the old views keep reading the old value.
    ASSERT_EQ(solClient_container_addContainer(props, other.h, "n"), SOLCLIENT_OK);
    top = readAll(props);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_NE(top[0].f.value.map, view);
    EXPECT_EQ(describe(top[0].f.value.map), describe(other.h));
    EXPECT_EQ(describe(view), describe(second->h));

    // The first length again: the old field is revived, with its view, which reads the new value;
    // the views under it, whose fields are gone, read as empty.
    const int64_t length = solClientTest_containerLength(props);
    // flat is as long as first, so the retired field is reused: the map does not grow, and the old
    // top view comes back.
    ASSERT_EQ(solClient_container_addContainer(props, flat.h, "n"), SOLCLIENT_OK);
    EXPECT_EQ(solClientTest_containerLength(props), length);
    top = readAll(props);
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].f.value.map, view);
    EXPECT_EQ(describe(view), describe(flat.h));
    // flat has no nested containers, so views into the stream and map it overwrote now read no
    // field.
    EXPECT_EQ(readAll(stream).size(), 0u);
    EXPECT_EQ(readAll(inner).size(), 0u);
    const char* text = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(view, &text, "x"), SOLCLIENT_OK);
    // Compares the lent C string with filler by content.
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
    ASSERT_EQ(solClient_container_addInt32(props, -1, "sub"), SOLCLIENT_OK);
    // Only live fields, in their order in memory: the in-place "text" first, then the untouched
    // ones, then the two moved ones. The raw string length excludes the NUL (u32(5) for "short"),
    // while the reader reports 6. The int32 -1 is four 0xFF bytes.
    const std::string expected =
        mapOf(named(SOLCLIENT_STRING, "text", u32(5) + "short" + '\0') +
              named(SOLCLIENT_BYTEARRAY, "bytes",
                    u32(sizeof kBytes) +
                        std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes)) +
              named(SOLCLIENT_STRING, "empty", u32(0) + '\0') +
              named(SOLCLIENT_STRING, "num", u32(8) + "now text" + '\0') +
              named(SOLCLIENT_INT32, "sub", u32(0xFFFFFFFF)));
    // The map in memory still holds retired fields and filler, so it is longer; equality with
    // expected below shows they are dropped on the way out.
    ASSERT_GT(solClientTest_containerLength(props), static_cast<int64_t>(expected.size()));

    Box holder(true);
    struct Path {
        const char* label;
        // Run inside the loop; the nested path adds props to holder at that moment.
        std::function<Handle()> source;  // the container attached
        std::string bytes;               // what the attachment must hold
        bool nested;                     // the map is the attachment's only field
    };
    const Path paths[] = {
        {"attached directly", [&] { return props; }, expected, false},
        {"nested in a caller map",
         [&] {
             // Nested, props must be compacted as well.
             EXPECT_EQ(solClient_container_addContainer(holder.h, props, "p"), SOLCLIENT_OK);
             return holder.h;
         },
         mapOf(named(SOLCLIENT_MAP, "p", expected)), true},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.label);
        Msg target;
        // Each path attaches to a fresh message.
        ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(target.h, p.source()), SOLCLIENT_OK);
        void* bytes = nullptr;
        uint32_t size = 0;
        ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(target.h, &bytes, &size), SOLCLIENT_OK);
        EXPECT_EQ(std::string(static_cast<const char*>(bytes), size), p.bytes);
        Handle view = nullptr;
        ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(target.h, &view), SOLCLIENT_OK)
            << lastError();
        // In the nested path the map is holder's only field, so its first field is props's copy.
        const Handle map = p.nested ? readAll(view).at(0).f.value.map : view;
        EXPECT_EQ(describe(map), describe(props));
        // A view from getBinaryAttachmentMap is counted and closed by the caller.
        EXPECT_EQ(solClient_container_closeMapStream(&view), SOLCLIENT_OK);
    }
}

// --- Binary attachment ---------------------------------------------------------------------------

TEST(Attachment, RawBytesAreCopiedAndLent) {
    Msg msg;
    // Both out-arguments are preset, so NOT_FOUND is seen to reset them to null and 0.
    void* p = reinterpret_cast<void*>(1);
    uint32_t n = 99;
    EXPECT_EQ(solClient_msg_getBinaryAttachmentPtr(msg.h, &p, &n), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);

    // One value with embedded NULs, built with an explicit length of 6, and one empty value.
    for (const std::string& bytes : {std::string("a\0b\0\0c", 6), std::string()}) {
        SCOPED_TRACE(bytes.size());
        std::string source = bytes;
        ASSERT_EQ(solClient_msg_setBinaryAttachment(msg.h, source.data(),
                                                    static_cast<uint32_t>(source.size())),
                  SOLCLIENT_OK);
        // The source is overwritten after the set: the attachment must hold a copy.
        source.assign(source.size(), 'Z');
        ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(msg.h, &p, &n), SOLCLIENT_OK);
        // Even an empty attachment gives a non-null pointer.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(static_cast<const char*>(p), n), bytes);
    }
    // A null pointer with size 0 is accepted: the attachment is then present and empty, not
    // absent.
    ASSERT_EQ(solClient_msg_setBinaryAttachment(msg.h, nullptr, 0), SOLCLIENT_OK);
    EXPECT_EQ(solClient_msg_getBinaryAttachmentPtr(msg.h, &p, &n), SOLCLIENT_OK);
    EXPECT_EQ(n, 0u);
}

TEST(Attachment, ContainerAttachedReadsBackAsAMapThatOutlivesTheMessage) {
    Box sub(false), map(true);
    ASSERT_EQ(solClient_container_addString(sub.h, "in", nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(map.h, "v", "s"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addContainer(map.h, sub.h, "sub"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addDouble(map.h, 2.5, "d"), SOLCLIENT_OK);
    // The count before any attachment view is made.
    const int64_t live = solClientTest_liveContainers();

    auto msg = std::make_unique<Msg>();
    ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(msg->h, map.h), SOLCLIENT_OK);
    void* p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(msg->h, &p, &n), SOLCLIENT_OK);
    // The attachment holds the map's whole encoding, header included.
    EXPECT_EQ(std::string(static_cast<const char*>(p), n), map.bytes()) << "the whole encoding";

    Handle view = nullptr, second = nullptr;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(msg->h, &view), SOLCLIENT_OK) << lastError();
    ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(msg->h, &second), SOLCLIENT_OK);
    // Each call makes a new counted view, so the live count rises by two.
    EXPECT_NE(view, second) << "each call gives a new handle";
    EXPECT_EQ(solClientTest_liveContainers(), live + 2);

    // Replacing the attachment and freeing the message leave the views intact.
    ASSERT_EQ(solClient_msg_setBinaryAttachment(msg->h, "junk", 4), SOLCLIENT_OK);
    msg.reset();
    for (Handle h : {view, second}) {
        auto reads = readAll(h);
        ASSERT_EQ(reads.size(), 3u);
        EXPECT_STREQ(reads[0].name, "s");
        EXPECT_STREQ(reads[0].f.value.string, "v");
        ASSERT_EQ(reads[1].f.type, SOLCLIENT_STREAM);
        auto inner = readAll(reads[1].f.value.stream);
        ASSERT_EQ(inner.size(), 1u);
        EXPECT_STREQ(inner[0].f.value.string, "in");
        EXPECT_EQ(reads[2].f.value.float64, 2.5);
        const char* text = nullptr;
        ASSERT_EQ(solClient_container_getStringPtr(h, &text, "s"), SOLCLIENT_OK);
        // getStringPtr lends the same pointer the reader got.
        EXPECT_EQ(text, reads[0].f.value.string);
        EXPECT_EQ(solClient_container_addInt8(h, 1, "x"), SOLCLIENT_FAIL) << "views are read-only";
    }
    // Closing a view nulls the handle and brings the count back down.
    ASSERT_EQ(solClient_container_closeMapStream(&view), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_closeMapStream(&second), SOLCLIENT_OK);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(solClientTest_liveContainers(), live);
}

// A labelled byte string that getBinaryAttachmentMap must refuse.
struct BadAttachment {
    const char* label;
    std::string bytes;
};

TEST(Attachment, BytesThatAreNoValidMapAreRefused) {
    // A valid 6-byte int8 field, named "a".
    const std::string okField = named(SOLCLIENT_INT8, "a", "\x01");
    // "length beyond the bytes" claims 12 where 11 are present; "length inside the header" claims
    // 4, less than the 5-byte header. In the NUL cases a string or name of the stated length is
    // followed by something other than NUL. The overflowing lengths are near 2^32 and must not
    // wrap round into range. The nested cases break the rules one level down.
    const std::vector<BadAttachment> cases = {
        {"raw text", "hello world"},
        {"empty", ""},
        {"a stream", encoded('\xD2', "\x02\x01")},
        {"bad kind byte", encoded('\xD3', "")},
        {"trailing garbage", mapOf(okField) + "x"},
        {"length beyond the bytes", "\xD1" + u32(12) + okField},
        {"length inside the header", "\xD1" + u32(4)},
        {"unknown type code", mapOf(named(17, "a", ""))},
        {"name without NUL", mapOf("\x02" + u16(1) + "ab\x01")},
        {"NUL inside name", mapOf(named(SOLCLIENT_INT8, std::string("a\0b", 3), "\x01"))},
        {"value past the end", mapOf(named(SOLCLIENT_INT64, "a", "1234"))},
        {"string without NUL", mapOf(named(SOLCLIENT_STRING, "a", u32(2) + "xyz"))},
        {"NUL inside string",
         mapOf(named(SOLCLIENT_STRING, "a", u32(3) + std::string("x\0y\0", 4)))},
        {"string length overflowing", mapOf(named(SOLCLIENT_STRING, "a", u32(0xFFFFFFFF) + "x"))},
        {"bytes length overflowing", mapOf(named(SOLCLIENT_BYTEARRAY, "a", u32(0xFFFFFFFE) + "x"))},
        {"nested past the parent", mapOf(named(SOLCLIENT_MAP, "m", "\xD1" + u32(100)))},
        {"nested shorter than a header", mapOf(named(SOLCLIENT_MAP, "m", "\xD1" + u32(3)))},
        {"nested kind not its type", mapOf(named(SOLCLIENT_MAP, "m", encoded('\xD2', "")))},
        {"nested with a bad field", mapOf(named(SOLCLIENT_STREAM, "s", encoded('\xD2', "\x63")))},
    };
    Msg msg;
    // Checked by address: both the not-found answer and every refusal leave it unwritten.
    const Handle sentinel = reinterpret_cast<Handle>(0x1234);
    Handle map = sentinel;
    EXPECT_EQ(solClient_msg_getBinaryAttachmentMap(msg.h, &map), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(map, sentinel);
    Box sub(false), full(true);
    const int64_t live = solClientTest_liveContainers();
    // Raw bytes are stored as given without any check, so refusal comes only from
    // getBinaryAttachmentMap. An ASSERT here returns from the lambda only.
    auto refused = [&](const std::string& bytes) {
        ASSERT_EQ(solClient_msg_setBinaryAttachment(msg.h, bytes.data(),
                                                    static_cast<uint32_t>(bytes.size())),
                  SOLCLIENT_OK);
        clearLastError();
        EXPECT_EQ(solClient_msg_getBinaryAttachmentMap(msg.h, &map), SOLCLIENT_FAIL);
        EXPECT_EQ(map, sentinel);
        EXPECT_ERROR_NAMES("solClient_msg_getBinaryAttachmentMap");
    };
    for (const BadAttachment& c : cases) {
        SCOPED_TRACE(c.label);
        refused(c.bytes);
    }
    // Every truncation of a valid nested map.
    ASSERT_EQ(solClient_container_addString(sub.h, "text", nullptr), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addByteArray(full.h, kBytes, sizeof kBytes, "b"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addContainer(full.h, sub.h, "sub"), SOLCLIENT_OK);
    const std::string good = full.bytes();
    // Every proper prefix of a valid map with a nested stream, the empty one included, must be
    // refused; the full encoding itself is not tried.
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        refused(good.substr(0, n));
    }
    // No refusal leaves a counted view behind.
    EXPECT_EQ(solClientTest_liveContainers(), live);
}

/// depth maps, each the only field (named "a") of the one around it; the innermost holds body.
std::string deepMaps(size_t depth, const std::string& innermostBody) {
    const std::string inner = mapOf(innermostBody);
    std::string out;
    // The exact size, so building 100000 levels never reallocates.
    out.reserve(depth * 10 + inner.size());
    for (size_t k = 0; k < depth; ++k)
        out += "\xD1" + u32(static_cast<uint32_t>((depth - k) * 10 + inner.size())) + "\x0E" +
               u16(1) + "a" + '\0';
    return out + inner;
}

TEST(Attachment, DeepNestingValidatesAndReadsWithoutRecursion) {
    // 100000 levels, deep enough that validating or reading by recursion would be in danger of
    // overflowing the stack.
    constexpr size_t kDepth = 100000;
    Msg msg;
    struct Case {
        const char* label;
        std::string innermost;
        Rc rc;
    };
    // With a bad field only at the bottom, validation must reach the deepest level and refuse the
    // whole attachment.
    const Case cases[] = {{"valid", named(SOLCLIENT_BOOL, "z", "\x01"), SOLCLIENT_OK},
                          {"bad innermost field", "\x63", SOLCLIENT_FAIL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string bytes = deepMaps(kDepth, c.innermost);
        ASSERT_EQ(solClient_msg_setBinaryAttachment(msg.h, bytes.data(),
                                                    static_cast<uint32_t>(bytes.size())),
                  SOLCLIENT_OK);
        Handle root = nullptr;
        ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(msg.h, &root), c.rc) << lastError();
        if (c.rc != SOLCLIENT_OK) continue;
        // Walk to the bottom, then close the root, which frees every view under it.
        Handle h = root;
        solClient_field f;
        const char* name = nullptr;
        size_t depth = 0;
        // Descends through each map's first field until a field that is not a map, here the
        // boolean "z".
        while (solClient_container_getNextField(h, &f, sizeof f, &name) == SOLCLIENT_OK &&
               f.type == SOLCLIENT_MAP) {
            h = f.value.map;
            ++depth;
        }
        EXPECT_EQ(depth, kDepth);
        EXPECT_EQ(f.type, SOLCLIENT_BOOL);
        EXPECT_STREQ(name, "z");
        EXPECT_EQ(solClient_container_closeMapStream(&root), SOLCLIENT_OK);
    }
}

// --- Header fields -------------------------------------------------------------------------------

struct DestinationOps {
    // A setter and getter pair with one signature, so destination and reply-to share one test.
    const char* label;
    Rc (*set)(solClient_opaqueMsg_pt, solClient_destination*, size_t);
    Rc (*get)(solClient_opaqueMsg_pt, solClient_destination*, size_t);
};

TEST(Header, DestinationsAreCopiedAndAbsentOnesReadAsNull) {
    const DestinationOps ops[] = {
        {"destination", solClient_msg_setDestination, solClient_msg_getDestination},
        {"reply-to", solClient_msg_setReplyTo, solClient_msg_getReplyTo}};
    for (const DestinationOps& op : ops) {
        SCOPED_TRACE(op.label);
        Msg msg;
        // Preset to a queue and "sentinel", so NOT_FOUND is seen to write a null destination type
        // with an empty, non-null name.
        solClient_destination d{SOLCLIENT_QUEUE_DESTINATION, "sentinel"};
        EXPECT_EQ(op.get(msg.h, &d, sizeof d), SOLCLIENT_NOT_FOUND);
        EXPECT_EQ(d.destType, SOLCLIENT_NULL_DESTINATION);
        ASSERT_NE(d.dest, nullptr);
        EXPECT_STREQ(d.dest, "");

        // Any integer type is stored and returned unchecked, -1 and 12345 included.
        for (int32_t type : {0, 1, 2, 3, -1, 12345}) {
            char name[] = "orders/new";
            solClient_destination in{static_cast<solClient_destinationType>(type), name};
            ASSERT_EQ(op.set(msg.h, &in, sizeof in), SOLCLIENT_OK);
            // Changing the caller's buffer after the set must not show: the name is copied.
            name[0] = 'X';
            solClient_destination out{};
            ASSERT_EQ(op.get(msg.h, &out, sizeof out), SOLCLIENT_OK);
            EXPECT_EQ(static_cast<int32_t>(out.destType), type);
            EXPECT_STREQ(out.dest, "orders/new");
        }
    }
    // The two are independent: a destination alone gives no reply-to.
    Msg msg;
    solClient_destination d{SOLCLIENT_TOPIC_DESTINATION, "t"};
    ASSERT_EQ(solClient_msg_setDestination(msg.h, &d, sizeof d), SOLCLIENT_OK);
    EXPECT_EQ(solClient_msg_getReplyTo(msg.h, &d, sizeof d), SOLCLIENT_NOT_FOUND);
}

TEST(Header, ScalarsTextsAndFlags) {
    Msg msg;
    uint32_t v = 1;
    // A new message reads direct delivery, not absence.
    ASSERT_EQ(solClient_msg_getDeliveryMode(msg.h, &v), SOLCLIENT_OK);
    EXPECT_EQ(v, SOLCLIENT_DELIVERY_MODE_DIRECT);
    // Only these three modes are accepted, each read back as set.
    for (uint32_t mode : {0x10u, 0x20u, 0x00u}) {
        ASSERT_EQ(solClient_msg_setDeliveryMode(msg.h, mode), SOLCLIENT_OK);
        ASSERT_EQ(solClient_msg_getDeliveryMode(msg.h, &v), SOLCLIENT_OK);
        EXPECT_EQ(v, mode);
    }
    // Other modes are refused and the record names the setter.
    for (uint32_t bad : {0x01u, 0x30u, 0xFFFFFFFFu}) {
        EXPECT_EQ(solClient_msg_setDeliveryMode(msg.h, bad), SOLCLIENT_FAIL);
        EXPECT_ERROR_NAMES("solClient_msg_setDeliveryMode");
    }
    ASSERT_EQ(solClient_msg_getClassOfService(msg.h, &v), SOLCLIENT_OK);
    EXPECT_EQ(v, 0u);
    // Class of service takes any 32-bit value.
    ASSERT_EQ(solClient_msg_setClassOfService(msg.h, 0xFFFFFFFFu), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_getClassOfService(msg.h, &v), SOLCLIENT_OK);
    EXPECT_EQ(v, 0xFFFFFFFFu);

    struct Text {
        const char* label;
        Rc (*set)(solClient_opaqueMsg_pt, const char*);
        Rc (*get)(solClient_opaqueMsg_pt, const char**);
    };
    for (const Text& t :
         {Text{"correlation id", solClient_msg_setCorrelationId, solClient_msg_getCorrelationId},
          Text{"content type", solClient_msg_setHttpContentType,
               solClient_msg_getHttpContentType}}) {
        SCOPED_TRACE(t.label);
        // Preset so NOT_FOUND is seen to write null.
        const char* got = "sentinel";
        EXPECT_EQ(t.get(msg.h, &got), SOLCLIENT_NOT_FOUND);
        EXPECT_EQ(got, nullptr);
        std::string value = "abc-123";
        ASSERT_EQ(t.set(msg.h, value.c_str()), SOLCLIENT_OK);
        // The value is copied at the set.
        value[0] = 'X';
        ASSERT_EQ(t.get(msg.h, &got), SOLCLIENT_OK);
        EXPECT_STREQ(got, "abc-123");
        // An empty text is a value, read back as "", not as absence.
        ASSERT_EQ(t.set(msg.h, ""), SOLCLIENT_OK);
        ASSERT_EQ(t.get(msg.h, &got), SOLCLIENT_OK);
        EXPECT_STREQ(got, "");
    }

    struct Flag {
        const char* label;
        Rc (*set)(solClient_opaqueMsg_pt, solClient_bool_t);
        solClient_bool_t (*is)(solClient_opaqueMsg_pt);
    };
    for (const Flag& f :
         {Flag{"eliding", solClient_msg_setElidingEligible, solClient_msg_isElidingEligible},
          Flag{"deliver to one", solClient_msg_setDeliverToOne, solClient_msg_isDeliverToOne},
          Flag{"reply", solClient_msg_setAsReplyMsg, solClient_msg_isReplyMsg}}) {
        SCOPED_TRACE(f.label);
        EXPECT_EQ(f.is(msg.h), 0);
        // Any non-zero input reads back as 1.
        for (auto [in, out] : {std::pair{1, 1}, {0, 0}, {7, 1}}) {
            ASSERT_EQ(f.set(msg.h, static_cast<solClient_bool_t>(in)), SOLCLIENT_OK);
            EXPECT_EQ(f.is(msg.h), out);
        }
    }
}

// --- Dump ----------------------------------------------------------------------------------------

TEST(Dump, ShowsWhatIsSet) {
    Msg bare;
    const std::string minimal = bare.dump();
    EXPECT_NE(minimal.find("Delivery Mode:"), std::string::npos) << minimal;
    EXPECT_NE(minimal.find("DIRECT"), std::string::npos);
    EXPECT_NE(minimal.find("Class Of Service:"), std::string::npos);
    // Fields never set do not appear in the dump at all.
    for (const char* absent : {"Destination", "ReplyTo", "Correlation", "Reply Message", "Eliding",
                               "Deliver To One", "HTTP", "User Property", "Binary Attachment"})
        EXPECT_EQ(minimal.find(absent), std::string::npos) << absent;

    Msg msg;
    solClient_destination d{SOLCLIENT_TOPIC_DESTINATION, "a/b"};
    solClient_destination r{SOLCLIENT_QUEUE_DESTINATION, "replies"};
    ASSERT_EQ(solClient_msg_setDestination(msg.h, &d, sizeof d), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setReplyTo(msg.h, &r, sizeof r), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setCorrelationId(msg.h, "corr-1"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setDeliveryMode(msg.h, SOLCLIENT_DELIVERY_MODE_NONPERSISTENT),
              SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setClassOfService(msg.h, 2), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setAsReplyMsg(msg.h, 1), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setElidingEligible(msg.h, 1), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setDeliverToOne(msg.h, 1), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setHttpContentType(msg.h, "text/plain"), SOLCLIENT_OK);
    Handle props = nullptr;
    ASSERT_EQ(solClient_msg_createUserPropertyMap(msg.h, &props, 0), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(props, "v", "p"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt64(props, -3, "n"), SOLCLIENT_OK);
    const std::string body =
        "Hello\x01\xff world, this attachment is longer than sixty-four bytes in all!";
    ASSERT_EQ(
        solClient_msg_setBinaryAttachment(msg.h, body.data(), static_cast<uint32_t>(body.size())),
        SOLCLIENT_OK);
    const std::string text = msg.dump();
    const std::string length = "len=" + std::to_string(body.size());
    for (const char* expected : {"Destination:",
                                 "Topic 'a/b'",
                                 "ReplyTo:",
                                 "Queue 'replies'",
                                 "Correlation Id:",
                                 "corr-1",
                                 "NONPERSISTENT",
                                 "Class Of Service:       2",
                                 "Reply Message:",
                                 "Eliding Eligible:",
                                 "Deliver To One:",
                                 "HTTP Content Type:      'text/plain'",
                                 "User Property Map:      2 fields",
                                 "Key 'p' (STRING): 'v'",
                                 "Key 'n' (INT64): -3",
                                 "Binary Attachment:",
                                 length.c_str(),
                                 "0000: 48 65 6c 6c 6f 01 ff 20",
                                 "Hello.. world, t",
                                 "0030:",
                                 "more bytes"})
        EXPECT_NE(text.find(expected), std::string::npos) << "missing '" << expected << "' in\n"
                                                          << text;
    EXPECT_EQ(text.find("0040:"), std::string::npos) << "only the first 64 bytes are shown";
}

TEST(Dump, TruncatesWithinTheBufferAtEverySize) {
    Msg msg;
    solClient_destination d{SOLCLIENT_TOPIC_DESTINATION, "a/b"};
    ASSERT_EQ(solClient_msg_setDestination(msg.h, &d, sizeof d), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setBinaryAttachment(msg.h, "0123456789abcdefXYZ", 19), SOLCLIENT_OK);
    const std::string full = msg.dump();
    // One guard byte past the given size catches any write beyond it.
    constexpr char kGuard = '\x5A';
    // Every size from 0 up to one past the text, where the text and its NUL fit.
    for (size_t size = 0; size <= full.size() + 1; ++size) {
        SCOPED_TRACE(size);
        std::vector<char> buf(size + 1, kGuard);
        const Rc rc = solClient_msg_dump(msg.h, buf.data(), size);
        EXPECT_EQ(buf[size], kGuard) << "wrote past the size";
        // With size 0 nothing can be written, not even a NUL.
        if (size == 0) continue;
        const size_t len = strnlen(buf.data(), size);
        // Within the size there must be a NUL, so at most size - 1 characters.
        ASSERT_LT(len, size) << "not NUL-terminated";
        EXPECT_EQ(std::string(buf.data(), len), full.substr(0, len));
        EXPECT_EQ(len, std::min(size - 1, full.size()));
        // Only a buffer with room for the whole text plus NUL gets OK: for a 100-character dump,
        // size 101 answers OK and size 100 answers FAIL with 99 characters.
        EXPECT_EQ(rc, size > full.size() ? SOLCLIENT_OK : SOLCLIENT_FAIL);
    }
}

// --- Refusals ------------------------------------------------------------------------------------

/// Out-arguments given to refused calls; a refused call leaves them as they were.
struct Probe {
    // Every member starts with a known value, so a refused call that writes any out-argument
    // changes the comparison below.
    void* handle = kSentinelHandle;
    const char* text = kSentinelText;
    uint32_t number = 0xDEADBEEF;
    solClient_destination dest{static_cast<solClient_destinationType>(77), kSentinelText};
    solClient_field field;
    char buf[16];
    Probe() {
        std::memset(&field, 0xAB, sizeof field);
        std::memset(buf, 'G', sizeof buf);
    }
    // Pointers are compared by address, the field and buffer byte for byte.
    bool operator==(const Probe& o) const {
        return handle == o.handle && text == o.text && number == o.number &&
               dest.destType == o.dest.destType && dest.dest == o.dest.dest &&
               std::memcmp(&field, &o.field, sizeof field) == 0 &&
               std::memcmp(buf, o.buf, sizeof buf) == 0;
    }
};

// A call that must be refused, with the operation its error text must name.
struct NullCase {
    const char* op;
    std::function<Rc(Probe&)> call;
};

/// Turns a boolean getter's answer into a code: it must answer false for a null handle.
Rc falseIsFail(solClient_bool_t b) { return b == 0 ? SOLCLIENT_FAIL : SOLCLIENT_OK; }

// Every entry point given a null message or container handle must fail, leave its out-arguments
// and every other object untouched, and record text naming itself and saying "null".
TEST(Refusals, EveryOperationRefusesANullHandle) {
    using P = Probe;
    Box sub(true);
    const NullCase cases[] = {
        {"solClient_msg_alloc", [](P&) { return solClient_msg_alloc(nullptr); }},
        {"solClient_msg_free", [](P&) { return solClient_msg_free(nullptr); }},
        {"solClient_msg_free",
         [](P&) {
             // A pointer to a null handle is refused like a null pointer.
             solClient_opaqueMsg_pt m = nullptr;
             return solClient_msg_free(&m);
         }},
        {"solClient_msg_dump",
         [](P& p) { return solClient_msg_dump(nullptr, p.buf, sizeof p.buf); }},
        {"solClient_msg_setDestination",
         [](P& p) { return solClient_msg_setDestination(nullptr, &p.dest, sizeof p.dest); }},
        {"solClient_msg_getDestination",
         [](P& p) { return solClient_msg_getDestination(nullptr, &p.dest, sizeof p.dest); }},
        {"solClient_msg_setReplyTo",
         [](P& p) { return solClient_msg_setReplyTo(nullptr, &p.dest, sizeof p.dest); }},
        {"solClient_msg_getReplyTo",
         [](P& p) { return solClient_msg_getReplyTo(nullptr, &p.dest, sizeof p.dest); }},
        {"solClient_msg_setDeliveryMode",
         [](P&) { return solClient_msg_setDeliveryMode(nullptr, 0); }},
        {"solClient_msg_getDeliveryMode",
         [](P& p) { return solClient_msg_getDeliveryMode(nullptr, &p.number); }},
        {"solClient_msg_setCorrelationId",
         [](P&) { return solClient_msg_setCorrelationId(nullptr, "c"); }},
        {"solClient_msg_getCorrelationId",
         [](P& p) { return solClient_msg_getCorrelationId(nullptr, &p.text); }},
        {"solClient_msg_setClassOfService",
         [](P&) { return solClient_msg_setClassOfService(nullptr, 1); }},
        {"solClient_msg_getClassOfService",
         [](P& p) { return solClient_msg_getClassOfService(nullptr, &p.number); }},
        {"solClient_msg_setElidingEligible",
         [](P&) { return solClient_msg_setElidingEligible(nullptr, 1); }},
        {"solClient_msg_isElidingEligible",
         [](P&) { return falseIsFail(solClient_msg_isElidingEligible(nullptr)); }},
        {"solClient_msg_setDeliverToOne",
         [](P&) { return solClient_msg_setDeliverToOne(nullptr, 1); }},
        {"solClient_msg_isDeliverToOne",
         [](P&) { return falseIsFail(solClient_msg_isDeliverToOne(nullptr)); }},
        {"solClient_msg_setAsReplyMsg", [](P&) { return solClient_msg_setAsReplyMsg(nullptr, 1); }},
        {"solClient_msg_isReplyMsg",
         [](P&) { return falseIsFail(solClient_msg_isReplyMsg(nullptr)); }},
        {"solClient_msg_setHttpContentType",
         [](P&) { return solClient_msg_setHttpContentType(nullptr, "t"); }},
        {"solClient_msg_getHttpContentType",
         [](P& p) { return solClient_msg_getHttpContentType(nullptr, &p.text); }},
        {"solClient_msg_createUserPropertyMap",
         [](P& p) { return solClient_msg_createUserPropertyMap(nullptr, &p.handle, 0); }},
        {"solClient_msg_getUserPropertyMap",
         [](P& p) { return solClient_msg_getUserPropertyMap(nullptr, &p.handle); }},
        {"solClient_msg_setBinaryAttachment",
         [](P&) { return solClient_msg_setBinaryAttachment(nullptr, "x", 1); }},
        {"solClient_msg_getBinaryAttachmentPtr",
         [](P& p) { return solClient_msg_getBinaryAttachmentPtr(nullptr, &p.handle, &p.number); }},
        {"solClient_msg_setBinaryAttachmentContainer",
         [&](P&) { return solClient_msg_setBinaryAttachmentContainer(nullptr, sub.h); }},
        {"solClient_msg_getBinaryAttachmentMap",
         [](P& p) { return solClient_msg_getBinaryAttachmentMap(nullptr, &p.handle); }},
        {"solClient_container_createMap",
         [](P& p) { return solClient_container_createMap(nullptr, p.buf, sizeof p.buf); }},
        {"solClient_container_createStream",
         [](P& p) { return solClient_container_createStream(nullptr, p.buf, sizeof p.buf); }},
        {"solClient_container_closeMapStream",
         [](P&) { return solClient_container_closeMapStream(nullptr); }},
        {"solClient_container_closeMapStream",
         [](P&) {
             // As for free, the address of a null handle is refused.
             Handle h = nullptr;
             return solClient_container_closeMapStream(&h);
         }},
        {"solClient_container_rewind", [](P&) { return solClient_container_rewind(nullptr); }},
        {"solClient_container_getNextField",
         [](P& p) {
             return solClient_container_getNextField(nullptr, &p.field, sizeof p.field, &p.text);
         }},
        {"solClient_container_getStringPtr",
         [](P& p) { return solClient_container_getStringPtr(nullptr, &p.text, "n"); }},
        {"solClient_container_addString",
         [](P&) { return solClient_container_addString(nullptr, "v", "n"); }},
        {"solClient_container_addBoolean",
         [](P&) { return solClient_container_addBoolean(nullptr, 1, "n"); }},
        {"solClient_container_addInt64",
         [](P&) { return solClient_container_addInt64(nullptr, 1, "n"); }},
        {"solClient_container_addDouble",
         [](P&) { return solClient_container_addDouble(nullptr, 1, "n"); }},
        {"solClient_container_addContainer",
         [&](P&) { return solClient_container_addContainer(nullptr, sub.h, "n"); }},
        {"solClient_container_addUint8",
         [](P&) { return solClient_container_addUint8(nullptr, 1, "n"); }},
        {"solClient_container_addInt8",
         [](P&) { return solClient_container_addInt8(nullptr, 1, "n"); }},
        {"solClient_container_addUint16",
         [](P&) { return solClient_container_addUint16(nullptr, 1, "n"); }},
        {"solClient_container_addInt16",
         [](P&) { return solClient_container_addInt16(nullptr, 1, "n"); }},
        {"solClient_container_addUint32",
         [](P&) { return solClient_container_addUint32(nullptr, 1, "n"); }},
        {"solClient_container_addInt32",
         [](P&) { return solClient_container_addInt32(nullptr, 1, "n"); }},
        {"solClient_container_addUint64",
         [](P&) { return solClient_container_addUint64(nullptr, 1, "n"); }},
        {"solClient_container_addWchar",
         [](P&) { return solClient_container_addWchar(nullptr, 1, "n"); }},
        {"solClient_container_addFloat",
         [](P&) { return solClient_container_addFloat(nullptr, 1, "n"); }},
        {"solClient_container_addByteArray",
         [](P&) { return solClient_container_addByteArray(nullptr, kBytes, 1, "n"); }},
        {"solClient_container_addNull",
         [](P&) { return solClient_container_addNull(nullptr, "n"); }},
    };
    // No refusal may make or free a message or container.
    const int64_t messages = solClientTest_liveMessages(),
                  containers = solClientTest_liveContainers();
    // sub is an argument to two refused calls; its bytes must not change.
    const std::string subBytes = sub.bytes();
    for (const NullCase& c : cases) {
        SCOPED_TRACE(c.op);
        Probe p;
        clearLastError();
        EXPECT_EQ(c.call(p), SOLCLIENT_FAIL);
        EXPECT_TRUE(p == Probe()) << "a refused call changed an out-argument";
        EXPECT_ERROR_NAMES(c.op);
        EXPECT_NE(lastError().find("null"), std::string::npos) << lastError();
    }
    EXPECT_EQ(solClientTest_liveMessages(), messages);
    EXPECT_EQ(solClientTest_liveContainers(), containers);
    EXPECT_EQ(sub.bytes(), subBytes);
}

/// A message with some state and every kind of container handle, for argument refusals.
struct World {
    // Holds one handle of each kind: a message, caller maps and streams, the lent user-property
    // map, a lent nested view and a counted attachment view.
    Msg msg;
    Box map{true}, stream{false};
    Handle props = nullptr, nested = nullptr, view = nullptr;
    World() {
        EXPECT_EQ(solClient_msg_createUserPropertyMap(msg.h, &props, 0), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addString(props, "v", "p"), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addInt8(stream.h, 1, nullptr), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addContainer(map.h, stream.h, "s"), SOLCLIENT_OK);
        // A view of the stream nested in map, lent by map.
        nested = readAll(map.h).at(0).f.value.stream;
        EXPECT_EQ(solClient_msg_setBinaryAttachmentContainer(msg.h, map.h), SOLCLIENT_OK);
        // The attachment view is counted and so is closed by the destructor; the lent handles are
        // not.
        EXPECT_EQ(solClient_msg_getBinaryAttachmentMap(msg.h, &view), SOLCLIENT_OK);
    }
    ~World() { solClient_container_closeMapStream(&view); }
};

TEST(Refusals, BadArgumentsAreRefusedAndChangeNothing) {
    World w;
    using P = Probe;
    // 65536 characters, one more than the 2-byte name length can hold.
    const std::string longName(65536, 'n');
    const NullCase cases[] = {
        {"solClient_msg_setDestination",
         [&](P&) {
             // Here and below each call has a valid handle but one bad argument: a null pointer, a
             // size one short, or a size too small.
             return solClient_msg_setDestination(w.msg.h, nullptr, sizeof(solClient_destination));
         }},
        {"solClient_msg_setDestination",
         [&](P& p) { return solClient_msg_setDestination(w.msg.h, &p.dest, sizeof p.dest - 1); }},
        {"solClient_msg_setReplyTo",
         [&](P&) {
             solClient_destination d{SOLCLIENT_TOPIC_DESTINATION, nullptr};
             return solClient_msg_setReplyTo(w.msg.h, &d, sizeof d);
         }},
        {"solClient_msg_getDestination",
         [&](P& p) { return solClient_msg_getDestination(w.msg.h, &p.dest, 4); }},
        {"solClient_msg_getReplyTo",
         [&](P&) {
             return solClient_msg_getReplyTo(w.msg.h, nullptr, sizeof(solClient_destination));
         }},
        {"solClient_msg_getDeliveryMode",
         [&](P&) { return solClient_msg_getDeliveryMode(w.msg.h, nullptr); }},
        {"solClient_msg_getClassOfService",
         [&](P&) { return solClient_msg_getClassOfService(w.msg.h, nullptr); }},
        {"solClient_msg_setCorrelationId",
         [&](P&) { return solClient_msg_setCorrelationId(w.msg.h, nullptr); }},
        {"solClient_msg_getCorrelationId",
         [&](P&) { return solClient_msg_getCorrelationId(w.msg.h, nullptr); }},
        {"solClient_msg_setHttpContentType",
         [&](P&) { return solClient_msg_setHttpContentType(w.msg.h, nullptr); }},
        {"solClient_msg_createUserPropertyMap",
         [&](P&) { return solClient_msg_createUserPropertyMap(w.msg.h, nullptr, 0); }},
        {"solClient_msg_setBinaryAttachment",
         [&](P&) { return solClient_msg_setBinaryAttachment(w.msg.h, nullptr, 3); }},
        {"solClient_msg_getBinaryAttachmentPtr",
         [&](P& p) { return solClient_msg_getBinaryAttachmentPtr(w.msg.h, nullptr, &p.number); }},
        {"solClient_msg_setBinaryAttachmentContainer",
         [&](P&) { return solClient_msg_setBinaryAttachmentContainer(w.msg.h, nullptr); }},
        {"solClient_msg_getBinaryAttachmentMap",
         [&](P&) { return solClient_msg_getBinaryAttachmentMap(w.msg.h, nullptr); }},
        {"solClient_msg_dump", [&](P&) { return solClient_msg_dump(w.msg.h, nullptr, 100); }},
        {"solClient_msg_setDeliveryMode",
         [&](P&) { return solClient_msg_setDeliveryMode(w.map.h, 0x10); }},  // not a message
        {"solClient_container_addInt64",
         [&](P&) { return solClient_container_addInt64(w.msg.h, 1, "n"); }},  // not a container
        {"solClient_container_createMap",
         [&](P& p) { return solClient_container_createMap(&p.handle, nullptr, 100); }},
        {"solClient_container_createMap",
         [&](P& p) { return solClient_container_createMap(&p.handle, p.buf, 4); }},
        {"solClient_container_createStream",
         [&](P& p) { return solClient_container_createStream(&p.handle, p.buf, 0); }},
        {"solClient_container_getNextField",
         [&](P& p) {
             return solClient_container_getNextField(w.map.h, &p.field, sizeof p.field - 1,
                                                     &p.text);
         }},
        {"solClient_container_getNextField",
         [&](P& p) {
             return solClient_container_getNextField(w.map.h, nullptr, sizeof p.field, &p.text);
         }},
        {"solClient_container_getStringPtr",
         [&](P& p) { return solClient_container_getStringPtr(w.props, &p.text, nullptr); }},
        {"solClient_container_getStringPtr",
         [&](P&) { return solClient_container_getStringPtr(w.props, nullptr, "p"); }},
        {"solClient_container_getStringPtr",
         [&](P& p) { return solClient_container_getStringPtr(w.stream.h, &p.text, "p"); }},
        {"solClient_container_addInt64",
         [&](P&) { return solClient_container_addInt64(w.map.h, 1, nullptr); }},
        {"solClient_container_addInt64",
         [&](P&) { return solClient_container_addInt64(w.props, 1, nullptr); }},
        {"solClient_container_addString",
         [&](P&) { return solClient_container_addString(w.map.h, "v", longName.c_str()); }},
        {"solClient_container_addString",
         [&](P&) { return solClient_container_addString(w.map.h, nullptr, "n"); }},
        {"solClient_container_addByteArray",
         [&](P&) { return solClient_container_addByteArray(w.stream.h, nullptr, 2, nullptr); }},
        {"solClient_container_addUint8",
         [&](P&) { return solClient_container_addUint8(w.nested, 1, nullptr); }},
        {"solClient_container_addUint8",
         [&](P&) { return solClient_container_addUint8(w.view, 1, "n"); }},
        {"solClient_container_addContainer",
         [&](P&) { return solClient_container_addContainer(w.map.h, w.map.h, "n"); }},
        {"solClient_container_addContainer",
         [&](P&) { return solClient_container_addContainer(w.map.h, nullptr, "n"); }},
        {"solClient_container_closeMapStream",
         [&](P&) {
             // Lent handles cannot be closed, and the refusal leaves the handle as it was.
             Handle h = w.nested;
             Rc rc = solClient_container_closeMapStream(&h);
             EXPECT_EQ(h, w.nested);
             return rc;
         }},
        {"solClient_container_closeMapStream",
         [&](P&) {
             Handle h = w.props;
             Rc rc = solClient_container_closeMapStream(&h);
             EXPECT_EQ(h, w.props);
             return rc;
         }},
    };
    for (const NullCase& c : cases) {
        SCOPED_TRACE(c.op);
        // Snapshots taken before each call, so each refusal is judged alone.
        const std::string dump = w.msg.dump(), map = w.map.bytes(), stream = w.stream.bytes();
        const int64_t containers = solClientTest_liveContainers();
        Probe p;
        clearLastError();
        const Rc rc = c.call(p);
        EXPECT_EQ(rc, SOLCLIENT_FAIL);
        EXPECT_TRUE(p == Probe()) << "a refused call changed an out-argument";
        EXPECT_ERROR_NAMES(c.op);
        EXPECT_EQ(w.msg.dump(), dump);
        EXPECT_EQ(w.map.bytes(), map);
        EXPECT_EQ(w.stream.bytes(), stream);
        EXPECT_EQ(solClientTest_liveContainers(), containers);
    }
}

// --- Allocation and counters ---------------------------------------------------------------------

TEST(Alloc, FailNextAllocFailsExactlyOnceOnAnyThread) {
    const int64_t live = solClientTest_liveMessages();
    const std::string longText(300, 'e');
    struct Case {
        std::string text, expected;
        bool otherThread;
    };
    // A text of 300 characters is recorded cut to 255; the third case arms here and fails on
    // another thread.
    const Case cases[] = {{"disk on fire", "disk on fire", false},
                          {longText, longText.substr(0, 255), false},
                          {"from afar", "from afar", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // Arms one failure of the next allocation, with this error text.
        solClientTest_failNextAlloc(c.text.c_str());
        const solClient_opaqueMsg_pt sentinel = kSentinelHandle;
        solClient_opaqueMsg_pt m = sentinel;
        Rc rc = SOLCLIENT_OK;
        std::string error;
        auto attempt = [&] {
            rc = solClient_msg_alloc(&m);
            error = lastError();
        };
        // The last-error record is read inside the attempt, so on the other thread it is that
        // thread's record.
        if (c.otherThread)
            std::thread(attempt).join();
        else
            attempt();
        EXPECT_EQ(rc, SOLCLIENT_FAIL);
        EXPECT_EQ(m, sentinel);
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(solClientTest_liveMessages(), live);
        // The failure fires once: the next allocation succeeds.
        Msg next;
        EXPECT_NE(next.h, nullptr);
    }
}

TEST(Alloc, FailAllocationCountsTheAllocationsOfAnyThread) {
    // failAllocation arms a failure of the n-th allocation and returns how many were left before
    // it fired; 0 here, since nothing was armed.
    EXPECT_EQ(solClientTest_failAllocation(7), 0);
    EXPECT_EQ(solClientTest_failAllocation(0), 7) << "disarming tells what was left";
    // Armed at 2: the other thread's allocation is the first, this thread's alloc is the second
    // and fails.
    ASSERT_EQ(solClientTest_failAllocation(2), 0);
    std::thread([] { Msg first; }).join();  // one allocation, on another thread
    solClient_opaqueMsg_pt m = kSentinelHandle;
    EXPECT_EQ(solClient_msg_alloc(&m), SOLCLIENT_FAIL);
    EXPECT_EQ(m, kSentinelHandle);
    EXPECT_EQ(solClient_getLastErrorInfo()->subCode, SOLCLIENT_SUBCODE_OUT_OF_MEMORY);
    // The armed failure fired, so nothing is left.
    EXPECT_EQ(solClientTest_failAllocation(0), 0) << "the failure happened";
    Msg after;
    EXPECT_NE(after.h, nullptr);
}

/// What an operation under an allocation failure may touch: a message with header fields, user
/// properties (with a retired field and filler) and an attachment holding a caller map with a
/// nested map; a message without anything; memory for a new map; and out-arguments.
struct Scene {
    // bare has nothing set; wide holds a 200-character string, enough to force the user-property
    // map to grow when added.
    Msg msg, bare;
    Box box{true}, wide{true};
    Handle props = nullptr;
    char mem[64];
    solClient_opaqueMsg_pt outMsg = kSentinelHandle;
    Handle out = kSentinelHandle;
    const char* text = kSentinelText;
    solClient_field field;
    Scene() {
        std::memset(&field, 0xAB, sizeof field);
        solClient_destination d{SOLCLIENT_TOPIC_DESTINATION, "t"};
        EXPECT_EQ(solClient_msg_setDestination(msg.h, &d, sizeof d), SOLCLIENT_OK);
        EXPECT_EQ(solClient_msg_setReplyTo(msg.h, &d, sizeof d), SOLCLIENT_OK);
        EXPECT_EQ(solClient_msg_setCorrelationId(msg.h, "c"), SOLCLIENT_OK);
        props = userProps(msg);
        // "n" is first an int64, then a string, so the int64 is retired and the string moved.
        EXPECT_EQ(solClient_container_addString(props, "json", "ct"), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addInt64(props, 1, "n"), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addString(props, "text", "n"), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addString(props, "v", "a-long-property-name"), SOLCLIENT_OK);
        Box inner(true);
        EXPECT_EQ(solClient_container_addString(inner.h, "v", "k"), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addContainer(box.h, inner.h, "m"), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addInt8(box.h, 1, "i"), SOLCLIENT_OK);
        EXPECT_EQ(solClient_msg_setBinaryAttachmentContainer(msg.h, box.h), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addString(wide.h, std::string(200, 'w').c_str(), "w"), 0);
    }
    // A message given out is freed. Closing a lent handle is refused and harmless.
    ~Scene() {
        if (outMsg != kSentinelHandle) solClient_msg_free(&outMsg);
        if (out != kSentinelHandle) solClient_container_closeMapStream(&out);  // lent: refused
    }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    /// Everything a caller can observe, the caller map's reading position first.
    std::string state() {
        solClient_field next;
        const char* name = nullptr;
        // 0 is the code this test takes for a field read.
        std::string s = solClient_container_getNextField(box.h, &next, sizeof next, &name) == 0
                            ? std::string(name) + "\n"
                            : "end\n";
        s += msg.dump() + bare.dump() + describe(props) + "\n" + box.bytes();
        void* bytes = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(solClient_msg_getBinaryAttachmentPtr(msg.h, &bytes, &size), SOLCLIENT_OK);
        s.append(static_cast<const char*>(bytes), size);
        // The pattern the constructor filled field with; any write shows as a difference.
        solClient_field untouched;
        std::memset(&untouched, 0xAB, sizeof untouched);
        s += outMsg == kSentinelHandle ? "" : "message given";
        s += out == kSentinelHandle ? "" : "handle given";
        s += text == kSentinelText ? "" : "text given";
        s += std::memcmp(&field, &untouched, sizeof field) == 0 ? "" : "field given";
        return s;
    }
};

TEST(Alloc, EveryOperationFailsAnyOfItsAllocationsCleanly) {
    const std::string longText(40, 'L');
    const std::string grown(200, 'g');
    struct Case {
        const char* op;
        // The number of allocations the operation makes in a fresh scene; the loop measures it and
        // compares.
        int64_t allocations;  // that the operation makes in the scene
        std::function<Rc(Scene&)> run;
    };
    const Case cases[] = {
        {"solClient_msg_alloc", 1, [](Scene& s) { return solClient_msg_alloc(&s.outMsg); }},
        {"solClient_msg_setDestination", 1,
         [&](Scene& s) {
             solClient_destination d{SOLCLIENT_QUEUE_DESTINATION, longText.c_str()};
             return solClient_msg_setDestination(s.msg.h, &d, sizeof d);
         }},
        {"solClient_msg_setReplyTo", 1,
         [&](Scene& s) {
             solClient_destination d{SOLCLIENT_QUEUE_DESTINATION, longText.c_str()};
             return solClient_msg_setReplyTo(s.bare.h, &d, sizeof d);
         }},
        {"solClient_msg_setCorrelationId", 1,
         [&](Scene& s) { return solClient_msg_setCorrelationId(s.msg.h, longText.c_str()); }},
        {"solClient_msg_setHttpContentType", 1,
         [&](Scene& s) { return solClient_msg_setHttpContentType(s.msg.h, longText.c_str()); }},
        {"solClient_msg_createUserPropertyMap", 2,
         [](Scene& s) { return solClient_msg_createUserPropertyMap(s.bare.h, &s.out, 0); }},
        {"solClient_container_addString", 0,  // in the field's own space
         [](Scene& s) { return solClient_container_addString(s.props, "xml", "ct"); }},
        {"solClient_container_addString", 2,  // moved, growing the map
         [&](Scene& s) { return solClient_container_addString(s.props, grown.c_str(), "ct"); }},
        {"solClient_container_addContainer", 2,  // growing the map
         [](Scene& s) { return solClient_container_addContainer(s.props, s.wide.h, "wide"); }},
        {"solClient_container_addContainer", 0,  // the map compacted into caller memory
         [](Scene& s) { return solClient_container_addContainer(s.box.h, s.props, "props"); }},
        {"solClient_msg_setBinaryAttachment", 1,
         [&](Scene& s) { return solClient_msg_setBinaryAttachment(s.msg.h, "abc", 3); }},
        {"solClient_msg_setBinaryAttachmentContainer", 1,
         [](Scene& s) { return solClient_msg_setBinaryAttachmentContainer(s.msg.h, s.props); }},
        {"solClient_msg_getBinaryAttachmentMap", 5,
         [](Scene& s) { return solClient_msg_getBinaryAttachmentMap(s.msg.h, &s.out); }},
        {"solClient_container_createMap", 1,
         [](Scene& s) { return solClient_container_createMap(&s.out, s.mem, sizeof s.mem); }},
        {"solClient_container_addInt64", 0,
         [](Scene& s) { return solClient_container_addInt64(s.box.h, 1, "x"); }},
        {"solClient_container_getNextField", 2,  // a view of the nested map
         [](Scene& s) {
             return solClient_container_getNextField(s.box.h, &s.field, sizeof s.field, &s.text);
         }},
        {"solClient_container_getStringPtr", 1,  // the lookup kept; its failure is no failure
         [](Scene& s) {
             const Rc rc =
                 solClient_container_getStringPtr(s.props, &s.text, "a-long-property-name");
             EXPECT_STREQ(s.text, "v");
             return rc;
         }},
    };
    const int64_t messages = solClientTest_liveMessages(),
                  containers = solClientTest_liveContainers();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // Fails the k-th allocation for k = 1, 2, …; each failing run must leave every observable
        // thing as it was.
        int64_t k = 1;
        for (;; ++k) {
            SCOPED_TRACE(k);
            // A hundred attempts bound the loop if an operation keeps allocating.
            ASSERT_LE(k, 100) << "the operation never stops allocating";
            // The expected state comes from a fresh scene built and read with no failure armed.
            const std::string before = Scene().state();
            Scene s;
            solClientTest_failAllocation(k);
            const Rc rc = c.run(s);
            // Disarms and reads what was left: 0 means the k-th allocation happened and failed.
            const int64_t left = solClientTest_failAllocation(0);
            // getStringPtr can absorb its own allocation failure and still answer OK, so only a
            // failing code is judged here.
            if (rc != SOLCLIENT_OK) {
                EXPECT_EQ(rc, SOLCLIENT_FAIL);
                EXPECT_EQ(solClient_getLastErrorInfo()->subCode, SOLCLIENT_SUBCODE_OUT_OF_MEMORY);
                EXPECT_ERROR_NAMES(c.op);
                EXPECT_EQ(left, 0);
                EXPECT_EQ(s.state(), before) << "a failure changed something";
            }
            // Allocations left over mean the operation finished in k - left allocations, fewer
            // than k; that count must match the case.
            if (left > 0) {
                EXPECT_EQ(k - left, c.allocations);
                break;
            }
        }
        // No run of any case leaks a message or a counted container.
        EXPECT_EQ(solClientTest_liveMessages(), messages);
        EXPECT_EQ(solClientTest_liveContainers(), containers);
    }
}

TEST(Counters, CountWhatCallersMustReleaseOnly) {
    const int64_t messages = solClientTest_liveMessages(),
                  containers = solClientTest_liveContainers();
    {
        Msg a, b;
        EXPECT_EQ(solClientTest_liveMessages(), messages + 2);
        Box map(true), stream(false);
        EXPECT_EQ(solClientTest_liveContainers(), containers + 2);
        Handle props = nullptr, view = nullptr;
        ASSERT_EQ(solClient_msg_createUserPropertyMap(a.h, &props, 0), SOLCLIENT_OK);
        ASSERT_EQ(solClient_container_addContainer(map.h, stream.h, "s"), SOLCLIENT_OK);
        ASSERT_EQ(readAll(map.h).size(), 1u);
        // Nested views from readAll are lent and not counted.
        EXPECT_EQ(solClientTest_liveContainers(), containers + 2);
        ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(b.h, map.h), SOLCLIENT_OK);
        ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(b.h, &view), SOLCLIENT_OK);
        // The attachment view is counted: the user-property map and nested stream were not.
        EXPECT_EQ(solClientTest_liveContainers(), containers + 3);
        ASSERT_EQ(solClient_container_closeMapStream(&view), SOLCLIENT_OK);
        // The first close nulled the handle, so the second is a null-handle refusal.
        EXPECT_EQ(solClient_container_closeMapStream(&view), SOLCLIENT_FAIL) << "already closed";
        solClient_opaqueMsg_pt h = a.h;
        // free nulls a.h, so Msg's destructor skips it.
        ASSERT_EQ(solClient_msg_free(&a.h), SOLCLIENT_OK);
        EXPECT_EQ(a.h, nullptr);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(solClientTest_liveMessages(), messages + 1);
    }
    EXPECT_EQ(solClientTest_liveMessages(), messages);
    EXPECT_EQ(solClientTest_liveContainers(), containers);
}

}  // namespace
