// The native message: lifecycle and ownership, header, content type, user properties, bodies and
// the allocation-failure log line.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/wait.h>
#include <unistd.h>
// Guards the log-line tests, which need fork, pipe and waitpid.
#define TOLVEX_HAS_FORK 1
#endif

#include <nlohmann/json.hpp>

#include "core/tolvex.h"
#include "nested_json.h"
#include "solclient/testing.h"

using nlohmann::json;

namespace {

// A message whose allocation failed: every operation meets a null handle.
Tolvex emptyMessage() {
    // Arms the next allocation to fail, so the constructor is left holding a null handle.
    solClientTest_failNextAlloc("no memory for messages");
    return Tolvex();
}

}  // namespace

// --- Lifecycle and ownership ---------------------------------------------------------------------

TEST(TolvexLifecycle, AllocatesAndFreesOnce) {
    // Inside the scope the live count rises by exactly one, and it drops back when the object is
    // destroyed.
    const int64_t before = solClientTest_liveMessages();
    {
        Tolvex m;
        EXPECT_NE(m.ptr(), nullptr);
        EXPECT_EQ(solClientTest_liveMessages(), before + 1);
    }
    EXPECT_EQ(solClientTest_liveMessages(), before);
}

TEST(TolvexLifecycle, AdoptedHandleIsFreedByItsOwner) {
    const int64_t before = solClientTest_liveMessages();
    solClient_opaqueMsg_pt handle = nullptr;
    ASSERT_EQ(solClient_msg_alloc(&handle), SOLCLIENT_OK);
    {
        // The object takes ownership of a handle allocated outside it and frees it on destruction,
        // so the count returns to its starting value.
        Tolvex adopted(handle);
        EXPECT_EQ(adopted.ptr(), handle);
    }
    EXPECT_EQ(solClientTest_liveMessages(), before);
}

TEST(TolvexLifecycle, MoveLeavesTheSourceEmpty) {
    const int64_t before = solClientTest_liveMessages();
    {
        Tolvex source;
        char area[256] = {};
        // The source gets a container map so the test can show the move carries it to the target.
        source.createContainerMap(area, sizeof area);
        const int64_t containers = solClientTest_liveContainers();
        void* handle = source.ptr();
        {
            Tolvex target(std::move(source));
            EXPECT_EQ(target.ptr(), handle);
            EXPECT_EQ(source.ptr(), nullptr);
            EXPECT_EQ(solClientTest_liveMessages(), before + 1);
        }
        EXPECT_EQ(solClientTest_liveMessages(), before);
        // Destroying the target closes the map it took over, dropping the container count by one.
        EXPECT_EQ(solClientTest_liveContainers(), containers - 1);
    }
    EXPECT_EQ(solClientTest_liveMessages(), before);
}

TEST(TolvexLifecycle, FailedAllocationLeavesAnEmptyObject) {
    const Tolvex m = emptyMessage();
    EXPECT_EQ(m.ptr(), nullptr);
    // A null handle dumps as an empty string instead of failing.
    EXPECT_EQ(m.dump(), "");
}

TEST(TolvexLifecycle, DumpShowsTheMessage) {
    Tolvex m;
    m.setDestination(Destination("orders/new", SOLCLIENT_TOPIC_DESTINATION));
    const std::string text = m.dump();
    EXPECT_NE(text.find("orders/new"), std::string::npos) << text;
    // The dump stays under 4096 characters.
    EXPECT_LT(text.size(), 4096u);
}

#ifdef TOLVEX_HAS_FORK
// Runs fn in a child process and returns what it wrote to standard output.
template <typename Fn>
std::string childStdout(Fn fn) {
    int fds[2];
    // On failure the text "pipe failed" is returned as the output, so the caller's regex check
    // fails visibly.
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output now feeds the pipe, so log lines written during fn reach the
        // parent.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        fn();
        // _exit does not flush stdio buffers, so anything still buffered is flushed first.
        std::fflush(stdout);
        // _exit ends the child without running exit handlers or the test framework's shutdown.
        _exit(0);
    }
    // The parent must close its copy of the write end, or read would never see end of file after
    // the child exits.
    close(fds[1]);
    std::string out;
    char chunk[512];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) out.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

struct LogCase {
    const char* name;
    void (*construct)();
    // The number the log line must show after "tolvex.cpp:".
    int line;
};

// Lets the framework print the case name in failure output.
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

class AllocFailureLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(AllocFailureLog, OneErrorLineWithTheLibraryText) {
    // Both arming the failure and constructing happen in the child, so the armed failure cannot
    // affect other tests and the log line lands in the pipe.
    const std::string out = childStdout([] {
        solClientTest_failNextAlloc("out of message memory");
        GetParam().construct();
    });
    // regex_match needs the whole output to match, so exactly one line is allowed: a millisecond
    // timestamp, the level, the location, and the armed error text.
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[error\] \[tolvex\.cpp:)" +
                          std::to_string(GetParam().line) +
                          R"(\] Tolvex alloc failed, error: out of message memory\n)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Constructors, AllocFailureLog,
    ::testing::Values(LogCase{"Default", [] { Tolvex m; }, 51},
                      LogCase{"WithBody",
                              [] { Tolvex m("t", json{{"a", 1}}, "json", false, Direct); }, 71}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
#endif

// --- Header --------------------------------------------------------------------------------------

TEST(TolvexHeader, RoundTrips) {
    Tolvex m;
    m.setDestination(Destination("a/b", SOLCLIENT_QUEUE_DESTINATION));
    m.setReplyToDestination(Destination("reply/here", SOLCLIENT_TOPIC_TEMP_DESTINATION));
    m.setAsReply(true);
    m.setDeliveryMode(NonPersistent);
    m.setCorrlationId("corr-7");
    m.setCOS(3);
    m.setElidingEligible(true);
    m.setDeliveryToOne(true);

    EXPECT_EQ(m.getDestination().dest, "a/b");
    EXPECT_EQ(m.getDestination().dest_type, SOLCLIENT_QUEUE_DESTINATION);
    EXPECT_EQ(m.getReplyToDestination().dest, "reply/here");
    EXPECT_EQ(m.getReplyToDestination().dest_type, SOLCLIENT_TOPIC_TEMP_DESTINATION);
    EXPECT_TRUE(m.isReply());
    EXPECT_EQ(m.getDeliveryMode(), NonPersistent);
    EXPECT_EQ(m.getCorrlationId(), "corr-7");
    EXPECT_EQ(m.getCOS(), 3u);
    EXPECT_TRUE(m.isElidingEligible());
    // Deliver-to-one is read straight from the library handle.
    EXPECT_TRUE(solClient_msg_isDeliverToOne(m.ptr()));
}

TEST(TolvexHeader, SetDestinationFromARecordPassesItOn) {
    Tolvex m;
    // The record's type number is stored as given and read back unchanged, along with its text.
    m.setDestination(solClient_destination{static_cast<solClient_destinationType>(42), "q"});
    EXPECT_EQ(m.getDestination().dest, "q");
    EXPECT_EQ(m.getDestination().dest_type, 42);
}

// The same defaults whether the message is new or the handle is null.
TEST(TolvexHeader, Defaults) {
    Tolvex fresh;
    const Tolvex empty = emptyMessage();
    // Both a fresh message and a null handle must read the same defaults.
    for (const Tolvex* m : {static_cast<const Tolvex*>(&fresh), &empty}) {
        EXPECT_EQ(m->getDestination().dest, "");
        EXPECT_EQ(m->getDestination().dest_type, SOLCLIENT_NULL_DESTINATION);
        EXPECT_EQ(m->getReplyToDestination().dest, "");
        EXPECT_FALSE(m->isReply());
        EXPECT_FALSE(m->isRequest());
        EXPECT_FALSE(m->isP2P());
        EXPECT_EQ(m->getDeliveryMode(), Direct);
        EXPECT_EQ(m->getCorrlationId(), "");
        // The class of service reads 1 on a fresh message.
        EXPECT_EQ(m->getCOS(), 1u);
        EXPECT_FALSE(m->isElidingEligible());
        EXPECT_EQ(m->getContentType(), "");
        EXPECT_EQ(m->getMetaData("k"), "");
        EXPECT_EQ(m->getBinaryAttachment().data, nullptr);
        EXPECT_EQ(m->getBinaryAttachment().length, 0u);
        EXPECT_TRUE(m->getBinaryAttachmentVector().empty());
        EXPECT_TRUE(m->getJsonBody().is_null());
    }
}

TEST(TolvexHeader, EmptyObjectSettersFail) {
    Tolvex empty = emptyMessage();
    // Each setter on a null handle returns a failure code instead of crashing.
    EXPECT_NE(empty.setDestination(Destination("x", SOLCLIENT_TOPIC_DESTINATION)), SOLCLIENT_OK);
    EXPECT_NE(empty.setCOS(2), SOLCLIENT_OK);
    EXPECT_NE(empty.setContentType("json"), SOLCLIENT_OK);
    EXPECT_NE(empty.setBinaryAttachment(std::string("x")), SOLCLIENT_OK);
}

struct P2PCase {
    const char* name;
    bool p2p;
};

void PrintTo(const P2PCase& c, std::ostream* os) { *os << '"' << c.name << '"'; }

class TolvexP2P : public ::testing::TestWithParam<P2PCase> {};

TEST_P(TolvexP2P, PrefixAtTheStartOnly) {
    Tolvex m;
    m.setDestination(Destination(GetParam().name, SOLCLIENT_TOPIC_DESTINATION));
    // The reply-to destination is not looked at.
    m.setReplyToDestination(Destination("#P2P/reply", SOLCLIENT_TOPIC_DESTINATION));
    // Only the destination decides. The prefix is case-sensitive and must start the name, though
    // "#P2P" alone counts; "#P2" does not.
    EXPECT_EQ(m.isP2P(), GetParam().p2p);
}

INSTANTIATE_TEST_SUITE_P(Names, TolvexP2P,
                         ::testing::Values(P2PCase{"#P2P/v:host/abc", true}, P2PCase{"#P2P", true},
                                           P2PCase{"#p2p/x", false}, P2PCase{"x#P2P", false},
                                           P2PCase{"#P2", false}, P2PCase{"", false}));

TEST(TolvexHeader, RequestNeedsReplyToAndNoReplyFlag) {
    // A request needs a reply-to destination and no reply flag, so setting the reply flag turns it
    // back off.
    Tolvex m;
    EXPECT_FALSE(m.isRequest());
    m.setReplyToDestination(Destination("r", SOLCLIENT_TOPIC_DESTINATION));
    EXPECT_TRUE(m.isRequest());
    m.setAsReply(true);
    EXPECT_FALSE(m.isRequest());
}

TEST(TolvexHeader, ClassOfServiceCountsFromOne) {
    struct {
        unsigned int set;
        uint32_t library;
        unsigned int get;
    } cases[] = {{1, 0, 1}, {3, 2, 3}, {0, 0xFFFFFFFFu, 0}};
    for (const auto& c : cases) {
        Tolvex m;
        m.setCOS(c.set);
        // Starting at 99 makes an unwritten value visible.
        uint32_t stored = 99;
        solClient_msg_getClassOfService(m.ptr(), &stored);
        EXPECT_EQ(stored, c.library) << c.set;
        EXPECT_EQ(m.getCOS(), c.get) << c.set;
    }
}

// --- Content type and user properties ------------------------------------------------------------

struct ContentTypeCase {
    const char* name;
    const char* ct;     // user property "ct"; null: none
    const char* other;  // another user property; null: none
    const char* http;   // HTTP content type; null: none
    const char* expected;
};

void PrintTo(const ContentTypeCase& c, std::ostream* os) { *os << c.name; }

class TolvexContentType : public ::testing::TestWithParam<ContentTypeCase> {};

TEST_P(TolvexContentType, Resolution) {
    const ContentTypeCase& c = GetParam();
    Tolvex m;
    // "other" is added first, so the property map exists before "ct" is written.
    if (c.other) m.addMetaData("other", c.other);
    if (c.ct) m.setContentType(c.ct);
    // This case alone writes "ct" as an int64 straight through the library.
    if (std::string(c.name) == "CtOfAnotherType") {
        solClient_opaqueContainer_pt props = nullptr;
        // Returns the map the message already has, if any, instead of making a second one.
        ASSERT_EQ(solClient_msg_createUserPropertyMap(m.ptr(), &props, 64), SOLCLIENT_OK);
        ASSERT_EQ(solClient_container_addInt64(props, 7, "ct"), SOLCLIENT_OK);
    }
    if (c.http) solClient_msg_setHttpContentType(m.ptr(), c.http);
    EXPECT_EQ(m.getContentType(), std::string(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TolvexContentType,
    ::testing::Values(
        ContentTypeCase{"NothingSet", nullptr, nullptr, nullptr, ""},
        ContentTypeCase{"HttpWhenNoMap", nullptr, nullptr, "application/json", "application/json"},
        ContentTypeCase{"HttpWhenMapLacksCt", nullptr, "v", "application/json", "application/json"},
        ContentTypeCase{"CtWins", "msgpack", nullptr, "text/plain", "msgpack"},
        ContentTypeCase{"ByteForByte", "Text/Plain; x=\xc3\xa9", "v", nullptr,
                        "Text/Plain; x=\xc3\xa9"},
        // A "ct" that is present but no text is a failure, not a missing one: no HTTP fallback.
        ContentTypeCase{"CtOfAnotherType", nullptr, nullptr, "application/json", ""}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// --- The kind of body ----------------------------------------------------------------------------

struct KindCase {
    const char* contentType;
    const char* destination;
    BodyKind kind;
};

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << '"' << c.contentType << "\" to \"" << c.destination << '"';
}

class TolvexBodyKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(TolvexBodyKind, OneDecisionForEveryReader) {
    const KindCase& c = GetParam();
    // The free function with a destination must agree with the message's own bodyKind.
    EXPECT_EQ(bodyKindOf(c.contentType, c.destination), c.kind);
    Tolvex m;
    m.setContentType(c.contentType);
    m.setDestination(Destination(c.destination, SOLCLIENT_TOPIC_DESTINATION));
    EXPECT_EQ(m.bodyKind(), c.kind);
    // The native readers go by the content type alone.
    const BodyKind byType = bodyKindOf(c.contentType);
    // "[1]" parses as JSON, so getJsonBody is non-null exactly when the content type alone yields
    // Json.
    m.setBinaryAttachment(std::string("[1]"));
    EXPECT_EQ(m.getJsonBody().is_null(), byType != BodyKind::Json);
    m.setBinaryAttachment(std::string("\x91\x01", 2));
    EXPECT_EQ(m.getMsgpackBody().is_null(), byType != BodyKind::Msgpack);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TolvexBodyKind,
    ::testing::Values(
        KindCase{"bytes/json", "#LOG/x", BodyKind::BytesJson},
        KindCase{"bytes/json", "", BodyKind::BytesJson}, KindCase{"json", "#LOG/x", BodyKind::Log},
        KindCase{"", "#LOG", BodyKind::Log}, KindCase{"sdt", "#LOG/INFO/x", BodyKind::Log},
        KindCase{"sdt", "x/#LOG", BodyKind::Map}, KindCase{"", "#log/x", BodyKind::Map},
        KindCase{"", "#LO", BodyKind::Map}, KindCase{"sdt", "t", BodyKind::Map},
        KindCase{"json", "t", BodyKind::Json}, KindCase{"application/json", "t", BodyKind::Json},
        KindCase{"msgpack", "t", BodyKind::Msgpack}, KindCase{"JSON", "t", BodyKind::None},
        KindCase{"sdt ", "t", BodyKind::None}, KindCase{"text/plain", "t", BodyKind::None},
        KindCase{"Bytes/json", "t", BodyKind::None}));

TEST(TolvexProperties, MetaDataAndRawHandleOperations) {
    Tolvex m;
    EXPECT_EQ(m.addMetaData("region", "eu"), SOLCLIENT_OK);
    EXPECT_EQ(m.getMetaData("region"), "eu");
    // A missing name reads as an empty string.
    EXPECT_EQ(m.getMetaData("missing"), "");

    const char* ct = nullptr;
    // Before any "ct" is written the raw getter reports SOLCLIENT_NOT_FOUND.
    EXPECT_EQ(getMetaContentType(m.ptr(), &ct), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(setMetaContentType(m.ptr(), "sdt"), SOLCLIENT_OK);
    ASSERT_EQ(getMetaContentType(m.ptr(), &ct), SOLCLIENT_OK);
    EXPECT_STREQ(ct, "sdt");
    EXPECT_EQ(m.getContentType(), "sdt");

    // Writing "ct" again keeps the other fields and reads back the latest value.
    m.setContentType("json");
    EXPECT_EQ(m.getContentType(), "json");
    EXPECT_EQ(m.getMetaData("region"), "eu");
}

// --- Bodies --------------------------------------------------------------------------------------

TEST(TolvexBody, RawBytesKeepEveryByte) {
    Tolvex m;
    // Embedded NULs must survive every getter, which a C-string path would lose.
    const std::string body("a\0b\0\0c", 6);
    ASSERT_EQ(m.setBinaryAttachment(body), SOLCLIENT_OK);
    EXPECT_EQ(m.getBinaryAttachmentString(), body);
    EXPECT_EQ(m.getBinaryAttachmentVector(), std::vector<unsigned char>(body.begin(), body.end()));
    EXPECT_EQ(m.getBinaryAttachment().length, 6u);
    // A raw body leaves the content type empty.
    EXPECT_EQ(m.getContentType(), "");
}

TEST(TolvexBody, FourGibibytesAreRefusedAndNothingIsStored) {
    Tolvex m;
    m.setBinaryAttachment(std::string("kept"));
    static const char one = 'x';
    // The length is refused before any byte is read.
    EXPECT_NE(m.setBinaryAttachment(&one, 1ul << 32), SOLCLIENT_OK);
    EXPECT_EQ(m.getBinaryAttachmentString(), "kept");
}

TEST(TolvexBody, StructuredMap) {
    Tolvex m;
    char area[512] = {};
    // The map is built in the caller's 512-byte stack area.
    EXPECT_EQ(m.createContainerMap(area, sizeof area), SOLCLIENT_OK);
    EXPECT_EQ(m.createContainerMap(nullptr, 0), SOLCLIENT_OK);  // keeps the first map
    // The string is added, then the map becomes the attachment and can be read back under its key.
    EXPECT_EQ(m.addContainerString(area, sizeof area, "bytes/json", "{\"x\":1}"), SOLCLIENT_OK);
    EXPECT_EQ(m.attachmentContainerMap(), SOLCLIENT_OK);

    solClient_opaqueContainer_pt map = m.getBinaryAttachmentMap();
    ASSERT_NE(map, nullptr);
    const char* text = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(map, &text, "bytes/json"), SOLCLIENT_OK);
    EXPECT_STREQ(text, "{\"x\":1}");
}

TEST(TolvexBody, AddContainerStringCreatesTheMap) {
    Tolvex m;
    char area[128] = {};
    // With no map yet, the add creates one in the area.
    EXPECT_EQ(m.addContainerString(area, sizeof area, "k", "v"), SOLCLIENT_OK);
    m.attachmentContainerMap();
    const char* text = nullptr;
    ASSERT_EQ(solClient_container_getStringPtr(m.getBinaryAttachmentMap(), &text, "k"),
              SOLCLIENT_OK);
    EXPECT_STREQ(text, "v");
}

// A message over a map {"nested": {"t": text}}, and readers of it.
struct NestedBody {
    Tolvex m;

    // Builds both maps in stack buffers and attaches the outer one straight through the library.
    // It then closes both caller handles, and the reads that follow still succeed.
    void attach(const char* text) {
        char inner[128] = {};
        char outer[256] = {};
        solClient_opaqueContainer_pt sub = nullptr;
        solClient_opaqueContainer_pt top = nullptr;
        ASSERT_EQ(solClient_container_createMap(&sub, inner, sizeof inner), SOLCLIENT_OK);
        ASSERT_EQ(solClient_container_addString(sub, text, "t"), SOLCLIENT_OK);
        ASSERT_EQ(solClient_container_createMap(&top, outer, sizeof outer), SOLCLIENT_OK);
        ASSERT_EQ(solClient_container_addContainer(top, sub, "nested"), SOLCLIENT_OK);
        ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(m.ptr(), top), SOLCLIENT_OK);
        solClient_container_closeMapStream(&sub);
        solClient_container_closeMapStream(&top);
    }
    // Reads the first field, which must be a map, and returns that nested map's handle.
    static solClient_opaqueContainer_pt nestedOf(solClient_opaqueContainer_pt map) {
        solClient_field f{};
        const char* name = nullptr;
        EXPECT_EQ(solClient_container_getNextField(map, &f, sizeof f, &name), SOLCLIENT_OK);
        EXPECT_EQ(f.type, SOLCLIENT_MAP);
        return f.value.map;
    }
    static std::string textOf(solClient_opaqueContainer_pt nested) {
        const char* text = nullptr;
        EXPECT_EQ(solClient_container_getStringPtr(nested, &text, "t"), SOLCLIENT_OK);
        // A failed lookup gives "" so the caller's comparison fails instead of building a string
        // from null.
        return std::string(text != nullptr ? text : "");
    }
};

// Every call asks the library: a caller part-way through one handle keeps its place, and records
// read through earlier handles stay valid, also after the attachment changed behind the message.
TEST(TolvexBody, EveryFetchIsANewHandleAndEarlierOnesStay) {
    const int64_t before = solClientTest_liveContainers();
    {
        NestedBody b;
        b.attach("inner-text");
        // nestedOf moves this handle past its only field.
        solClient_opaqueContainer_pt first = b.m.getBinaryAttachmentMap();
        ASSERT_NE(first, nullptr);
        solClient_opaqueContainer_pt nested = NestedBody::nestedOf(first);
        solClient_opaqueContainer_pt second = b.m.getBinaryAttachmentMap();
        ASSERT_NE(second, nullptr);
        solClient_field f{};
        EXPECT_NE(solClient_container_getNextField(first, &f, sizeof f, nullptr), SOLCLIENT_OK)
            << "the first handle was rewound by the second fetch";
        b.attach("second");  // not through the message: nothing is closed
        EXPECT_EQ(NestedBody::textOf(NestedBody::nestedOf(b.m.getBinaryAttachmentMap())), "second");
        EXPECT_EQ(NestedBody::textOf(nested), "inner-text");
        // Three fetches from the message, each a new handle. The nested handles read out of them
        // do not add to the count.
        EXPECT_EQ(solClientTest_liveContainers(), before + 3);
    }
    // Destroying the message closes every handle fetched through it.
    EXPECT_EQ(solClientTest_liveContainers(), before);
}

// A body changed through the message closes the handles fetched for the old one, so a message
// reused in a loop holds what its current body needs.
TEST(TolvexBody, ChangingTheBodyClosesTheFetchedMaps) {
    const std::vector<std::pair<const char*, std::function<void(Tolvex&)>>> changes = {
        {"raw", [](Tolvex& m) { m.setBinaryAttachment(std::string("raw")); }},
        {"json", [](Tolvex& m) { m.setJsonBody(json{{"a", 1}}); }},
        {"msgpack", [](Tolvex& m) { m.setMsgpackBody(json{{"a", 1}}); }},
        {"map",
         [](Tolvex& m) {
             char area[128] = {};
             m.addContainerString(area, sizeof area, "k", "v");
             m.attachmentContainerMap();
             // The map built for the new body is released as well, so only fetched maps could
             // raise the count.
             m.releaseContainer();
         }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const int64_t before = solClientTest_liveContainers();
        NestedBody b;
        // Each round fetches two maps, and after each change the count must be back where it
        // started; otherwise it would climb by two per round.
        for (int round = 0; round < 1000; ++round) {
            b.attach("text");
            ASSERT_NE(b.m.getBinaryAttachmentMap(), nullptr);
            ASSERT_EQ(NestedBody::textOf(NestedBody::nestedOf(b.m.getBinaryAttachmentMap())),
                      "text");
            change(b.m);
            ASSERT_EQ(solClientTest_liveContainers(), before) << "round " << round;
        }
    }
}

TEST(TolvexBody, RawAttachmentIsNoMap) {
    Tolvex m;
    m.setBinaryAttachment(std::string("plain text"));
    // A raw body is not a map, so the getter returns null.
    EXPECT_EQ(m.getBinaryAttachmentMap(), nullptr);
}

TEST(TolvexJson, CompactTextAndContentType) {
    Tolvex m;
    const json body = {{"name", "\xc3\xa9t\xc3\xa9"}, {"n", 1}};
    ASSERT_EQ(m.setJsonBody(body), SOLCLIENT_OK);
    EXPECT_EQ(m.getContentType(), "json");
    // Compact text with no spaces. The keys come out sorted, because nlohmann::json orders object
    // keys by default, so "n" precedes "name".
    EXPECT_EQ(m.getBinaryAttachmentString(), "{\"n\":1,\"name\":\"\xc3\xa9t\xc3\xa9\"}");
    EXPECT_EQ(m.getJsonBody(), body);
    EXPECT_TRUE(m.getMsgpackBody().is_null());
}

TEST(TolvexJson, MsgpackRoundTrip) {
    Tolvex m;
    const json body = {{"list", {1, 2.5, "x", nullptr, true}}};
    ASSERT_EQ(m.setMsgpackBody(body), SOLCLIENT_OK);
    EXPECT_EQ(m.getContentType(), "msgpack");
    // The stored bytes are exactly the library's msgpack encoding of the body.
    EXPECT_EQ(m.getBinaryAttachmentVector(), json::to_msgpack(body));
    EXPECT_EQ(m.getMsgpackBody(), body);
    EXPECT_TRUE(m.getJsonBody().is_null());
}

struct GateCase {
    const char* contentType;
    bool json;
    bool msgpack;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << '"' << c.contentType << '"'; }

class TolvexReaderGate : public ::testing::TestWithParam<GateCase> {};

// Only the exact content type opens a reader; any other reads as null without parsing.
TEST_P(TolvexReaderGate, ExactAndCaseSensitive) {
    const GateCase& c = GetParam();
    Tolvex m;
    m.setContentType(c.contentType);
    // The same JSON text is read under each content type, and it parses only under an exact json
    // match.
    m.setBinaryAttachment(std::string("{\"a\":1}"));
    if (c.json) {
        EXPECT_EQ(m.getJsonBody(), json({{"a", 1}}));
    } else {
        EXPECT_TRUE(m.getJsonBody().is_null());
    }
    const std::vector<std::uint8_t> packed = json::to_msgpack(json{{"a", 1}});
    // The msgpack body replaces the text, and only the exact type "msgpack" reads it.
    m.setBinaryAttachment(packed.data(), packed.size());
    if (c.msgpack) {
        EXPECT_EQ(m.getMsgpackBody(), json({{"a", 1}}));
    } else {
        EXPECT_TRUE(m.getMsgpackBody().is_null());
    }
}

INSTANTIATE_TEST_SUITE_P(
    ContentTypes, TolvexReaderGate,
    ::testing::Values(GateCase{"json", true, false}, GateCase{"application/json", true, false},
                      GateCase{"msgpack", false, true}, GateCase{"JSON", false, false},
                      GateCase{"json ", false, false}, GateCase{"Msgpack", false, false},
                      GateCase{"", false, false}));

TEST(TolvexJson, StrictParsing) {
    // Trailing text, a second value, an empty body, a comment and a truncated value must all throw
    // rather than yield a partial value.
    const char* bad[] = {"{\"a\":1} trailing", "{\"a\":1}{}", "", "/* c */ {}", "{\"a\":"};
    for (const char* text : bad) {
        Tolvex m;
        m.setContentType("json");
        m.setBinaryAttachment(std::string(text));
        EXPECT_THROW(m.getJsonBody(), json::parse_error) << text;
    }
    Tolvex m;
    m.setContentType("msgpack");
    std::vector<std::uint8_t> packed = json::to_msgpack(json{{"a", 1}});
    packed.push_back(0xc0);  // a second value after the first
    m.setBinaryAttachment(packed.data(), packed.size());
    EXPECT_THROW(m.getMsgpackBody(), json::parse_error);
}

// Bodies nested deeper than the readers take are refused before reading, whatever the bytes.
TEST(TolvexJson, DeepNestingIsRefusedNotOverflowed) {
    struct Case {
        const char* contentType;
        std::string body;
        bool refused;
    };
    const auto nested = [](const char* open, const char* close, size_t depth) {
        std::string text;
        for (size_t i = 0; i < depth; ++i) text += open;
        for (size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    // JSON is accepted at depth 1000 and refused at 1001, for arrays and objects alike, including
    // an unclosed run of 200000 brackets. Brackets inside a string do not count. The msgpack cases
    // keep the same 1000 and 1001 limit.
    const Case cases[] = {
        {"json", nested("[", "]", 1000), false},
        {"json", nested("[", "]", 1001), true},
        {"json", std::string(200000, '['), true},
        {"json", nested("{\"k\":", "}", 1001), true},
        {"json", "[\"" + std::string(5000, '[') + "\\\"\"]", false},  // brackets inside a string
        {"msgpack", std::string(1000, '\x91') + '\xc0', false},
        {"msgpack", std::string(1001, '\x91') + '\xc0', true},
        {"msgpack", std::string(300000, '\x91'), true},
        {"msgpack", std::string("\xdc\x00\x03\x01\x02\x03", 6), false},
        {"msgpack", std::string("\xdc\x00\x02", 3) + std::string(100000, '\xdc'), true},
    };
    for (const Case& c : cases) {
        Tolvex m;
        m.setContentType(c.contentType);
        m.setBinaryAttachment(c.body);
        const bool json = std::string(c.contentType) == "json";
        try {
            json ? m.getJsonBody() : m.getMsgpackBody();
            EXPECT_FALSE(c.refused) << c.contentType << " of " << c.body.size() << " bytes";
        } catch (const nlohmann::json::parse_error& e) {
            // A refused case must throw with "nesting deeper" in its message. An accepted case may
            // still throw another parse error, but never the depth refusal.
            EXPECT_EQ(c.refused, std::string(e.what()).find("nesting deeper") != std::string::npos)
                << e.what();
        }
    }
}

// The writers refuse what the readers would refuse, before the JSON library recurses and before
// anything is stored; what they take reads back.
TEST(TolvexJson, WritersRefuseDeepValues) {
    struct Case {
        size_t depth;
        bool refused;
    } const cases[] = {{999, false}, {1000, false}, {1001, true}, {200000, true}};
    for (const Case& c : cases) {
        for (const bool objects : {false, true}) {
            const json value = nestedJson(c.depth, objects);
            for (const bool msgpack : {false, true}) {
                Tolvex m;
                // "old" values make it visible that a refused write changed neither the content
                // type nor the body.
                m.setContentType("old");
                m.setBinaryAttachment(std::string("old"));
                const auto write = [&] {
                    return msgpack ? m.setMsgpackBody(value) : m.setJsonBody(value);
                };
                if (c.refused) {
                    EXPECT_THROW(write(), json::out_of_range) << c.depth;
                    EXPECT_EQ(m.getContentType(), "old");
                    EXPECT_EQ(m.getBinaryAttachmentString(), "old");
                } else {
                    ASSERT_EQ(write(), SOLCLIENT_OK) << c.depth;
                    EXPECT_EQ(msgpack ? m.getMsgpackBody() : m.getJsonBody(), value) << c.depth;
                }
            }
        }
    }
    const int64_t before = solClientTest_liveMessages();
    // The constructor allocates a message before encoding the body; when the encoding throws, that
    // message is freed, which the unchanged count shows.
    EXPECT_THROW(Tolvex("t", nestedJson(200000, false), "json", false, Direct), json::out_of_range);
    EXPECT_EQ(solClientTest_liveMessages(), before);
}

TEST(TolvexJson, InvalidUtf8RaisesBeforeTheBodyIsTouched) {
    Tolvex m;
    m.setBinaryAttachment(std::string("old"));
    // \xff is not valid UTF-8, so the JSON dump throws type_error before the attachment is
    // replaced.
    EXPECT_THROW(m.setJsonBody(json{{"k", "\xff"}}), json::type_error);
    EXPECT_EQ(m.getBinaryAttachmentString(), "old");
    EXPECT_EQ(m.getContentType(), "json");  // written before the encoding
}

struct BodyKindCase {
    const char* kind;
    const char* contentType;
};

void PrintTo(const BodyKindCase& c, std::ostream* os) { *os << '"' << c.kind << '"'; }

class TolvexFiveArguments : public ::testing::TestWithParam<BodyKindCase> {};

TEST_P(TolvexFiveArguments, BuildsACompleteMessage) {
    const json body = {{"a", 1}};
    // Arguments: destination, body, body kind, eliding flag and delivery mode.
    Tolvex m("out/topic", body, GetParam().kind, true, Persistent);
    EXPECT_EQ(m.getContentType(), GetParam().contentType);
    const std::string kind = GetParam().kind;
    if (kind == "json") {
        EXPECT_EQ(m.getJsonBody(), body);
    } else if (kind == "msgpack") {
        EXPECT_EQ(m.getMsgpackBody(), body);
    } else {
        EXPECT_EQ(m.getBinaryAttachment().data, nullptr);
    }
    EXPECT_EQ(m.getDestination().dest, "out/topic");
    EXPECT_EQ(m.getDestination().dest_type, SOLCLIENT_TOPIC_DESTINATION);
    EXPECT_EQ(m.getDeliveryMode(), Persistent);
    EXPECT_TRUE(m.isElidingEligible());
}

INSTANTIATE_TEST_SUITE_P(Kinds, TolvexFiveArguments,
                         ::testing::Values(BodyKindCase{"json", "json"},
                                           BodyKindCase{"msgpack", "msgpack"},
                                           BodyKindCase{"bytes/json", ""},
                                           BodyKindCase{"JSON", ""}));

TEST(TolvexFiveArguments, AThrowingEncoderFreesTheMessage) {
    const int64_t before = solClientTest_liveMessages();
    // The encoder throwing inside the constructor must not leak the message it allocated.
    EXPECT_THROW(Tolvex("t", json{{"k", "\xff"}}, "json", false, Direct), json::type_error);
    EXPECT_EQ(solClientTest_liveMessages(), before);
}

// --- Destination ---------------------------------------------------------------------------------

TEST(DestinationValue, CopiesAndBorrows) {
    std::string name = "copied";
    solClient_destination record{SOLCLIENT_QUEUE_DESTINATION, name.c_str()};
    const Destination d(record);
    // The Destination copied the text, so changing the source string afterwards does not reach it.
    name[0] = 'X';
    EXPECT_EQ(d.dest, "copied");
    EXPECT_EQ(d.dest_type, SOLCLIENT_QUEUE_DESTINATION);

    const Destination empty(solClient_destination{SOLCLIENT_TOPIC_DESTINATION, ""});
    // The library record made from an empty name still points at an empty string, never null.
    EXPECT_NE(empty.to_solClient_destination_t().dest, nullptr);
    EXPECT_STREQ(empty.to_solClient_destination_t().dest, "");
    // A null name in a record becomes an empty string.
    EXPECT_EQ(Destination(solClient_destination{SOLCLIENT_TOPIC_DESTINATION, nullptr}).dest, "");
    EXPECT_EQ(static_cast<uint32_t>(Persistent), 16u);
    EXPECT_EQ(static_cast<uint32_t>(NonPersistent), 32u);
}

TEST(DestinationValue, SurvivesItsMessage) {
    Destination d("", SOLCLIENT_TOPIC_DESTINATION);
    {
        Tolvex m;
        m.setDestination(Destination("gone/soon", SOLCLIENT_QUEUE_DESTINATION));
        // getDestination returns a value that owns its text, so it stays readable after the
        // message is destroyed.
        d = m.getDestination();
    }
    EXPECT_EQ(d.dest, "gone/soon");
}
