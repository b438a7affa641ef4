// The in-process library's message header: destinations, scalars, texts and flags.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "solclient_fixtures.h"

namespace solclient_test {
namespace {

// Pairs a label with a setter and getter of the same signature so the destination and reply-to
// slots run through one set of checks.
struct DestinationOps {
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
        solClient_destination d{SOLCLIENT_QUEUE_DESTINATION, "sentinel"};
        // An unset slot answers NOT_FOUND and still overwrites the caller's struct: the preset
        // queue type and "sentinel" name become a null type with a non-null empty name.
        EXPECT_EQ(op.get(msg.h, &d, sizeof d), SOLCLIENT_NOT_FOUND);
        EXPECT_EQ(d.destType, SOLCLIENT_NULL_DESTINATION);
        ASSERT_NE(d.dest, nullptr);
        EXPECT_STREQ(d.dest, "");

        // Every value in the list, negative and large ones included, must read back unchanged, so
        // the setter does no range check on the type.
        for (int32_t type : {0, 1, 2, 3, -1, 12345}) {
            char name[] = "orders/new";
            solClient_destination in{static_cast<solClient_destinationType>(type), name};
            ASSERT_EQ(op.set(msg.h, &in, sizeof in), SOLCLIENT_OK);
            // Changing the caller's array after the set must not reach the stored name, which
            // shows the setter keeps its own copy.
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
    // d is reused as the out-argument; the reply-to slot stays unset when only the destination was
    // set.
    EXPECT_EQ(solClient_msg_getReplyTo(msg.h, &d, sizeof d), SOLCLIENT_NOT_FOUND);
}

TEST(Header, ScalarsTextsAndFlags) {
    Msg msg;
    // v starts at 1, which is none of the three accepted modes, so a getter that wrote nothing
    // would fail the check.
    uint32_t v = 1;
    ASSERT_EQ(solClient_msg_getDeliveryMode(msg.h, &v), SOLCLIENT_OK);
    EXPECT_EQ(v, SOLCLIENT_DELIVERY_MODE_DIRECT);
    for (uint32_t mode : {0x10u, 0x20u, 0x00u}) {
        ASSERT_EQ(solClient_msg_setDeliveryMode(msg.h, mode), SOLCLIENT_OK);
        ASSERT_EQ(solClient_msg_getDeliveryMode(msg.h, &v), SOLCLIENT_OK);
        EXPECT_EQ(v, mode);
    }
    // Values outside the three accepted modes are refused, and the error record names the setter.
    for (uint32_t bad : {0x01u, 0x30u, 0xFFFFFFFFu}) {
        EXPECT_FAILS(solClient_msg_setDeliveryMode(msg.h, bad));
        EXPECT_ERROR_NAMES("solClient_msg_setDeliveryMode");
    }
    ASSERT_EQ(solClient_msg_getClassOfService(msg.h, &v), SOLCLIENT_OK);
    EXPECT_EQ(v, 0u);
    // Class of service takes the full 32-bit range with no clamping.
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
        // got starts non-null so the check shows that a not-found getter writes nullptr.
        const char* got = "sentinel";
        EXPECT_EQ(t.get(msg.h, &got), SOLCLIENT_NOT_FOUND);
        EXPECT_EQ(got, nullptr);
        std::string value = "abc-123";
        ASSERT_EQ(t.set(msg.h, value.c_str()), SOLCLIENT_OK);
        value[0] = 'X';
        ASSERT_EQ(t.get(msg.h, &got), SOLCLIENT_OK);
        EXPECT_STREQ(got, "abc-123");
        // An empty string is a set value: it reads back as OK and "", not as NOT_FOUND.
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
        // Each flag starts false; any nonzero input reads back as exactly 1, for example 7 gives
        // 1.
        for (auto [in, out] : {std::pair{1, 1}, {0, 0}, {7, 1}}) {
            ASSERT_EQ(f.set(msg.h, static_cast<solClient_bool_t>(in)), SOLCLIENT_OK);
            EXPECT_EQ(f.is(msg.h), out);
        }
    }
}

}  // namespace
}  // namespace solclient_test
