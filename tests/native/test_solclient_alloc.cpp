// The in-process library under allocation failures, and its counters of what callers must release.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "solclient_fixtures.h"

namespace solclient_test {
namespace {

TEST(Alloc, FailNextAllocFailsExactlyOnceOnAnyThread) {
    const int64_t live = solClientTest_liveMessages();
    const std::string longText(300, 'e');
    struct Case {
        std::string text, expected;
        bool otherThread;
    };
    const Case cases[] = {{"disk on fire", "disk on fire", false},
                          {longText, longText.substr(0, 255), false},
                          {"from afar", "from afar", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        solClientTest_failNextAlloc(c.text.c_str());
        const solClient_opaqueMsg_pt sentinel = kSentinelHandle;
        solClient_opaqueMsg_pt m = sentinel;
        Rc rc = SOLCLIENT_OK;
        std::string error;
        auto attempt = [&] {
            rc = solClient_msg_alloc(&m);
            error = lastError();
        };
        if (c.otherThread)
            std::thread(attempt).join();
        else
            attempt();
        EXPECT_NE(rc, SOLCLIENT_OK);
        EXPECT_NE(rc, SOLCLIENT_NOT_FOUND);
        EXPECT_EQ(m, sentinel);
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(solClientTest_liveMessages(), live);
        Msg next;
        EXPECT_NE(next.h, nullptr);
    }
}

TEST(Alloc, FailAllocationCountsTheAllocationsOfAnyThread) {
    EXPECT_EQ(solClientTest_failAllocation(7), 0);
    EXPECT_EQ(solClientTest_failAllocation(0), 7) << "disarming tells what was left";
    ASSERT_EQ(solClientTest_failAllocation(2), 0);
    std::thread([] { Msg first; }).join();  // one allocation, on another thread
    solClient_opaqueMsg_pt m = kSentinelHandle;
    EXPECT_FAILS(solClient_msg_alloc(&m));
    EXPECT_EQ(m, kSentinelHandle);
    EXPECT_EQ(solClientTest_failAllocation(0), 0) << "the failure happened";
    Msg after;
    EXPECT_NE(after.h, nullptr);
}

/// An encoded map nesting `depth` maps, each holding `siblings` empty streams before the next map:
/// more open containers and more nested ones than a reading keeps without the heap.
std::string nestedMaps(size_t depth, size_t siblings) {
    std::string body;
    for (size_t i = 0; i < siblings; ++i) body += named(SOLCLIENT_STREAM, "s", encoded('\xD2', ""));
    for (size_t k = 0; k < depth; ++k) body = named(SOLCLIENT_MAP, "m", mapOf(body));
    return mapOf(body);
}

/// A property name whose lookup the library keeps on the heap: longer than the text any standard
/// library's strings hold inline (15 characters in libstdc++, 22 in libc++).
constexpr const char* kLongName = "a-property-name-longer-than-short-string-storage";

/// What an operation under an allocation failure may touch: a message with header fields, user
/// properties (with a retired field and filler) and an attachment holding a caller map with a
/// nested map; a message without anything; a message whose attachment nests deeply and widely;
/// memory for a new map; and out-arguments.
struct Scene {
    Msg msg, bare, deep;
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
        EXPECT_EQ(solClient_container_addString(props, "json", "ct"), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addInt64(props, 1, "n"), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addString(props, "text", "n"), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addString(props, "v", kLongName), SOLCLIENT_OK);
        Box inner(true);
        EXPECT_EQ(solClient_container_addString(inner.h, "v", "k"), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addContainer(box.h, inner.h, "m"), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addInt8(box.h, 1, "i"), SOLCLIENT_OK);
        EXPECT_EQ(solClient_msg_setBinaryAttachmentContainer(msg.h, box.h), SOLCLIENT_OK);
        EXPECT_EQ(solClient_container_addString(wide.h, std::string(200, 'w').c_str(), "w"), 0);
        const std::string nested = nestedMaps(40, 30);
        EXPECT_EQ(solClient_msg_setBinaryAttachment(deep.h, nested.data(),
                                                    static_cast<uint32_t>(nested.size())),
                  SOLCLIENT_OK);
    }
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
        std::string s = solClient_container_getNextField(box.h, &next, sizeof next, &name) == 0
                            ? std::string(name) + "\n"
                            : "end\n";
        s += msg.dump() + bare.dump() + describe(props) + "\n" + box.bytes();
        void* bytes = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(solClient_msg_getBinaryAttachmentPtr(msg.h, &bytes, &size), SOLCLIENT_OK);
        s.append(static_cast<const char*>(bytes), size);
        solClient_field untouched;
        std::memset(&untouched, 0xAB, sizeof untouched);
        s += outMsg == kSentinelHandle ? "" : "message given";
        s += out == kSentinelHandle ? "" : "handle given";
        s += text == kSentinelText ? "" : "text given";
        s += std::memcmp(&field, &untouched, sizeof field) == 0 ? "" : "field given";
        return s;
    }
};

/// An operation run in a scene, and the allocations the default library makes for it there.
struct AllocCase {
    const char* op;
    int64_t allocations;
    std::function<Rc(Scene&)> run;
};

const std::vector<AllocCase>& allocCases() {
    static const std::string longText(40, 'L'), grown(200, 'g');
    static const std::vector<AllocCase> cases = {
        {"solClient_msg_alloc", 1, [](Scene& s) { return solClient_msg_alloc(&s.outMsg); }},
        {"solClient_msg_setDestination", 1,
         [](Scene& s) {
             solClient_destination d{SOLCLIENT_QUEUE_DESTINATION, longText.c_str()};
             return solClient_msg_setDestination(s.msg.h, &d, sizeof d);
         }},
        {"solClient_msg_setReplyTo", 1,
         [](Scene& s) {
             solClient_destination d{SOLCLIENT_QUEUE_DESTINATION, longText.c_str()};
             return solClient_msg_setReplyTo(s.bare.h, &d, sizeof d);
         }},
        {"solClient_msg_setCorrelationId", 1,
         [](Scene& s) { return solClient_msg_setCorrelationId(s.msg.h, longText.c_str()); }},
        {"solClient_msg_setHttpContentType", 1,
         [](Scene& s) { return solClient_msg_setHttpContentType(s.msg.h, longText.c_str()); }},
        {"solClient_msg_createUserPropertyMap", 2,
         [](Scene& s) { return solClient_msg_createUserPropertyMap(s.bare.h, &s.out, 0); }},
        {"solClient_container_addString", 0,  // in the field's own space
         [](Scene& s) { return solClient_container_addString(s.props, "xml", "ct"); }},
        {"solClient_container_addString", 0,  // in its own space, found by the lookup kept
         [](Scene& s) {
             const char* ct = nullptr;
             EXPECT_EQ(solClient_container_getStringPtr(s.props, &ct, "ct"), SOLCLIENT_OK);
             return solClient_container_addString(s.props, "js", "ct");
         }},
        {"solClient_container_addString", 2,  // moved, growing the map
         [](Scene& s) { return solClient_container_addString(s.props, grown.c_str(), "ct"); }},
        {"solClient_container_addContainer", 2,  // growing the map
         [](Scene& s) { return solClient_container_addContainer(s.props, s.wide.h, "wide"); }},
        {"solClient_container_addContainer", 0,  // the map compacted into caller memory
         [](Scene& s) { return solClient_container_addContainer(s.box.h, s.props, "props"); }},
        {"solClient_msg_setBinaryAttachment", 1,  // far smaller than the block held
         [](Scene& s) { return solClient_msg_setBinaryAttachment(s.msg.h, "abc", 3); }},
        {"solClient_msg_setBinaryAttachment", 0,  // the same size, over the block held
         [](Scene& s) {
             const std::string same(s.box.used(), 's');
             return solClient_msg_setBinaryAttachment(s.msg.h, same.data(), s.box.used());
         }},
        {"solClient_msg_setBinaryAttachmentContainer", 1,  // larger than the block held
         [](Scene& s) { return solClient_msg_setBinaryAttachmentContainer(s.msg.h, s.props); }},
        {"solClient_msg_setBinaryAttachmentContainer", 0,  // the same size, over the block held
         [](Scene& s) { return solClient_msg_setBinaryAttachmentContainer(s.msg.h, s.box.h); }},
        {"solClient_msg_getBinaryAttachmentMap", 2,  // the handle and its views (shared bytes)
         [](Scene& s) { return solClient_msg_getBinaryAttachmentMap(s.msg.h, &s.out); }},
        {"solClient_msg_getBinaryAttachmentMap", 4,  // and the reading's frames and spans
         [](Scene& s) { return solClient_msg_getBinaryAttachmentMap(s.deep.h, &s.out); }},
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
             const Rc rc = solClient_container_getStringPtr(s.props, &s.text, kLongName);
             EXPECT_STREQ(s.text, "v");
             return rc;
         }},
    };
    return cases;
}

