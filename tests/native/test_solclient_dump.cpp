// The in-process library's message dump: what it shows and how it truncates.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "solclient_fixtures.h"

namespace solclient_test {
namespace {

// Sets one value of every kind the dump prints and checks each appears as a substring, so layout
// and order may change; the 300-byte attachment only has to show its length "300", and each user
// property both its name and its value.
TEST(Dump, NamesEveryValueSet) {
    Msg msg;
    solClient_destination d{SOLCLIENT_TOPIC_DESTINATION, "orders/in"};
    solClient_destination r{SOLCLIENT_QUEUE_DESTINATION, "replies-here"};
    ASSERT_EQ(solClient_msg_setDestination(msg.h, &d, sizeof d), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setReplyTo(msg.h, &r, sizeof r), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setCorrelationId(msg.h, "corr-4711"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setClassOfService(msg.h, 2), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setHttpContentType(msg.h, "text/plain"), SOLCLIENT_OK);
    Handle props = userProps(msg);
    // addString and addInt64 take the value before the name, so "prop-value" is stored under the
    // key "prop-name".
    ASSERT_EQ(solClient_container_addString(props, "prop-value", "prop-name"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addInt64(props, -98765, "number-name"), SOLCLIENT_OK);
    const std::string body(300, 'b');
    ASSERT_EQ(
        solClient_msg_setBinaryAttachment(msg.h, body.data(), static_cast<uint32_t>(body.size())),
        SOLCLIENT_OK);
    const std::string text = msg.dump();
    for (const char* expected : {"orders/in", "replies-here", "corr-4711", "text/plain",
                                 "prop-name", "prop-value", "number-name", "-98765", "300"})
        EXPECT_NE(text.find(expected), std::string::npos) << "missing '" << expected << "' in\n"
                                                          << text;
    // The text is the same each time.
    EXPECT_EQ(msg.dump(), text);
}

// A fresh message prints only its delivery mode (DIRECT) and class of service; every other header
// line is left out entirely rather than printed empty, which the absent list checks by label.
TEST(DefaultLibraryDump, ShowsWhatIsSet) {
    Msg bare;
    const std::string minimal = bare.dump();
    EXPECT_NE(minimal.find("Delivery Mode:"), std::string::npos) << minimal;
    EXPECT_NE(minimal.find("DIRECT"), std::string::npos);
    EXPECT_NE(minimal.find("Class Of Service:"), std::string::npos);
    for (const char* absent : {"Destination", "ReplyTo", "Correlation", "Reply Message", "Eliding",
                               "Deliver To One", "HTTP", "User Property", "Binary Attachment"})
        EXPECT_EQ(minimal.find(absent), std::string::npos) << absent;

    // The second message sets everything, and the expectations pin the format: labels are padded
    // so values start at column 24 (for example "Class Of Service:" is 17 characters plus 7 spaces
    // before "2"), and destinations print as type and quoted name.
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
    // 70 bytes: "Hello", the bytes 0x01 and 0xff, then 63 printable characters, so showing all of
    // it would take five 16-byte rows.
    const std::string body =
        "Hello\x01\xff world, this attachment is longer than sixty-four bytes in all!";
    ASSERT_EQ(
        solClient_msg_setBinaryAttachment(msg.h, body.data(), static_cast<uint32_t>(body.size())),
        SOLCLIENT_OK);
    const std::string text = msg.dump();
    // The dump gives the full length, here "len=70", even though it prints fewer bytes.
    const std::string length = "len=" + std::to_string(body.size());
    // Row "0000:" shows the first eight bytes in hex, and its text column shows all 16 bytes with
    // the two unprintable ones as dots, giving "Hello.. world, t"; "0030:" is the fourth and last
    // row, followed by a note that more bytes exist.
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
    // Row 0040 would start at byte 64 and hold bytes 64 to 69; its absence shows the cap at 64
    // bytes.
    EXPECT_EQ(text.find("0040:"), std::string::npos) << "only the first 64 bytes are shown";
}

// Dumps into every size from 0 to one past the full text's length, each buffer one guard byte
// longer than the size it claims, to check that the dump never writes at index size, always ends
// with a NUL inside size, and writes the longest prefix that fits.
TEST(Dump, TruncatesWithinTheBufferAtEverySize) {
    Msg msg;
    solClient_destination d{SOLCLIENT_TOPIC_DESTINATION, "a/b"};
    ASSERT_EQ(solClient_msg_setDestination(msg.h, &d, sizeof d), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setBinaryAttachment(msg.h, "0123456789abcdefXYZ", 19), SOLCLIENT_OK);
    const std::string full = msg.dump();
    constexpr char kGuard = '\x5A';
    // At size == full.size() the NUL takes the last byte, so one character is cut and the call
    // must fail; only full.size() + 1 returns OK.
    for (size_t size = 0; size <= full.size() + 1; ++size) {
        SCOPED_TRACE(size);
        std::vector<char> buf(size + 1, kGuard);
        clearLastError();
        const Rc rc = solClient_msg_dump(msg.h, buf.data(), size);
        EXPECT_EQ(buf[size], kGuard) << "wrote past the size";
        // With size 0 there is no room even for the terminator, so only the guard byte is checked.
        if (size == 0) continue;
        // strnlen is bounded by size so an unterminated buffer is not read past what the call was
        // allowed to write.
        const size_t len = strnlen(buf.data(), size);
        ASSERT_LT(len, size) << "not NUL-terminated";
        EXPECT_EQ(std::string(buf.data(), len), full.substr(0, len));
        // For example size 10 yields 9 characters, and any size beyond the text yields the whole
        // text.
        EXPECT_EQ(len, std::min(size - 1, full.size()));
        if (size > full.size())
            EXPECT_EQ(rc, SOLCLIENT_OK);
        else
            EXPECT_TRUE(isFailure(rc)) << "truncated";
    }
}

}  // namespace
}  // namespace solclient_test
