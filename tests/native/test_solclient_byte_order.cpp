// The encoding's numbers are little-endian whatever the host's own byte order: every fixed-size
// kind is written at its bytes, lowest first, and read from them by every reading.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "solclient/encoding.h"
#include "solclient_fixtures.h"

namespace solclient_test {
namespace {

/// The bytes of a literal, NULs included.
template <size_t N>
std::string raw(const char (&s)[N]) {
    return std::string(s, N - 1);
}

/// One fixed-size kind with a value whose bytes all differ, so a reversed or shifted byte shows.
struct NumberCase {
    const char* label;
    solClient_fieldType type;
    std::string bytes;  ///< its encoding, lowest byte first
    const char* text;   ///< how the dump shows it
    std::function<Rc(Handle, const char*)> add;
    std::function<void(const solClient_field&)> check;
};

const std::vector<NumberCase>& numberCases() {
    static const std::vector<NumberCase> cases = {
        {"bool", SOLCLIENT_BOOL, raw("\x01"), "true",
         [](Handle c, const char* n) { return solClient_container_addBoolean(c, 7, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.boolean, 1); }},
        {"uint8", SOLCLIENT_UINT8, raw("\xA5"), "165",
         [](Handle c, const char* n) { return solClient_container_addUint8(c, 0xA5, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.uint8, 0xA5); }},
        {"int8", SOLCLIENT_INT8, raw("\xA5"), "-91",
         [](Handle c, const char* n) { return solClient_container_addInt8(c, -91, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.int8, -91); }},
        {"uint16", SOLCLIENT_UINT16, raw("\x34\x12"), "4660",
         [](Handle c, const char* n) { return solClient_container_addUint16(c, 0x1234, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.uint16, 0x1234); }},
        {"int16", SOLCLIENT_INT16, raw("\xCB\xED"), "-4661",
         [](Handle c, const char* n) { return solClient_container_addInt16(c, -0x1235, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.int16, -0x1235); }},
        {"wchar", SOLCLIENT_WCHAR, raw("\xAC\x20"), "8364",
         [](Handle c, const char* n) { return solClient_container_addWchar(c, 0x20AC, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.wchar, 0x20AC); }},
        {"uint32", SOLCLIENT_UINT32, raw("\x78\x56\x34\x12"), "305419896",
         [](Handle c, const char* n) { return solClient_container_addUint32(c, 0x12345678, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.uint32, 0x12345678u); }},
        {"int32", SOLCLIENT_INT32, raw("\x87\xA9\xCB\xED"), "-305419897",
         [](Handle c, const char* n) { return solClient_container_addInt32(c, -0x12345679, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.int32, -0x12345679); }},
        {"float", SOLCLIENT_FLOAT, raw("\x00\x50\x9A\x44"), "1234.5",
         [](Handle c, const char* n) { return solClient_container_addFloat(c, 1234.5f, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.float32, 1234.5f); }},
        {"uint64", SOLCLIENT_UINT64, raw("\xEF\xCD\xAB\x89\x67\x45\x23\x01"), "81985529216486895",
         [](Handle c, const char* n) {
             return solClient_container_addUint64(c, 0x0123456789ABCDEF, n);
         },
         [](const solClient_field& f) { EXPECT_EQ(f.value.uint64, 0x0123456789ABCDEFu); }},
        {"int64", SOLCLIENT_INT64, raw("\x10\x32\x54\x76\x98\xBA\xDC\xFE"), "-81985529216486896",
         [](Handle c, const char* n) {
             return solClient_container_addInt64(c, -0x0123456789ABCDF0, n);
         },
         [](const solClient_field& f) { EXPECT_EQ(f.value.int64, -0x0123456789ABCDF0); }},
        {"double", SOLCLIENT_DOUBLE, raw("\xAD\xFA\x5C\x6D\x45\x4A\x93\xC0"), "-1234.5678",
         [](Handle c, const char* n) { return solClient_container_addDouble(c, -1234.5678, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.float64, -1234.5678); }},
    };
    return cases;
}

/// Names the case in failure messages.
void PrintTo(const NumberCase& c, std::ostream* out) { *out << c.label; }

class ByteOrder : public ::testing::TestWithParam<NumberCase> {};

// Adds the case's value once to a map under the name "n" and once to a stream with no name, then
// compares each container's whole memory with the encoding the helpers build from the case's
// bytes.
TEST_P(ByteOrder, AnAddWritesTheValueLowestByteFirst) {
    const NumberCase& c = GetParam();
    Box map(true), stream(false);
    // ASSERT stops the test here if the add fails, so the byte comparisons below never run against
    // a half-written container; lastError() is appended to explain the failure.
    ASSERT_EQ(c.add(map.h, "n"), SOLCLIENT_OK) << lastError();
    ASSERT_EQ(c.add(stream.h, nullptr), SOLCLIENT_OK) << lastError();
    // The expected map holds one named field: the case's type as its one-byte tag, the name "n",
    // then the value bytes lowest first.
    EXPECT_EQ(map.bytes(), mapOf(named(static_cast<uint8_t>(c.type), "n", c.bytes)));
    // The expected stream holds the type tag followed by the value bytes, passed to encoded() with
    // the leading byte '\xD2' as written here.
    EXPECT_EQ(stream.bytes(), encoded('\xD2', static_cast<char>(c.type) + c.bytes));
}

// Reads one hand-built encoding three ways: as a message's attachment map, as a copy inside caller
// memory, and through a user-property map filled by the case's add. The property message's dump
// must also show the value as text.
TEST_P(ByteOrder, EveryReadingTakesTheValueFromItsBytes) {
    const NumberCase& c = GetParam();
    // Because ASSERT only returns from this lambda, a wrong field count skips the rest of that one
    // reading while the other readings still run; SCOPED_TRACE labels every failure with where it
    // happened.
    const auto readsBack = [&c](Handle h, const char* where) {
        SCOPED_TRACE(where);
        const std::vector<Read> reads = readAll(h);
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(reads[0].f.type, c.type);
        // The reported length is the encoded byte count, e.g. 2 for uint16 and 8 for int64, not a
        // size taken from the host type.
        EXPECT_EQ(reads[0].f.length, c.bytes.size());
        EXPECT_STREQ(reads[0].name, "n");
        c.check(reads[0].f);
    };
    // Bytes validated whole, then read without checks.
    Msg msg;
    // The bytes are built by hand rather than by an add, so this reading path does not depend on
    // the writer tested above.
    const std::string bytes = mapOf(named(static_cast<uint8_t>(c.type), "n", c.bytes));
    ASSERT_EQ(
        solClient_msg_setBinaryAttachment(msg.h, bytes.data(), static_cast<uint32_t>(bytes.size())),
        SOLCLIENT_OK);
    // Filled by getBinaryAttachmentMap with a map view over the message's attachment.
    Handle view = nullptr;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(msg.h, &view), SOLCLIENT_OK) << lastError();
    readsBack(view, "attachment map");
    // The same bytes copied into caller memory, where they are read with their bounds checked.
    Box outer(true);
    // Copies the view's bytes into outer as a nested map named "m". The view is then closed, so
    // the later reading depends only on outer's own copy.
    ASSERT_EQ(solClient_container_addContainer(outer.h, view, "m"), SOLCLIENT_OK) << lastError();
    ASSERT_EQ(solClient_container_closeMapStream(&view), SOLCLIENT_OK);
    // outer must hold exactly the one copied map; its value.map is the nested view read next.
    const std::vector<Read> top = readAll(outer.h);
    ASSERT_EQ(top.size(), 1u);
    readsBack(top[0].f.value.map, "caller memory");
    Msg props;
    // The case's add writes into the user-property map, and the same map is then read back with
    // readsBack.
    ASSERT_EQ(c.add(userProps(props), "n"), SOLCLIENT_OK) << lastError();
    readsBack(userProps(props), "user-property map");
    const std::string dump = props.dump();
    // The dump must contain the case's text as a substring, e.g. "4660" for the uint16 0x1234; on
    // failure the whole dump is printed.
    EXPECT_NE(dump.find(c.text), std::string::npos) << "missing '" << c.text << "' in\n" << dump;
}

// Each case becomes its own test, named by its label, e.g. .../uint16. gtest requires these labels
// to be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryFixedSizeKind, ByteOrder, ::testing::ValuesIn(numberCases()),
                         [](const ::testing::TestParamInfo<NumberCase>& kind) {
                             return std::string(kind.param.label);
                         });

