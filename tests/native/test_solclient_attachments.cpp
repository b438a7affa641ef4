// The in-process library's binary attachment: raw bytes, a container attached and read back as a
// map, and bytes that are no valid map.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "solclient_fixtures.h"

namespace solclient_test {
namespace {

TEST(Attachment, RawBytesAreCopiedAndLent) {
    Msg msg;
    // Both out-arguments start at values the library would never report, so the NOT_FOUND call is
    // seen to clear them rather than leave them as they were.
    void* p = reinterpret_cast<void*>(1);
    uint32_t n = 99;
    EXPECT_EQ(solClient_msg_getBinaryAttachmentPtr(msg.h, &p, &n), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);

    // Two bodies: six bytes with embedded NULs, built with an explicit length so std::string keeps
    // everything after the first NUL, and an empty one.
    for (const std::string& bytes : {std::string("a\0b\0\0c", 6), std::string()}) {
        SCOPED_TRACE(bytes.size());
        std::string source = bytes;
        ASSERT_EQ(solClient_msg_setBinaryAttachment(msg.h, source.data(),
                                                    static_cast<uint32_t>(source.size())),
                  SOLCLIENT_OK);
        // Overwriting the source after the set proves the library kept its own copy: the bytes
        // read back must still equal the original.
        source.assign(source.size(), 'Z');
        ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(msg.h, &p, &n), SOLCLIENT_OK);
        // Even for the empty body the library lends a non-null pointer.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(static_cast<const char*>(p), n), bytes);
    }
    // A null pointer with length zero is accepted and leaves an attachment of size zero, which
    // reads back as OK. A message that never had one gave NOT_FOUND above.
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
    // Taken after sub and map exist, so later comparisons count only the views made from the
    // message.
    const int64_t live = solClientTest_liveContainers();

    // The message lives on the heap so it can be freed while the views made from it are still in
    // use.
    auto msg = std::make_unique<Msg>();
    ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(msg->h, map.h), SOLCLIENT_OK);
    void* p = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(msg->h, &p, &n), SOLCLIENT_OK);
    // The attachment is the container's whole encoding, header included, byte for byte as
    // Box::bytes gives it.
    EXPECT_EQ(std::string(static_cast<const char*>(p), n), map.bytes()) << "the whole encoding";

    Handle view = nullptr, second = nullptr;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(msg->h, &view), SOLCLIENT_OK) << lastError();
    ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(msg->h, &second), SOLCLIENT_OK);
    EXPECT_NE(view, second) << "each call gives a new handle";
    // Each view is a container the caller must close, so the two views raise the live count by
    // exactly two.
    EXPECT_EQ(solClientTest_liveContainers(), live + 2);

    // Replacing the attachment and freeing the message leave the views intact.
    ASSERT_EQ(solClient_msg_setBinaryAttachment(msg->h, "junk", 4), SOLCLIENT_OK);
    // Freeing the message here, after its attachment was replaced by junk, is what the loop below
    // relies on to show the views own their bytes.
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
        // The lookup by name and the walk hand out the same pointer, so both read from the view's
        // bytes rather than from separate copies.
        EXPECT_EQ(text, reads[0].f.value.string);
        // Adding to a view must fail.
        EXPECT_FAILS(solClient_container_addInt8(h, 1, "x"));  // views are read-only
    }
    ASSERT_EQ(solClient_container_closeMapStream(&view), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_closeMapStream(&second), SOLCLIENT_OK);
    // Closing a view also nulls the caller's handle.
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(solClientTest_liveContainers(), live);
}

// One malformed attachment: the label names the fault for SCOPED_TRACE, and the bytes are attached
// raw.
struct BadAttachment {
    const char* label;
    std::string bytes;
};