/// Runs the case with its k-th allocation failing, for k = 1, 2, ... until a run makes fewer than
/// k allocations. A failed run must have changed nothing; `failed` sees its code. Returns the
/// allocations a whole run makes.
int64_t failEachAllocation(const AllocCase& c, const std::function<void(Rc)>& failed) {
    const int64_t messages = solClientTest_liveMessages(),
                  containers = solClientTest_liveContainers();
    for (int64_t k = 1;; ++k) {
        SCOPED_TRACE(k);
        if (k > 100) {
            ADD_FAILURE() << "the operation never stops allocating";
            return -1;
        }
        const std::string before = Scene().state();
        int64_t left = 0;
        {
            Scene s;
            clearLastError();
            solClientTest_failAllocation(k);
            const Rc rc = c.run(s);
            left = solClientTest_failAllocation(0);
            if (rc != SOLCLIENT_OK) {
                EXPECT_TRUE(isFailure(rc));
                failed(rc);
                EXPECT_ERROR_NAMES(c.op);
                EXPECT_EQ(left, 0);
                EXPECT_EQ(s.state(), before) << "a failure changed something";
            }
        }
        EXPECT_EQ(solClientTest_liveMessages(), messages);
        EXPECT_EQ(solClientTest_liveContainers(), containers);
        if (left > 0) return k - left;
    }
}

