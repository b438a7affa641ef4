#include "solclient/encoding.h"

#include "solclient/internal.h"

namespace solclient::enc {

namespace {

/// An open container while validating: its next field and its end.
struct Frame {
    uint32_t pos;
    uint32_t end;
    uint32_t span;  ///< its index in the nested spans (not for the outermost)
    bool isMap;
};

}  // namespace

const char* validate(const unsigned char* p, size_t length, uint8_t kind, NestedSpans* nested) {
    if (p == nullptr || length < kHeaderSize) return "shorter than a container header";
    if (p[0] != kMapKind && p[0] != kStreamKind) return "not a container encoding (bad kind byte)";
    if (kind != 0 && p[0] != kind)
        return kind == kMapKind ? "a stream, not a map" : "a map, not a stream";
    if (loadU32(p + 1) != length) return "container length does not match the byte count";

    // One frame per open container; beyond the first few they live on the heap, which keeps any
    // nesting depth off the native stack. Each field is checked exactly as decodeField would in
    // strict mode, in one pass over its bytes. Every step compares a needed length with the bytes
    // left, never a sum with the end, so nothing overflows.
    SmallStack<Frame, 32> stack;
    Frame& outer = stack.push();
    outer.pos = static_cast<uint32_t>(kHeaderSize);
    outer.end = static_cast<uint32_t>(length);
    outer.span = 0;
    outer.isMap = p[0] == kMapKind;
    while (!stack.empty()) {
        Frame& top = stack.back();
        size_t pos = top.pos;
        const size_t end = top.end;
        const bool inMap = top.isMap;
        bool opened = false;
        while (pos != end) {
            const unsigned char* q = p + pos;
            size_t left = end - pos;
            const uint8_t type = q[0];
            if (type > kMaxTypeCode) return "unknown field type code";
            size_t at = 1;
            if (inMap) {
                if (left < 3) return "field name length runs past its container";
                const size_t n = loadU16(q + 1);
                if (left - 3 < n + 1) return "field name runs past its container";
                if (!endsAtNul(q + 3, n, left - 3))
                    return q[3 + n] != 0 ? "field name is not NUL-terminated"
                                         : "field name holds a NUL";
                at = 3 + n + 1;
            }
            left -= at;
            const unsigned char* v = q + at;
            const int fixed = fixedValueSize(type);
            if (fixed >= 0) {
                if (left < static_cast<size_t>(fixed)) return "field value runs past its container";
                pos += at + static_cast<size_t>(fixed);
                continue;
            }
            if (type == 10 || type == 11) {
                if (left < 4) return "value length runs past its container";
                const size_t len = loadU32(v);
                const size_t stored = type == 10 ? len + 1 : len;
                // A string of 2^32 - 1 bytes would need a length that does not fit the record.
                if (left - 4 < stored || stored > UINT32_MAX)
                    return "value runs past its container";
                if (type == 10 && !endsAtNul(v + 4, len, left - 4))
                    return v[4 + len] != 0 ? "string is not NUL-terminated" : "string holds a NUL";
                pos += at + 4 + stored;
                continue;
            }
            // MAP or STREAM: its header here, its fields in a frame of their own.
            if (left < kHeaderSize) return "nested container header runs past its container";
            if (v[0] != kindOfType(type)) return "nested container kind does not match its type";
            const uint32_t total = loadU32(v + 1);
            if (total < kHeaderSize) return "nested container length is shorter than its header";
            if (left < total) return "nested container runs past its container";
            const auto start = static_cast<uint32_t>(pos + at);
            top.pos = start + total;  // before the pushes, which may move the frames
            uint32_t span = 0;
            if (nested != nullptr) {
                span = static_cast<uint32_t>(nested->size());
                NestedSpan& s = nested->push();
                s.offset = start;
                s.length = total;
                s.subtreeEnd = 0;
                s.kind = v[0];
            }
            Frame& inner = stack.push();
            inner.pos = start + static_cast<uint32_t>(kHeaderSize);
            inner.end = start + total;
            inner.span = span;
            inner.isMap = type == 14;
            opened = true;
            break;
        }
        if (opened) continue;
        if (nested != nullptr && stack.size() > 1)
            (*nested)[top.span].subtreeEnd = static_cast<uint32_t>(nested->size());
        stack.pop();
    }
    return nullptr;
}

}  // namespace solclient::enc
