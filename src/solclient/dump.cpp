// The readable text of a message.
//
// One labelled line per header field that is set (delivery mode and class of service always),
// then the user properties, one indented line per field, then the attachment's length and a hex
// view of its first bytes; the wording and layout are the build's (Choices::dump). The text is
// formatted straight into the caller's buffer, without heap allocation. It returns SOLCLIENT_OK
// when the whole text fit and fails when it was truncated (the buffer then holds as much as fit,
// NUL-terminated).

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "solclient/internal.h"

using namespace solclient;

namespace {

constexpr const DumpStyle& kStyle = Choices::dump;

/// Appends to a fixed buffer, keeping it NUL-terminated and never writing past its end.
class Writer {
public:
    Writer(char* buf, size_t size) : buf_(buf), size_(size) {
        if (size_ != 0)
            buf_[0] = '\0';
        else
            truncated_ = true;
    }
    bool truncated() const { return truncated_; }

    void put(const char* fmt, ...) SOLCLIENT_PRINTF(2, 3) {
        if (truncated_) return;
        va_list ap;
        va_start(ap, fmt);
        const size_t room = size_ - pos_;
        const int n = std::vsnprintf(buf_ + pos_, room, fmt, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= room) {
            pos_ = size_ - 1;
            buf_[pos_] = '\0';
            truncated_ = true;
        } else {
            pos_ += static_cast<size_t>(n);
        }
    }

    void label(DumpLabel which) { put(kStyle.labelFormat, kStyle.labels[which]); }

    /// Text from the message, quoted, with every byte outside printable ASCII (and the quote and
    /// backslash) escaped as \xNN: the dump stays ASCII, so it always decodes and a truncation
    /// never splits a character.
    void quoted(const char* text) {
        put("%c", kStyle.quote);
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
            if (*p >= 0x20 && *p < 0x7F && *p != kStyle.quote && *p != '\\')
                put("%c", static_cast<char>(*p));
            else
                put("\\x%02x", static_cast<unsigned>(*p));
        }
        put("%c", kStyle.quote);
    }

private:
    char* buf_;
    size_t size_;
    size_t pos_ = 0;
    bool truncated_ = false;
};

const char* destTypeName(solClient_destinationType t) {
    switch (t) {
        case SOLCLIENT_NULL_DESTINATION: return "Null";
        case SOLCLIENT_TOPIC_DESTINATION: return "Topic";
        case SOLCLIENT_QUEUE_DESTINATION: return "Queue";
        case SOLCLIENT_TOPIC_TEMP_DESTINATION: return "Temporary Topic";
        case SOLCLIENT_QUEUE_TEMP_DESTINATION: return "Temporary Queue";
        default: return nullptr;
    }
}

const char* fieldTypeName(uint8_t t) {
    static const char* const names[] = {"BOOL",  "UINT8",  "INT8",  "UINT16", "INT16",  "UINT32",
                                        "INT32", "UINT64", "INT64", "WCHAR",  "STRING", "BYTEARRAY",
                                        "FLOAT", "DOUBLE", "MAP",   "STREAM", "NULL"};
    return t <= enc::kMaxTypeCode ? names[t] : "UNKNOWN";
}

void destination(Writer& w, DumpLabel which, const Destination& d) {
    if (!d.name.present()) return;
    w.label(which);
    if (const char* t = destTypeName(d.type))
        w.put("%s ", t);
    else
        w.put("type %d ", static_cast<int>(d.type));
    w.quoted(d.name.c_str());
    w.put("\n");
}

void text(Writer& w, DumpLabel which, const Text& t) {
    if (!t.present()) return;
    w.label(which);
    w.quoted(t.c_str());
    w.put("\n");
}

void flag(Writer& w, DumpLabel which, bool set) {
    if (!set) return;
    w.label(which);
    w.put("true\n");
}

/// x with the fewer digits (short) when they read back as the same value, else the more (full).
void putReal(Writer& w, double x, bool isFloat) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*g", isFloat ? 7 : 15, x);
    const double back = std::strtod(text, nullptr);
    const bool same = isFloat ? static_cast<float>(back) == static_cast<float>(x) : back == x;
    if (!same) std::snprintf(text, sizeof text, "%.*g", isFloat ? 9 : 17, x);
    w.put("%s", text);
}

