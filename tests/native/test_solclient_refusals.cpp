// The in-process library's refusals: null handles and bad arguments fail, name the operation and
// change nothing.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "solclient_fixtures.h"

namespace solclient_test {
namespace {

/// Out-arguments given to refused calls; a refused call leaves them as they were.
struct Probe {
    // Every out-argument starts at a preset value so any write by a refused call shows up in
    // operator==.
    void* handle = kSentinelHandle;
    const char* text = kSentinelText;
    uint32_t number = 0xDEADBEEF;
    solClient_destination dest{static_cast<solClient_destinationType>(77), kSentinelText};
    // field and buf get no initializer here and are filled byte by byte in the constructor; memcmp
    // then compares them padding included, which matches between Probes because memset covers the
    // padding too.
    solClient_field field;
    char buf[16];
    Probe() {
        std::memset(&field, 0xAB, sizeof field);
        std::memset(buf, 'G', sizeof buf);
    }
    // Pointers are compared by address, not content, so a call that wrote a different pointer to
    // equal text still counts as a change.
    bool operator==(const Probe& o) const {
        return handle == o.handle && text == o.text && number == o.number &&
               dest.destType == o.dest.destType && dest.dest == o.dest.dest &&
               std::memcmp(&field, &o.field, sizeof field) == 0 &&
               std::memcmp(buf, o.buf, sizeof buf) == 0;
    }
};

// One row per refused call: the operation name the error record must carry, and the call itself,
// which gets a fresh Probe for its out-arguments.
struct NullCase {
    const char* op;
    std::function<Rc(Probe&)> call;
};

/// Turns a boolean getter's answer into a code: it must answer false for a null handle (and record
/// the failure).
Rc falseIsFail(solClient_bool_t b) { return b == 0 ? SOLCLIENT_FAIL : SOLCLIENT_OK; }

// Calls each entry point with a null message or container handle and requires a failure, an
// untouched Probe, an error record naming the operation and containing "null", and no change to
// the live message and container counts or to sub's bytes.
TEST(Refusals, EveryOperationRefusesANullHandle) {
    using P = Probe;
    // sub is a valid map (true means map in World's naming), given as the second handle to the two
    // calls that take one so the null first handle is the only fault; its bytes are compared
    // afterwards to show the refusal left it alone.
    Box sub(true);
    const NullCase cases[] = {
        {"solClient_msg_alloc", [](P&) { return solClient_msg_alloc(nullptr); }},
        {"solClient_msg_free", [](P&) { return solClient_msg_free(nullptr); }},
        {"solClient_msg_free",
         [](P&) {
             // free and closeMapStream are each tried with a null pointer-to-handle and with a
             // pointer to a null handle; both forms must be refused.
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
             // As with free, a pointer to a null handle must be refused.
             Handle h = nullptr;
             return solClient_container_closeMapStream(&h);
         }},
        {"solClient_container_rewind", [](P&) { return solClient_container_rewind(nullptr); }},
        {"solClient_container_getNextField",
         [](P& p) {
             // The field size passed is correct, so only the null container is at fault.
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
    // Counts are taken after sub and the case table exist, so the loop must neither create nor
    // destroy any message or container.
    const int64_t messages = solClientTest_liveMessages(),
                  containers = solClientTest_liveContainers();
    const std::string subBytes = sub.bytes();
    for (const NullCase& c : cases) {
        SCOPED_TRACE(c.op);
        Probe p;
        // The record is cleared before each call so EXPECT_ERROR_NAMES sees only what this call
        // wrote.
        clearLastError();
        EXPECT_TRUE(isFailure(c.call(p)));
        EXPECT_TRUE(p == Probe()) << "a refused call changed an out-argument";
        EXPECT_ERROR_NAMES(c.op);
        // Null-handle refusals must say "null" in their text, unlike the bad-argument refusals in
        // the next test, which only need the operation name.
        EXPECT_NE(lastError().find("null"), std::string::npos) << lastError();
    }
    EXPECT_EQ(solClientTest_liveMessages(), messages);
    EXPECT_EQ(solClientTest_liveContainers(), containers);
    EXPECT_EQ(sub.bytes(), subBytes);
}

/// A message with some state and every kind of container handle, for argument refusals.
struct World {
    // Holds one handle of each kind the add and close calls can meet: msg, a top-level map and
    // stream, props from the message, nested read back out of map, and view fetched from the
    // message's attachment.
    Msg msg;
    Box map{true}, stream{false};
    Handle props = nullptr, nested = nullptr, view = nullptr;
    World() {
        EXPECT_EQ(solClient_msg_createUserPropertyMap(msg.h, &props, 0), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addString(props, "v", "p"), SOLCLIENT_OK);
        // Adding to a stream with a null name succeeds here, so the refusal of the same kind of
        // add on nested below is not about the name.
        EXPECT_EQ(solClient_container_addInt8(stream.h, 1, nullptr), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addContainer(map.h, stream.h, "s"), SOLCLIENT_OK);
        // nested is the handle read back from map's only field, the stream added under "s".
        nested = readAll(map.h).at(0).f.value.stream;
        // map becomes the message's binary attachment, and view is the map handle the message then
        // gives back for it.
        EXPECT_EQ(solClient_msg_setBinaryAttachmentContainer(msg.h, map.h), SOLCLIENT_OK);
        EXPECT_EQ(solClient_msg_getBinaryAttachmentMap(msg.h, &view), SOLCLIENT_OK);
    }
    // view is the only handle World closes itself.
    ~World() { solClient_container_closeMapStream(&view); }
};

// With valid handles but bad arguments or the wrong kind of handle, each call must fail, name its
// operation, and leave the Probe, message dump, map and stream bytes and live container count as
// they were just before it.
TEST(Refusals, BadArgumentsAreRefusedAndChangeNothing) {
    World w;
    using P = Probe;
    // A 65536-character name, used to show an over-long map key is refused.
    const std::string longName(65536, 'n');
    const NullCase cases[] = {
        {"solClient_msg_setDestination",
         [&](P&) {
             // Destinations are refused for a null struct, a size one byte short, a null name, and
             // on get a size of 4.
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
             // A get with a null out-struct is refused; the next rows do the same for other
             // getters, then pass a map handle as a message and a message handle as a container.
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
             // A size one byte short of solClient_field is refused even though the buffer is large
             // enough.
             return solClient_container_getNextField(w.map.h, &p.field, sizeof p.field - 1,
                                                     &p.text);
         }},
        {"solClient_container_getNextField",
         [&](P& p) {
             // The rows after this refuse getStringPtr with a null name, a null out-pointer or a
             // stream, null keys for map and user-property adds, the long key, null values and
             // byte arrays, adds into nested or view, and adding map into itself or a null
             // container.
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
             // A handle read from inside a container cannot be closed on its own: the call fails
             // and leaves the caller's handle variable unchanged instead of nulling it.
             Handle h = w.nested;
             Rc rc = solClient_container_closeMapStream(&h);
             EXPECT_EQ(h, w.nested);
             return rc;
         }},
        {"solClient_container_closeMapStream",
         [&](P&) {
             // The handle from createUserPropertyMap is refused the same way and also left as it
             // was.
             Handle h = w.props;
             Rc rc = solClient_container_closeMapStream(&h);
             EXPECT_EQ(h, w.props);
             return rc;
         }},
    };
    for (const NullCase& c : cases) {
        SCOPED_TRACE(c.op);
        // Snapshots are taken per case, so each call is compared with the state right before it.
        const std::string dump = w.msg.dump(), map = w.map.bytes(), stream = w.stream.bytes();
        const int64_t containers = solClientTest_liveContainers();
        Probe p;
        clearLastError();
        const Rc rc = c.call(p);
        EXPECT_TRUE(isFailure(rc));
        EXPECT_TRUE(p == Probe()) << "a refused call changed an out-argument";
        EXPECT_ERROR_NAMES(c.op);
        EXPECT_EQ(w.msg.dump(), dump);
        EXPECT_EQ(w.map.bytes(), map);
        EXPECT_EQ(w.stream.bytes(), stream);
        EXPECT_EQ(solClientTest_liveContainers(), containers);
    }
}

// A not-found answer records exactly "operation: reason"; the record keeps its own copy of any
// name, shows an empty name as '' and cuts a long one to 64 characters, and it stays until a
// failure or not-found replaces it, separately on each thread.
TEST(Refusals, NotFoundIsRecordedAsOperationAndReason) {
    Msg msg, withProps;
    Box box(true);
    Handle props = userProps(withProps);
    // The property "ct" exists, so the lookup of "cte" below shows that a stored name which is a
    // prefix of the one asked for does not match.
    ASSERT_EQ(solClient_container_addString(props, "json", "ct"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(box.h, "v", "k"), SOLCLIENT_OK);
    solClient_destination d{};
    const char* text = nullptr;
    void* bytes = nullptr;
    uint32_t n = 0;
    Handle h = nullptr;
    std::string name;  // overwritten right after each call: the record keeps its own copy
    // A 100-character name, which the record cuts to its first 64 characters.
    const std::string q100(100, 'q');
    struct Case {
        std::string expected;
        std::function<Rc()> call;
    };
    const Case cases[] = {
        {"solClient_msg_getDestination: not set",
         [&] { return solClient_msg_getDestination(msg.h, &d, sizeof d); }},
        {"solClient_msg_getReplyTo: not set",
         [&] { return solClient_msg_getReplyTo(msg.h, &d, sizeof d); }},
        {"solClient_msg_getCorrelationId: not set",
         [&] { return solClient_msg_getCorrelationId(msg.h, &text); }},
        {"solClient_msg_getHttpContentType: not set",
         [&] { return solClient_msg_getHttpContentType(msg.h, &text); }},
        {"solClient_msg_getUserPropertyMap: no user-property map",
         [&] { return solClient_msg_getUserPropertyMap(msg.h, &h); }},
        {"solClient_msg_getBinaryAttachmentPtr: no binary attachment",
         [&] { return solClient_msg_getBinaryAttachmentPtr(msg.h, &bytes, &n); }},
        {"solClient_msg_getBinaryAttachmentMap: no binary attachment",
         [&] { return solClient_msg_getBinaryAttachmentMap(msg.h, &h); }},
        {"solClient_container_getStringPtr: no field named 'cte'",
         [&] {
             name = "cte";
             return solClient_container_getStringPtr(props, &text, name.c_str());
         }},
        {"solClient_container_getStringPtr: no field named ''",
         [&] {
             name.clear();
             return solClient_container_getStringPtr(box.h, &text, name.c_str());
         }},
        {"solClient_container_getStringPtr: no field named '" + q100.substr(0, 64) + "'",
         [&] {
             name = q100;
             return solClient_container_getStringPtr(box.h, &text, name.c_str());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        clearLastError();
        ASSERT_EQ(c.call(), SOLCLIENT_NOT_FOUND);
        // Overwriting name after the call shows the record does not point at the caller's string.
        name.assign(200, 'z');
        EXPECT_EQ(lastError(), c.expected);
        EXPECT_EQ(lastError(), c.expected) << "asked twice";

        // A success leaves it; a later failure replaces it; a later not-found too.
        ASSERT_EQ(c.call(), SOLCLIENT_NOT_FOUND);
        uint32_t mode = 0;
        ASSERT_EQ(solClient_msg_getDeliveryMode(msg.h, &mode), SOLCLIENT_OK);
        EXPECT_EQ(lastError(), c.expected);
        ASSERT_EQ(c.call(), SOLCLIENT_NOT_FOUND);
        // The refusal's text lists the three accepted modes next to the rejected one, and it
        // replaces the not-found text word for word.
        ASSERT_TRUE(isFailure(solClient_msg_setDeliveryMode(msg.h, 0x77)));
        EXPECT_EQ(lastError(),
                  "solClient_msg_setDeliveryMode: delivery mode 0x77 is none of 0x00, 0x10, 0x20");
        ASSERT_EQ(c.call(), SOLCLIENT_NOT_FOUND);
        EXPECT_EQ(lastError(), c.expected);

        // Each thread has its own record.
        std::string other;
        // withProps has no reply-to, so the other thread records its own not-found while this
        // thread's record still reads c.expected.
        std::thread([&] {
            EXPECT_EQ(solClient_msg_getReplyTo(withProps.h, &d, sizeof d), SOLCLIENT_NOT_FOUND);
            other = lastError();
        }).join();
        EXPECT_EQ(other, "solClient_msg_getReplyTo: not set");
        EXPECT_EQ(lastError(), c.expected);
    }
}

// Checks the returned code and the recorded subCode for each kind of outcome; the presets 77 and
// 88 show what gets overwritten: a recorded failure or not-found sets subCode and resets
// responseCode to 0, while reaching the end of a container records nothing.
TEST(DefaultLibraryCodes, FailuresNotFoundAndTheEndAnswerThePublicHeadersCodes) {
    Msg msg;
    Box box(true);
    struct Case {
        const char* label;
        std::function<Rc()> call;
        Rc rc;
        int32_t subCode;  // recorded; the end records nothing
    };
    // m starts at a sentinel so the check after the loop shows neither failed allocation wrote it.
    solClient_opaqueMsg_pt m = kSentinelHandle;
    const char* text = nullptr;
    solClient_field f;
    const Case cases[] = {
        {"a refusal", [&] { return solClient_msg_setDeliveryMode(msg.h, 0x77); }, SOLCLIENT_FAIL,
         SOLCLIENT_FAIL},
        {"lack of memory",
         [&] {
             // This allocation failure records the out-of-memory subCode, while the switch set by
             // solClientTest_failNextAlloc records a plain FAIL.
             solClientTest_failAllocation(1);
             return solClient_msg_alloc(&m);
         },
         SOLCLIENT_FAIL, SOLCLIENT_SUBCODE_OUT_OF_MEMORY},
        {"the failure switch",
         [&] {
             solClientTest_failNextAlloc("switched");
             return solClient_msg_alloc(&m);
         },
         SOLCLIENT_FAIL, SOLCLIENT_FAIL},
        {"not found", [&] { return solClient_msg_getCorrelationId(msg.h, &text); },
         SOLCLIENT_NOT_FOUND, SOLCLIENT_NOT_FOUND},
        {"the end", [&] { return solClient_container_getNextField(box.h, &f, sizeof f, nullptr); },
         SOLCLIENT_EOS, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Preset before each case; 77 is also the expected subCode for the end case, so that case
        // passes only if nothing was written.
        solClient_getLastErrorInfo()->subCode = 77;
        solClient_getLastErrorInfo()->responseCode = 88;
        EXPECT_EQ(c.call(), c.rc);
        EXPECT_EQ(solClient_getLastErrorInfo()->subCode, c.subCode);
        // For the end case subCode stays 77, so responseCode must stay 88; every other case
        // expects 0.
        EXPECT_EQ(solClient_getLastErrorInfo()->responseCode, c.subCode == 77 ? 88 : 0);
    }
    EXPECT_EQ(m, kSentinelHandle);
}

}  // namespace
}  // namespace solclient_test