TEST(Attachment, BytesThatAreNoValidMapAreRefused) {
    // A well-formed INT8 field named "a", used as the valid part of cases whose fault lies
    // elsewhere, such as trailing bytes or a wrong length.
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
    // A handle value no reading returns, so every refusal can prove it left the out-argument
    // untouched.
    const Handle sentinel = reinterpret_cast<Handle>(0x1234);
    Handle map = sentinel;
    // A message without an attachment gives NOT_FOUND, which is distinct from the failure that
    // malformed bytes give below.
    EXPECT_EQ(solClient_msg_getBinaryAttachmentMap(msg.h, &map), SOLCLIENT_NOT_FOUND);
    EXPECT_EQ(map, sentinel);
    // Built before live is taken, so these two boxes are not counted as leaks at the end.
    Box sub(false), full(true);
    const int64_t live = solClientTest_liveContainers();
    // Raw bytes are always accepted as an attachment; only reading them as a map must fail. The
    // failure must leave map at the sentinel and name the failing function in the last error.
    auto refused = [&](const std::string& bytes) {
        ASSERT_EQ(solClient_msg_setBinaryAttachment(msg.h, bytes.data(),
                                                    static_cast<uint32_t>(bytes.size())),
                  SOLCLIENT_OK);
        EXPECT_FAILS(solClient_msg_getBinaryAttachmentMap(msg.h, &map));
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
    // Every proper prefix, from no bytes at all to one byte short. The full length is left out
    // because it is valid.
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        refused(good.substr(0, n));
    }
    // No refused reading may leave a container behind.
    EXPECT_EQ(solClientTest_liveContainers(), live);
}

TEST(Attachment, ANulInANameOrStringIsFoundAtAnyLengthAndPlace) {
    // Each text in a map as a name and as a string value, either the last field (few bytes after
    // it) or followed by another; a NUL at each place in it, or none.
    const std::string after = named(SOLCLIENT_INT64, "next", std::string(8, '\x01'));
    Msg msg;
    // For each length, nulAt runs from 0 to length, and nulAt == length means no NUL is placed.
    // Length 0 therefore tries only the empty text. With both placements and both positions, each
    // length gives 4*(length+1) runs.
    for (size_t length = 0; length <= 80; ++length) {
        for (size_t nulAt = 0; nulAt <= length; ++nulAt) {  // length: no NUL
            std::string text(length, 'x');
            if (nulAt < length) text[nulAt] = '\0';
            for (const bool asName : {true, false}) {
                for (const bool last : {true, false}) {
                    SCOPED_TRACE(std::to_string(length) + " bytes, NUL at " +
                                 std::to_string(nulAt) + (asName ? ", name" : ", string") +
                                 (last ? ", last" : ", followed"));
                    // As a name, the text names an INT8 field holding 7. As a value, it is the
                    // content of a STRING field named "s": its length prefix, the text, then a
                    // terminating NUL.
                    const std::string field =
                        asName ? named(SOLCLIENT_INT8, text, "\x07")
                               : named(SOLCLIENT_STRING, "s",
                                       u32(static_cast<uint32_t>(length)) + text + '\0');
                    const std::string bytes = mapOf(last ? field : field + after);
                    ASSERT_EQ(solClient_msg_setBinaryAttachment(
                                  msg.h, bytes.data(), static_cast<uint32_t>(bytes.size())),
                              SOLCLIENT_OK);
                    Handle view = nullptr;
                    const bool valid = nulAt == length;
                    // Clearing first ensures the error text checked below comes from this call.
                    clearLastError();
                    const Rc rc = solClient_msg_getBinaryAttachmentMap(msg.h, &view);
                    if (valid) {
                        ASSERT_EQ(rc, SOLCLIENT_OK) << lastError();
                    } else {
                        EXPECT_TRUE(isFailure(rc));
                        // The error text must name the fault, not just report a failure code.
                        EXPECT_NE(lastError().find("holds a NUL"), std::string::npos)
                            << lastError();
                        // No view was given, so there is nothing to read or close.
                        continue;
                    }
                    auto reads = readAll(view);
                    // The map holds the field alone, or the field and its follower.
                    ASSERT_EQ(reads.size(), last ? 1u : 2u);
                    EXPECT_EQ(
                        asName ? std::string(reads[0].name) : std::string(reads[0].f.value.string),
                        text);
                    ASSERT_EQ(solClient_container_closeMapStream(&view), SOLCLIENT_OK);
                }
            }
        }
    }
}

/// More than the bytes fillShape writes, with room to spare for what a library keeps beside them.
size_t shapeBytes(size_t depth, size_t width) {
    // An upper bound computed recursively. Each level gets 64 bytes, 32 per scalar field, and room
    // for two nested containers of the next depth plus 8 bytes each. For example, depth 0 and
    // width 3 give 64+96 = 160; depth 1 and width 3 give 64+96+2*(160+8) = 496.
    return 64 + 32 * width + (depth == 0 ? 0 : 2 * (shapeBytes(depth - 1, width) + 8));
}

