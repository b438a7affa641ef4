/*
 * Guards the JSON library against deep nesting without recursing itself. checkJson scans text and
 * counts the brackets open outside strings. checkMsgpack walks the MessagePack tags with a stack
 * that holds, for each open container, how many values it still expects. checkValue walks a built
 * value with an explicit stack of pointers and depths. The two body scans raise the library's
 * parse_error 113 through throwTooDeep and the value walk raises out_of_range 410; each refuses
 * the 1001st container nested in others and leaves malformed input for the library to report.
 */
#include "core/nesting.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace nesting {

namespace {

// Builds the same exception type that parse and from_msgpack throw, so code catching their parse
// errors also catches this one. The offset is the byte position, and nullptr means no context
// value.
[[noreturn]] void throwTooDeep(size_t offset) {
    throw nlohmann::json::parse_error::create(
        113, offset, "nesting deeper than " + std::to_string(kMaxNesting) + " levels", nullptr);
}

// Reads n bytes most significant first, as MessagePack stores lengths, so the bytes 01 00 give
// 256. Callers pass n as 1, 2 or 4, so no bits are shifted out.
uint64_t bigEndian(const unsigned char* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

void checkJson(const unsigned char* begin, const unsigned char* end) {
    size_t depth = 0;
    bool inString = false;
    // Traced on the text [1,[2]], depth reaches 2. On ["[["] it stays at 1, because brackets
    // inside strings are skipped.
    for (const unsigned char* c = begin; c < end; ++c) {
        if (inString) {
            // A backslash consumes the byte after it, so an escaped quote does not end the string.
            if (*c == '\\') {
                if (++c == end) break;  // a backslash ending the input escapes nothing
            } else if (*c == '"') {
                inString = false;
            }
        } else if (*c == '"') {
            inString = true;
        } else if (*c == '[' || *c == '{') {
            // The offset reported is that of the bracket that went too deep: for a run of 1001 '['
            // it is 1000.
            if (++depth > kMaxNesting) throwTooDeep(static_cast<size_t>(c - begin));
        } else if ((*c == ']' || *c == '}') && depth > 0) {
            --depth;
        }
    }
}

void checkValue(const nlohmann::json& value) {
    // Scalars hold nothing nested and pass at once.
    if (!value.is_structured()) return;
    // The root sits at depth 0 and each structured child one deeper.
    std::vector<std::pair<const nlohmann::json*, size_t>> todo{{&value, 0}};
    while (!todo.empty()) {
        const auto [v, depth] = todo.back();
        todo.pop_back();
        // A container popped at depth 1000 has 1000 containers above it. It is refused even when
        // empty, because empty children are pushed as well.
        if (depth == kMaxNesting) {
            throw nlohmann::json::out_of_range::create(
                410, "nesting deeper than " + std::to_string(kMaxNesting) + " levels", nullptr);
        }
        // Iterating an object yields its values, not its keys, and only arrays and objects are
        // pushed.
        for (const nlohmann::json& child : *v) {
            if (child.is_structured()) todo.emplace_back(&child, depth + 1);
        }
    }
}

// Keeps the count of items still open at each level.
void checkMsgpack(const unsigned char* begin, const unsigned char* end) {
    // One entry per container still open, holding the values it has yet to receive; its size is
    // the current depth.
    std::vector<uint64_t> open;
    const unsigned char* c = begin;
    while (c < end) {
        const unsigned char tag = *c++;
        uint64_t skip = 0;   // payload bytes
        uint64_t items = 0;  // values a container holds
        size_t lengthBytes = 0;
        bool container = false;
        if (tag >= 0x80 && tag <= 0x8f) {
            // A fixmap's low nibble counts pairs and each pair is two values, so 0x82 expects 4.
            items = uint64_t{2} * (tag & 0x0fu), container = true;
        } else if (tag >= 0x90 && tag <= 0x9f) {
            items = tag & 0x0fu, container = true;
        } else if (tag >= 0xa0 && tag <= 0xbf) {
            // A fixstr keeps its length in the low five bits, so 0xa3 skips 3 bytes.
            skip = tag & 0x1fu;
        } else {
            switch (tag) {
                case 0xc4:
                case 0xd9: lengthBytes = 1; break;  // bin8, str8
                case 0xc5:
                case 0xda: lengthBytes = 2; break;  // bin16, str16
                case 0xc6:
                case 0xdb: lengthBytes = 4; break;            // bin32, str32
                // ext formats carry one type byte besides the n data bytes, hence skip starts at
                // 1.
                case 0xc7: lengthBytes = 1, skip = 1; break;  // ext8
                case 0xc8: lengthBytes = 2, skip = 1; break;  // ext16
                case 0xc9: lengthBytes = 4, skip = 1; break;  // ext32
                case 0xcc:
                case 0xd0: skip = 1; break;
                case 0xcd:
                case 0xd1: skip = 2; break;
                case 0xca:
                case 0xce:
                case 0xd2: skip = 4; break;
                case 0xcb:
                case 0xcf:
                case 0xd3: skip = 8; break;
                // fixext carries a type byte plus 1, 2, 4, 8 or 16 data bytes, which gives 2, 3,
                // 5, 9 and 17.
                case 0xd4: skip = 2; break;  // fixext1..16
                case 0xd5: skip = 3; break;
                case 0xd6: skip = 5; break;
                case 0xd7: skip = 9; break;
                case 0xd8: skip = 17; break;
                case 0xdc: lengthBytes = 2, container = true; break;  // array16, array32
                case 0xdd: lengthBytes = 4, container = true; break;
                case 0xde: lengthBytes = 2, container = true; break;  // map16, map32
                case 0xdf: lengthBytes = 4, container = true; break;
                // 0xc1 is never used in MessagePack, so the walk stops and the reader reports the
                // error.
                case 0xc1: return;
                default: break;  // fixints, nil, booleans
            }
        }
        // The bytes after the tag give a length. For str, bin and ext it is added to the payload
        // to skip; for arrays and maps it becomes the item count.
        if (lengthBytes != 0) {
            // A truncated length ends the walk rather than reading past end.
            if (static_cast<size_t>(end - c) < lengthBytes) return;
            const uint64_t n = bigEndian(c, lengthBytes);
            c += lengthBytes;
            if (container) {
                // Maps hold a key and a value per entry, so map16 with n = 3 expects 6 values.
                items = (tag == 0xde || tag == 0xdf) ? 2 * n : n;
            } else {
                skip += n;
            }
        }
        // A payload running past end stops the walk here, before c would move past end.
        if (static_cast<uint64_t>(end - c) < skip) return;
        c += skip;
        if (container) {
            // Empty or not, it sits one level below those open, as it does in JSON text.
            if (open.size() == kMaxNesting) throwTooDeep(static_cast<size_t>(c - begin));
            // An empty container is itself a complete value, so it falls through to close items of
            // the levels above.
            if (items != 0) {
                open.push_back(items);
                continue;
            }
        }
        // This value completes one item of each enclosing level it closes.
        while (!open.empty() && --open.back() == 0) open.pop_back();
    }
}

}  // namespace nesting