TEST(Alloc, EveryOperationFailsAnyOfItsAllocationsCleanly) {
    for (const AllocCase& c : allocCases()) {
        SCOPED_TRACE(c.op);
        EXPECT_GE(failEachAllocation(c, [](Rc) {}), 0);
    }
}

TEST(DefaultLibraryAlloc, OperationsMakeTheAllocationsTheyNeedAndReportLackOfMemory) {
    for (const AllocCase& c : allocCases()) {
        SCOPED_TRACE(c.op);
        const int64_t made = failEachAllocation(c, [](Rc rc) {
            EXPECT_EQ(rc, SOLCLIENT_FAIL);
            EXPECT_EQ(solClient_getLastErrorInfo()->subCode, SOLCLIENT_SUBCODE_OUT_OF_MEMORY);
        });
        EXPECT_EQ(made, c.allocations);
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
        EXPECT_EQ(solClientTest_liveContainers(), containers + 2);
        ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(b.h, map.h), SOLCLIENT_OK);
        ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(b.h, &view), SOLCLIENT_OK);
        EXPECT_EQ(solClientTest_liveContainers(), containers + 3);
        ASSERT_EQ(solClient_container_closeMapStream(&view), SOLCLIENT_OK);
        EXPECT_FAILS(solClient_container_closeMapStream(&view));  // already closed
        solClient_opaqueMsg_pt h = a.h;
        ASSERT_EQ(solClient_msg_free(&a.h), SOLCLIENT_OK);
        EXPECT_EQ(a.h, nullptr);
        EXPECT_NE(h, nullptr);
        EXPECT_EQ(solClientTest_liveMessages(), messages + 1);
    }
    EXPECT_EQ(solClientTest_liveMessages(), messages);
    EXPECT_EQ(solClientTest_liveContainers(), containers);
}

}  // namespace
}  // namespace solclient_test