/// Fills a container with a shape: `width` scalar fields and, `depth` times over, a nested map
/// and a nested stream of the same shape, one less deep.
void fillShape(Handle c, bool isMap, size_t depth, size_t width) {
    for (size_t i = 0; i < width; ++i) {
        const std::string name = "f" + std::to_string(i);
        const char* n = isMap ? name.c_str() : nullptr;
        // Fields cycle through fieldCases() by index modulo its size, so a wide shape repeats the
        // kinds in order. Stream fields get a null name.
        ASSERT_EQ(fieldCases()[i % fieldCases().size()].add(c, n), SOLCLIENT_OK);
    }
    // Depth 0 ends the recursion with scalars only.
    if (depth == 0) return;
    // One nested map and then one nested stream, each filled one level shallower. The containers
    // at depth d therefore hold 2+4+...+2^d nested containers, which is 1022 for depth 9.
    for (const bool nestedMap : {true, false}) {
        Box sub(nestedMap, shapeBytes(depth - 1, width));
        fillShape(sub.h, nestedMap, depth - 1, width);
        // Inside a map, both nested containers are named "sub", so the names repeat.
        ASSERT_EQ(solClient_container_addContainer(c, sub.h, isMap ? "sub" : nullptr),
                  SOLCLIENT_OK);
    }
}

TEST(Attachment, AViewReadsWhatTheContainerAttachedHeld) {
    struct Shape {
        const char* label;
        size_t depth, width;
    };
    // From no nested container to thousands of them (beyond what a reading keeps off the heap).
    const Shape shapes[] = {{"flat", 0, 20}, {"one level", 1, 3},      {"wide", 1, 200},
                            {"deep", 9, 1},  {"deep and wide", 6, 17}, {"empty", 3, 0}};
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.label);
        Box map(true, shapeBytes(shape.depth, shape.width));
        fillShape(map.h, true, shape.depth, shape.width);
        Msg msg;
        ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(msg.h, map.h), SOLCLIENT_OK);
        Handle view = nullptr;
        ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(msg.h, &view), SOLCLIENT_OK) << lastError();
        // The source container's own description is the reference; the view must match it field
        // for field at every depth.
        const std::string expected = describe(map.h);
        EXPECT_EQ(describe(view), expected);
        // Describing twice checks that a walk leaves the view able to read everything again from
        // the start.
        EXPECT_EQ(describe(view), expected) << "a second walk reads the same";
        // Lookups by name read the validated bytes too.
        const char* text = nullptr;
        // Names run from f0 to f{width-1}, so "f12" exists only when width exceeds 12. Its value
        // comes from fieldCases()[12 % size].
        EXPECT_EQ(solClient_container_getStringPtr(view, &text, "f12"),
                  shape.width > 12 ? SOLCLIENT_OK : SOLCLIENT_NOT_FOUND);
        if (shape.width > 12) {
            EXPECT_STREQ(text, "h\xC3\xA9llo");
        }
        ASSERT_EQ(solClient_container_closeMapStream(&view), SOLCLIENT_OK);
    }
}

/// A valid map of exactly `size` bytes (at least 14): one byte array of `fill` bytes named "b".
std::string mapOfSize(size_t size, char fill) {
    // The first 14 bytes come before the array's contents (held.substr(14) below relies on this).
    // A size of 1000 therefore gives 986 fill bytes, and a size under 14 would wrap n.
    const size_t n = size - 14;
    return mapOf(
        named(SOLCLIENT_BYTEARRAY, "b", u32(static_cast<uint32_t>(n)) + std::string(n, fill)));
}

/// Allocations the library made while `run` ran.
int64_t allocationsOf(const std::function<void()>& run) {
    // Armed so far ahead that the countdown never fires. Disarming returns what was left, so the
    // difference is the count of allocations made. For example, one allocation leaves kFar-1 and
    // yields 1.
    constexpr int64_t kFar = int64_t{1} << 40;
    solClientTest_failAllocation(kFar);
    run();
    return kFar - solClientTest_failAllocation(0);
}