void fieldValue(Writer& w, const enc::FieldRef& f) {
    const unsigned char* v = f.value;
    switch (f.type) {
        case SOLCLIENT_BOOL: w.put("%s", *v != 0 ? "true" : "false"); break;
        case SOLCLIENT_UINT8: w.put("%u", static_cast<unsigned>(*v)); break;
        case SOLCLIENT_INT8: w.put("%d", static_cast<int>(enc::loadNumber<int8_t>(v))); break;
        case SOLCLIENT_UINT16:
        case SOLCLIENT_WCHAR:
            w.put("%u", static_cast<unsigned>(enc::loadNumber<uint16_t>(v)));
            break;
        case SOLCLIENT_INT16: w.put("%d", static_cast<int>(enc::loadNumber<int16_t>(v))); break;
        case SOLCLIENT_UINT32: w.put("%" PRIu32, enc::loadNumber<uint32_t>(v)); break;
        case SOLCLIENT_INT32: w.put("%" PRId32, enc::loadNumber<int32_t>(v)); break;
        case SOLCLIENT_UINT64: w.put("%" PRIu64, enc::loadNumber<uint64_t>(v)); break;
        case SOLCLIENT_INT64: w.put("%" PRId64, enc::loadNumber<int64_t>(v)); break;
        case SOLCLIENT_FLOAT:
            putReal(w, static_cast<double>(enc::loadNumber<float>(v)), true);
            break;
        case SOLCLIENT_DOUBLE: putReal(w, enc::loadNumber<double>(v), false); break;
        case SOLCLIENT_STRING: w.quoted(reinterpret_cast<const char*>(v)); break;
        case SOLCLIENT_BYTEARRAY: w.put("<%u bytes>", f.valueLength); break;
        case SOLCLIENT_MAP: w.put("<map of %u bytes>", f.valueLength); break;
        case SOLCLIENT_STREAM: w.put("<stream of %u bytes>", f.valueLength); break;
        case SOLCLIENT_NULL: w.put("null"); break;
        default: break;
    }
}

void userProperties(Writer& w, const Container* c) {
    if (c == nullptr) return;
    // Retired fields are skipped; a string's text ends at its first NUL, so filler is not shown.
    size_t count = 0;
    enc::FieldRef f;
    for (size_t pos = enc::kHeaderSize; pos < c->used; pos = f.next) {
        if (enc::decodeField(c->base, pos, c->used, true, false, f, true) != nullptr) break;
        if (!f.retired) ++count;
    }
    w.label(kUserPropertiesLabel);
    w.put(kStyle.countFormat, count, count == 1 ? kStyle.countOne : kStyle.countMany);
    w.put("\n");
    for (size_t pos = enc::kHeaderSize; pos < c->used; pos = f.next) {
        if (const char* why = enc::decodeField(c->base, pos, c->used, true, false, f, true)) {
            w.put("  <corrupt field: %s>\n", why);
            return;
        }
        if (f.retired) continue;
        w.put("%s", kStyle.keyPrefix);
        w.quoted(f.name);
        w.put(kStyle.typeFormat, fieldTypeName(f.type));
        fieldValue(w, f);
        w.put("\n");
    }
}

void attachment(Writer& w, const Message& m) {
    if (!m.hasAttachment) return;
    w.label(kAttachmentLabel);
    w.put(kStyle.lengthFormat, m.attachmentLength);
    w.put("\n");
    const unsigned char* p = m.attachment.get();
    const uint32_t perLine = kStyle.hexPerLine;
    const uint32_t shown = std::min(m.attachmentLength, kStyle.hexBytes);
    for (uint32_t line = 0; line < shown; line += perLine) {
        w.put(kStyle.offsetFormat, line);
        for (uint32_t i = line; i < line + perLine && (i < shown || kStyle.hexText); ++i) {
            if (i < shown)
                w.put(kStyle.byteFormat, p[i]);
            else
                w.put("   ");  // keeps the text column in line
        }
        if (kStyle.hexText) {
            w.put("  ");
            for (uint32_t i = line; i < line + perLine && i < shown; ++i)
                w.put("%c", p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '.');
        }
        w.put("\n");
    }
    if (shown < m.attachmentLength) w.put(kStyle.moreFormat, m.attachmentLength - shown);
}

}  // namespace

extern "C" {

SOLCLIENT_API solClient_returnCode_t solClient_msg_dump(solClient_opaqueMsg_pt msg, char* buffer,
                                                        size_t bufferSize) {
    const char* op = "solClient_msg_dump";
    const Message* m = asMessage(msg);
    if (m == nullptr) return fail(op, "%s", badMessage(msg));
    if (buffer == nullptr) return fail(op, "null buffer");

    Writer w(buffer, bufferSize);
    destination(w, kDestinationLabel, m->destination);
    destination(w, kReplyToLabel, m->replyTo);
    text(w, kCorrelationIdLabel, m->correlationId);
    w.label(kDeliveryModeLabel);
    switch (m->deliveryMode) {
        case SOLCLIENT_DELIVERY_MODE_DIRECT: w.put("DIRECT\n"); break;
        case SOLCLIENT_DELIVERY_MODE_PERSISTENT: w.put("PERSISTENT\n"); break;
        case SOLCLIENT_DELIVERY_MODE_NONPERSISTENT: w.put("NONPERSISTENT\n"); break;
        default: w.put("0x%x\n", m->deliveryMode); break;
    }
    w.label(kClassOfServiceLabel);
    w.put("%" PRIu32 "\n", m->classOfService);
    flag(w, kReplyLabel, m->reply);
    flag(w, kElidingLabel, m->eliding);
    flag(w, kDeliverToOneLabel, m->deliverToOne);
    text(w, kContentTypeLabel, m->httpContentType);
    userProperties(w, m->userProps);
    attachment(w, *m);
    if (w.truncated()) return fail(op, "the text does not fit in %zu bytes; truncated", bufferSize);
    return SOLCLIENT_OK;
}

}  // extern "C"
