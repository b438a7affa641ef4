// The in-process library's binary attachment: raw bytes, a container attached and read back as a
// map, and bytes that are no valid map.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "solclient_fixtures.h"

namespace solclient_test {
namespace {

TEST(Attachment, RawBytesAreCopiedAndLent) {
    Msg msg;
    void* p = reinterpret_cast<void*>(1);
    uint32_t n = 99;
    EXPECT_EQ(solClient_msg_getBinaryAttachmentPtr(msg.h, &p, &n), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);

    for (const std::string& bytes : {std::string("a\0b\0\0c", 6), std::string()}) {
        SCOPED_TRACE(bytes.size());
        std::string source = bytes;
        ASSERT_EQ(solClient_msg_setBinaryAttachment(msg.h, source.data(),
                                                    static_cast<uint32_t>(source.size())),
                  SOLCLIENT_OK);
        source.assign(source.size(), 'Z');
        ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(msg.h, &p, &n), SOLCLIENT_OK);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(static_cast<const char*>(p), n), bytes);
    }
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
    const int64_t live = solClientTest_liveContainers();

    auto msg = std::make_unique<Msg>();
    ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(msg->h, map.h), SOLCLIENT_OK);
    void* p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(msg->h, &p, &n), SOLCLIENT_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(p), n), map.bytes()) << "the whole encoding";

    Handle view = nullptr, second = nullptr;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(msg->h, &view), SOLCLIENT_OK) << lastError();
    ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(msg->h, &second), SOLCLIENT_OK);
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
        EXPECT_EQ(text, reads[0].f.value.string);
        EXPECT_EQ(solClient_container_addInt8(h, 1, "x"), SOLCLIENT_FAIL) << "views are read-only";
    }
    ASSERT_EQ(solClient_container_closeMapStream(&view), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_closeMapStream(&second), SOLCLIENT_OK);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(solClientTest_liveContainers(), live);
}

struct BadAttachment {
    const char* label;
    std::string bytes;
};

TEST(Attachment, BytesThatAreNoValidMapAreRefused) {
    const std::string okField = named(SOLCLIENT_INT8, "a", "\x01");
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
    const Handle sentinel = reinterpret_cast<Handle>(0x1234);
    Handle map = sentinel;
    EXPECT_EQ(solClient_msg_getBinaryAttachmentMap(msg.h, &map), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(map, sentinel);
    Box sub(false), full(true);
    const int64_t live = solClientTest_liveContainers();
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
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        refused(good.substr(0, n));
    }
    EXPECT_EQ(solClientTest_liveContainers(), live);
}

/// depth maps, each the only field (named "a") of the one around it; the innermost holds body.
std::string deepMaps(size_t depth, const std::string& innermostBody) {
    const std::string inner = mapOf(innermostBody);
    std::string out;
    out.reserve(depth * 10 + inner.size());
    for (size_t k = 0; k < depth; ++k)
        out += "\xD1" + u32(static_cast<uint32_t>((depth - k) * 10 + inner.size())) + "\x0E" +
               u16(1) + "a" + '\0';
    return out + inner;
}

TEST(Attachment, DeepNestingValidatesAndReadsWithoutRecursion) {
    constexpr size_t kDepth = 100000;
    Msg msg;
    struct Case {
        const char* label;
        std::string innermost;
        Rc rc;
    };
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

}  // namespace
}  // namespace solclient_test