TEST(DefaultLibraryAttachment, ABodyAboutTheSizeOfTheLastIsWrittenOverTheBlockNothingElseHolds) {
    enum class Block { Same, New, Empty };
    struct Step {
        size_t size;      // 0: an empty body
        bool holdView;    // a map view of the attachment so far is kept while this body is set
        bool fromItself;  // the body is read from the attachment's own bytes, one byte in
        Block expected;
    };
    struct Case {
        const char* label;
        size_t first;  // the block's size
        std::vector<Step> steps;
    };
    const size_t kMiB = size_t{1} << 20;
    // These cases bound the reuse rule. A body from half the block's size up to the full size is
    // written in place: 500 of 1000 is reused, 499 and 1001 are not. A view over the bytes, or a
    // source inside the block, forces a new block. Once that view is closed, the block is reused
    // again.
    const std::vector<Case> cases = {
        {"the same size again", kMiB, {{kMiB, false, false, Block::Same}}},
        {"down to half the block", 1000, {{500, false, false, Block::Same}}},
        {"below half the block", 1000, {{499, false, false, Block::New}}},
        {"past the block", 1000, {{1001, false, false, Block::New}}},
        {"shrunk, then grown back within the block",
         1000,
         {{600, false, false, Block::Same}, {1000, false, false, Block::Same}}},
        {"shrunk, then grown past the block",
         1000,
         {{600, false, false, Block::Same}, {1001, false, false, Block::New}}},
        {"a view holds the bytes", 1000, {{1000, true, false, Block::New}}},
        {"a view held them and was closed",
         1000,
         {{1000, true, false, Block::New}, {1000, false, false, Block::Same}}},
        {"the body read from the block itself", 1000, {{999, false, true, Block::New}}},
        {"empty, then a body",
         1000,
         {{0, false, false, Block::Empty}, {1000, false, false, Block::New}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Msg msg;
        // The first body fixes the size of the block that later steps measure against.
        std::string current = mapOfSize(c.first, 'a');
        ASSERT_EQ(solClient_msg_setBinaryAttachment(msg.h, current.data(),
                                                    static_cast<uint32_t>(current.size())),
                  SOLCLIENT_OK);
        // The fill letter advances each step, so every body differs from the one before it. A
        // read-back equal to current then proves the new bytes were written.
        char fill = 'a';
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const Step& step = c.steps[i];
            void* before = nullptr;
            uint32_t n = 0;
            // The block's address before the set, compared with the address after it to tell reuse
            // from a new block.
            ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(msg.h, &before, &n), SOLCLIENT_OK);
            Handle view = nullptr;
            if (step.holdView) {
                ASSERT_EQ(solClient_msg_getBinaryAttachmentMap(msg.h, &view), SOLCLIENT_OK);
            }
            // The body the view, if any, was made from. The view must still read it after the set.
            const std::string held = current;
            const void* source = nullptr;
            if (step.fromItself) {
                // The new body is the attachment's own bytes from offset 1, so the source overlaps
                // the block being replaced, and the expected result is a new block. current is set
                // to the same bytes, so the read-back can be checked.
                current = current.substr(1, step.size);
                source = static_cast<const char*>(before) + 1;
            } else {
                // A size of 0 sets an empty body. Otherwise the next fill letter gives a valid map
                // of exactly the step's size.
                current = step.size == 0 ? std::string() : mapOfSize(step.size, ++fill);
                source = current.data();
            }
            const int64_t allocations = allocationsOf([&] {
                EXPECT_EQ(solClient_msg_setBinaryAttachment(msg.h, source,
                                                            static_cast<uint32_t>(current.size())),
                          SOLCLIENT_OK);
            });
            void* after = nullptr;
            ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(msg.h, &after, &n), SOLCLIENT_OK);
            EXPECT_EQ(std::string(static_cast<const char*>(after), n), current);
            // For Empty, only the length is checked; the pointer returned for an empty body is not
            // compared.
            switch (step.expected) {
                case Block::Same:
                    EXPECT_EQ(after, before);
                    EXPECT_EQ(allocations, 0);
                    break;
                case Block::New:
                    EXPECT_NE(after, before);
                    EXPECT_EQ(allocations, 1);
                    break;
                case Block::Empty:
                    EXPECT_EQ(n, 0u);
                    EXPECT_EQ(allocations, 0);
                    break;
            }
            if (view != nullptr) {
                // The view kept the bytes it was made from, unchanged.
                auto reads = readAll(view);
                ASSERT_EQ(reads.size(), 1u);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(reads[0].f.value.bytearray),
                                      reads[0].f.length),
                          held.substr(14));
                ASSERT_EQ(solClient_container_closeMapStream(&view), SOLCLIENT_OK);
            }
        }
    }
}