// Tests the encoding helpers directly. out is reused for every store, and each comparison checks
// only the 2, 4 or 8 bytes that store writes.
TEST(ByteOrderHelpers, PutTheLowestByteFirstAndReadItSo) {
    const unsigned char lowestFirst[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    unsigned char out[8] = {};
    // 0x0201 must be stored as 0x01 then 0x02, matching the first two bytes of lowestFirst.
    solclient::enc::storeU16(out, 0x0201);
    EXPECT_EQ(std::memcmp(out, lowestFirst, 2), 0);
    solclient::enc::storeU32(out, 0x04030201);
    EXPECT_EQ(std::memcmp(out, lowestFirst, 4), 0);
    solclient::enc::storeU64(out, 0x0807060504030201);
    EXPECT_EQ(std::memcmp(out, lowestFirst, 8), 0);
    // Each load reads from the start of the same array, so the 16-bit load sees only 0x01 0x02 and
    // yields 0x0201.
    EXPECT_EQ(solclient::enc::loadU16(lowestFirst), 0x0201);
    EXPECT_EQ(solclient::enc::loadU32(lowestFirst), 0x04030201u);
    EXPECT_EQ(solclient::enc::loadU64(lowestFirst), 0x0807060504030201u);
    // A double by its bit pattern: 1.0 is 0x3FF0000000000000.
    const unsigned char one[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    // storeNumber and loadNumber<double> move the double through its bit pattern, so the bytes
    // match the 1.0 pattern above.
    solclient::enc::storeNumber(out, 1.0);
    EXPECT_EQ(std::memcmp(out, one, 8), 0);
    EXPECT_EQ(solclient::enc::loadNumber<double>(one), 1.0);
}

}  // namespace
}  // namespace solclient_test