TEST(DefaultLibraryAttachment, AContainerAttachedIsWrittenOverTheBlockLikeBytes) {
    Msg msg;
    // "first" and "other" have the same length, so both maps encode to the same size and the
    // second can be written over the first's block.
    Box a(true), b(true);
    ASSERT_EQ(solClient_container_addString(a.h, "first", "s"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_container_addString(b.h, "other", "s"), SOLCLIENT_OK);
    ASSERT_EQ(solClient_msg_setBinaryAttachmentContainer(msg.h, a.h), SOLCLIENT_OK);
    void* before = nullptr;
    void* after = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(msg.h, &before, &n), SOLCLIENT_OK);
    EXPECT_EQ(allocationsOf([&] {
                  EXPECT_EQ(solClient_msg_setBinaryAttachmentContainer(msg.h, b.h), SOLCLIENT_OK);
              }),
              0);
    ASSERT_EQ(solClient_msg_getBinaryAttachmentPtr(msg.h, &after, &n), SOLCLIENT_OK);
    EXPECT_EQ(after, before);
    EXPECT_EQ(std::string(static_cast<const char*>(after), n), b.bytes());
}

/// depth maps, each the only field (named "a") of the one around it; the innermost holds body.
std::string deepMaps(size_t depth, const std::string& innermostBody) {
    // Each level is a 10-byte header whose length covers itself and everything inside it, so level
    // k declares (depth-k)*10 + inner.size(). For example, depth 2 and a 7-byte inner map give
    // lengths 27, then 17, then the inner map's own 7.
    const std::string inner = mapOf(innermostBody);
    std::string out;
    // Reserving up front avoids regrowing a buffer of about a megabyte as each level is appended.
    out.reserve(depth * 10 + inner.size());
    for (size_t k = 0; k < depth; ++k)
        out += "\xD1" + u32(static_cast<uint32_t>((depth - k) * 10 + inner.size())) + "\x0E" +
               u16(1) + "a" + '\0';
    return out + inner;
}

TEST(Attachment, DeepNestingValidatesAndReadsWithoutRecursion) {
    // 100000 levels, so any work done per level on the call stack would add up across the whole
    // depth.
    constexpr size_t kDepth = 100000;
    Msg msg;
    struct Case {
        const char* label;
        std::string innermost;
        bool valid;
    };
    const Case cases[] = {{"valid", named(SOLCLIENT_BOOL, "z", "\x01"), true},
                          {"bad innermost field", "\x63", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string bytes = deepMaps(kDepth, c.innermost);
        ASSERT_EQ(solClient_msg_setBinaryAttachment(msg.h, bytes.data(),
                                                    static_cast<uint32_t>(bytes.size())),
                  SOLCLIENT_OK);
        Handle root = nullptr;
        clearLastError();
        const Rc rc = solClient_msg_getBinaryAttachmentMap(msg.h, &root);
        // For invalid bytes only the failure itself is checked; no handle is given.
        if (!c.valid) {
            EXPECT_TRUE(isFailure(rc));
            continue;
        }
        ASSERT_EQ(rc, SOLCLIENT_OK) << lastError();
        // Walk to the bottom, then close the root, which frees every view under it.
        Handle h = root;
        solClient_field f;
        const char* name = nullptr;
        size_t depth = 0;
        // Descends by reading each level's only field, and stops at the first field that is not a
        // map or when reading fails. At the bottom, f holds the BOOL field.
        while (solClient_container_getNextField(h, &f, sizeof f, &name) == SOLCLIENT_OK &&
               f.type == SOLCLIENT_MAP) {
            h = f.value.map;
            ++depth;
        }
        // The root holds kDepth nested maps beneath it, so exactly that many descents are made.
        EXPECT_EQ(depth, kDepth);
        EXPECT_EQ(f.type, SOLCLIENT_BOOL);
        EXPECT_STREQ(name, "z");
        // Only the root is closed; the views reached on the way down are released with it.
        EXPECT_EQ(solClient_container_closeMapStream(&root), SOLCLIENT_OK);
    }
}

}  // namespace
}  // namespace solclient_test
