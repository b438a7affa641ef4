// Messages: allocation, header fields, user properties and the binary attachment.

#include <cstring>
#include <memory>
#include <new>

#include "solclient/fields.h"
#include "solclient/internal.h"

using namespace solclient;

// Resolves the message handle h into m, or fails the calling operation.
#define SOLCLIENT_MESSAGE_OR_FAIL(op, h) \
    Message* m = asMessage(h);           \
    if (m == nullptr) return fail(op, "%s", badMessage(h))

namespace {

/// Frees what a unique_ptr holds as the library frees it (scrubbed first).
struct Disposer {
    // Lets a unique_ptr of any type hand its pointer to dispose, so every early return in
    // getBinaryAttachmentMap frees a half-built view the same way the library frees a finished
    // one.
    template <typename T>
    void operator()(T* p) const noexcept {
        dispose(p);
    }
};

/// The empty text a destination getter lends when no destination is set.
const char kEmptyText[] = "";

// Shared by setDestination and setReplyTo; `which` picks the member to write. Checks run in order
// (handle, null struct, struct size, null name), and the first failure returns with the message
// untouched. A destSize larger than the struct is accepted; only a smaller one is refused.
solClient_returnCode_t setDest(const char* op, solClient_opaqueMsg_pt h,
                               const solClient_destination* dest, size_t destSize,
                               Destination Message::* which) {
    SOLCLIENT_MESSAGE_OR_FAIL(op, h);
    if (dest == nullptr) return fail(op, "null destination");
    if (destSize < sizeof(solClient_destination))
        return fail(op, "destination size %zu is smaller than %zu", destSize,
                    sizeof(solClient_destination));
    if (dest->dest == nullptr) return fail(op, "null destination name");
    Destination& held = m->*which;
    // A failing assign leaves the name as it was.
    if (!held.name.assign(dest->dest, std::strlen(dest->dest)))
        return outOfMemory(op, "out of memory");
    // The type is written only after the name was copied, so an out-of-memory failure leaves both
    // name and type as they were.
    held.type = dest->destType;
    return SOLCLIENT_OK;
}

// Shared by getDestination and getReplyTo. On success the name pointer is c_str() of the message's
// own text rather than a separate copy.
solClient_returnCode_t getDest(const char* op, solClient_opaqueMsg_pt h,
                               solClient_destination* dest, size_t destSize,
                               Destination Message::* which) {
    SOLCLIENT_MESSAGE_OR_FAIL(op, h);
    if (dest == nullptr) return fail(op, "null destination");
    if (destSize < sizeof(solClient_destination))
        return fail(op, "destination size %zu is smaller than %zu", destSize,
                    sizeof(solClient_destination));
    const Destination& d = m->*which;
    // An unset destination still fills the caller's struct, with the null type and an empty name,
    // so a caller reading it after not-found sees defined values.
    if (!d.name.present()) {
        dest->destType = SOLCLIENT_NULL_DESTINATION;
        dest->dest = kEmptyText;
        return notFound(op, "not set");
    }
    dest->destType = d.type;
    dest->dest = d.name.c_str();
    return SOLCLIENT_OK;
}

// Shared by the correlation-id and HTTP content-type setters; the text is copied up to its
// terminating NUL, measured by strlen.
solClient_returnCode_t setText(const char* op, solClient_opaqueMsg_pt h, const char* text,
                               Text Message::* which) {
    SOLCLIENT_MESSAGE_OR_FAIL(op, h);
    if (text == nullptr) return fail(op, "null text");
    // A failing assign leaves the text as it was.
    if (!(m->*which).assign(text, std::strlen(text))) return outOfMemory(op, "out of memory");
    return SOLCLIENT_OK;
}

// Unlike getDest, a missing text yields a null pointer rather than an empty string, together with
// not-found.
solClient_returnCode_t getText(const char* op, solClient_opaqueMsg_pt h, const char** text_p,
                               Text Message::* which) {
    SOLCLIENT_MESSAGE_OR_FAIL(op, h);
    if (text_p == nullptr) return fail(op, "null out-pointer");
    const Text& t = m->*which;
    if (!t.present()) {
        *text_p = nullptr;
        return notFound(op, "not set");
    }
    *text_p = t.c_str();
    return SOLCLIENT_OK;
}

// These fields have no unset state: the getter returns whatever is stored, including the value the
// message was built with.
solClient_returnCode_t getU32(const char* op, solClient_opaqueMsg_pt h, uint32_t* out,
                              uint32_t Message::* which) {
    SOLCLIENT_MESSAGE_OR_FAIL(op, h);
    if (out == nullptr) return fail(op, "null out-pointer");
    *out = m->*which;
    return SOLCLIENT_OK;
}

// Any nonzero value counts as true, so passing 2 stores true and the matching isFlag call returns
// 1.
solClient_returnCode_t setFlag(const char* op, solClient_opaqueMsg_pt h, solClient_bool_t value,
                               bool Message::* which) {
    SOLCLIENT_MESSAGE_OR_FAIL(op, h);
    m->*which = value != 0;
    return SOLCLIENT_OK;
}

// Returns 0 for a bad handle as well as for a false flag; the two cases differ only in that fail
// is called for the bad handle.
solClient_bool_t isFlag(const char* op, solClient_opaqueMsg_pt h, bool Message::* which) {
    Message* m = asMessage(h);
    if (m == nullptr) {
        fail(op, "%s", badMessage(h));
        return 0;
    }
    return m->*which ? 1 : 0;
}

/// Whether the attachment's own block may take `size` new bytes read from [from, from + n): no
/// view shares it, the bytes fit and fill at least half of it (a much smaller body gets a block of
/// its own size, so a large block is not kept for a small body), and the source lies outside it.
bool reusable(const Message& m, size_t size, const void* from, size_t n) noexcept {
    // With Choices::writeInPlace off, every set allocates a fresh block.
    if (!Choices::writeInPlace) return false;
    const size_t cap = m.attachment.capacity();
    // Worked example: with cap 100, cap - cap / 2 is 50, so sizes 50 to 100 reuse the block and 49
    // gets a new one; with cap 101 the floor is 51. Size 0 never reuses, so an empty body drops
    // the old block.
    if (size == 0 || size > cap || size < cap - cap / 2 || !m.attachment.sole()) return false;
    const auto* block = m.attachment.get();
    const auto* source = static_cast<const unsigned char*>(from);
    // Compared as addresses: the source is unrelated memory in every other case.
    const auto a = reinterpret_cast<uintptr_t>(source), b = reinterpret_cast<uintptr_t>(block);
    // A source inside the block, such as the pointer lent by getBinaryAttachmentPtr, would be
    // overwritten while it is read, so it goes to a new block. With n == 0 nothing is read, so any
    // address passes.
    return n == 0 || a + n <= b || b + cap <= a;
}

/// Replaces the attachment with size bytes, written by `write` into a buffer left uninitialised
/// before: attachments can be large and are set often. The bytes are read from [from, from + n).
/// A body about the size of the last one is written over it when nothing else holds it, so a
/// message set again and again costs one copy and no allocation, whatever the size.
template <typename Write>
solClient_returnCode_t storeAttachment(const char* op, Message* m, size_t size, const void* from,
                                       size_t n, Write&& write) {
    // The in-place path keeps the same block and its capacity; only the recorded length changes
    // below.
    if (reusable(*m, size, from, n)) {
        write(m->attachment.get());
    } else {
        SharedBytes bytes;
        // For size 0 the attachment becomes an empty SharedBytes, yet hasAttachment is still set:
        // an empty body counts as present.
        if (size != 0) {
            bytes = SharedBytes::allocate(size);
            // Allocation failure returns before m is touched, so the previous attachment, its
            // length and its flag remain.
            if (!bytes) return outOfMemory(op, "out of memory for %zu bytes", size);
            write(bytes.get());
        }
        m->attachment = std::move(bytes);
    }
    m->attachmentLength = static_cast<uint32_t>(size);
    m->hasAttachment = true;
    return SOLCLIENT_OK;
}

}  // namespace

extern "C" {

// A code from takeAllocFailure is returned as is, before any allocation; injectedFailure sends the
// call down the out-of-memory path. liveMessages rises only once a message exists and falls again
// in solClient_msg_free.
SOLCLIENT_API solClient_returnCode_t solClient_msg_alloc(solClient_opaqueMsg_pt* msg_p) {
    const char* op = "solClient_msg_alloc";
    if (msg_p == nullptr) return fail(op, "null handle pointer");
    if (const solClient_returnCode_t rc = takeAllocFailure()) return rc;
    auto* m = injectedFailure() ? nullptr : new (std::nothrow) Message;
    if (m == nullptr) return outOfMemory(op, "out of memory");
    liveMessages.fetch_add(1, std::memory_order_relaxed);
    *msg_p = m;
    return SOLCLIENT_OK;
}

// Frees the user-property map first, then zeroes magic, then disposes the message and sets the
// caller's handle to nullptr. The live count drops only on this success path.
SOLCLIENT_API solClient_returnCode_t solClient_msg_free(solClient_opaqueMsg_pt* msg_p) {
    const char* op = "solClient_msg_free";
    if (msg_p == nullptr) return fail(op, "null handle pointer");
    SOLCLIENT_MESSAGE_OR_FAIL(op, *msg_p);
    destroyContainer(m->userProps);
    m->magic = 0;
    dispose(m);
    *msg_p = nullptr;
    liveMessages.fetch_sub(1, std::memory_order_relaxed);
    return SOLCLIENT_OK;
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_setDestination(solClient_opaqueMsg_pt msg,
                                                                  solClient_destination* dest,
                                                                  size_t destSize) {
    return setDest("solClient_msg_setDestination", msg, dest, destSize, &Message::destination);
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_getDestination(solClient_opaqueMsg_pt msg,
                                                                  solClient_destination* dest,
                                                                  size_t destSize) {
    return getDest("solClient_msg_getDestination", msg, dest, destSize, &Message::destination);
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_setReplyTo(solClient_opaqueMsg_pt msg,
                                                              solClient_destination* dest,
                                                              size_t destSize) {
    return setDest("solClient_msg_setReplyTo", msg, dest, destSize, &Message::replyTo);
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_getReplyTo(solClient_opaqueMsg_pt msg,
                                                              solClient_destination* dest,
                                                              size_t destSize) {
    return getDest("solClient_msg_getReplyTo", msg, dest, destSize, &Message::replyTo);
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_setDeliveryMode(solClient_opaqueMsg_pt msg,
                                                                   uint32_t mode) {
    const char* op = "solClient_msg_setDeliveryMode";
    SOLCLIENT_MESSAGE_OR_FAIL(op, msg);
    // Only the three delivery-mode constants are accepted; any other value fails and leaves the
    // stored mode unchanged.
    if (mode != SOLCLIENT_DELIVERY_MODE_DIRECT && mode != SOLCLIENT_DELIVERY_MODE_PERSISTENT &&
        mode != SOLCLIENT_DELIVERY_MODE_NONPERSISTENT)
        return fail(op, "delivery mode 0x%x is none of 0x00, 0x10, 0x20", mode);
    m->deliveryMode = mode;
    return SOLCLIENT_OK;
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_getDeliveryMode(solClient_opaqueMsg_pt msg,
                                                                   uint32_t* mode_p) {
    return getU32("solClient_msg_getDeliveryMode", msg, mode_p, &Message::deliveryMode);
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_setCorrelationId(solClient_opaqueMsg_pt msg,
                                                                    const char* correlationId) {
    return setText("solClient_msg_setCorrelationId", msg, correlationId, &Message::correlationId);
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_getCorrelationId(solClient_opaqueMsg_pt msg,
                                                                    const char** correlationId_p) {
    return getText("solClient_msg_getCorrelationId", msg, correlationId_p, &Message::correlationId);
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_setClassOfService(solClient_opaqueMsg_pt msg,
                                                                     uint32_t cos) {
    SOLCLIENT_MESSAGE_OR_FAIL("solClient_msg_setClassOfService", msg);
    m->classOfService = cos;  // stored as given: no range is checked
    return SOLCLIENT_OK;
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_getClassOfService(solClient_opaqueMsg_pt msg,
                                                                     uint32_t* cos_p) {
    return getU32("solClient_msg_getClassOfService", msg, cos_p, &Message::classOfService);
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_setElidingEligible(solClient_opaqueMsg_pt msg,
                                                                      solClient_bool_t elide) {
    return setFlag("solClient_msg_setElidingEligible", msg, elide, &Message::eliding);
}

SOLCLIENT_API solClient_bool_t solClient_msg_isElidingEligible(solClient_opaqueMsg_pt msg) {
    return isFlag("solClient_msg_isElidingEligible", msg, &Message::eliding);
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_setDeliverToOne(solClient_opaqueMsg_pt msg,
                                                                   solClient_bool_t dto) {
    return setFlag("solClient_msg_setDeliverToOne", msg, dto, &Message::deliverToOne);
}

SOLCLIENT_API solClient_bool_t solClient_msg_isDeliverToOne(solClient_opaqueMsg_pt msg) {
    return isFlag("solClient_msg_isDeliverToOne", msg, &Message::deliverToOne);
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_setAsReplyMsg(solClient_opaqueMsg_pt msg,
                                                                 solClient_bool_t isReply) {
    return setFlag("solClient_msg_setAsReplyMsg", msg, isReply, &Message::reply);
}

SOLCLIENT_API solClient_bool_t solClient_msg_isReplyMsg(solClient_opaqueMsg_pt msg) {
    return isFlag("solClient_msg_isReplyMsg", msg, &Message::reply);
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_setHttpContentType(solClient_opaqueMsg_pt msg,
                                                                      const char* contentType) {
    return setText("solClient_msg_setHttpContentType", msg, contentType, &Message::httpContentType);
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_getHttpContentType(solClient_opaqueMsg_pt msg,
                                                                      const char** contentType_p) {
    return getText("solClient_msg_getHttpContentType", msg, contentType_p,
                   &Message::httpContentType);
}

// Creates the map only on the first call. Later calls return the existing map and ignore `size`,
// which only sizes a new map.
SOLCLIENT_API solClient_returnCode_t solClient_msg_createUserPropertyMap(
    solClient_opaqueMsg_pt msg, solClient_opaqueContainer_pt* map_p, uint32_t size) {
    const char* op = "solClient_msg_createUserPropertyMap";
    SOLCLIENT_MESSAGE_OR_FAIL(op, msg);
    if (map_p == nullptr) return fail(op, "null handle pointer");
    if (m->userProps == nullptr) {
        m->userProps = newUserProps(size);
        if (m->userProps == nullptr) return outOfMemory(op, "out of memory");
    }
    *map_p = m->userProps;
    return SOLCLIENT_OK;
}

// map_p is written even when there is no map, so the caller receives nullptr along with not-found.
SOLCLIENT_API solClient_returnCode_t
solClient_msg_getUserPropertyMap(solClient_opaqueMsg_pt msg, solClient_opaqueContainer_pt* map_p) {
    const char* op = "solClient_msg_getUserPropertyMap";
    SOLCLIENT_MESSAGE_OR_FAIL(op, msg);
    if (map_p == nullptr) return fail(op, "null handle pointer");
    *map_p = m->userProps;
    if (m->userProps == nullptr) return notFound(op, "no user-property map");
    return SOLCLIENT_OK;
}

// A null buffer is allowed only with size 0, which stores an empty attachment that still counts as
// present.
SOLCLIENT_API solClient_returnCode_t solClient_msg_setBinaryAttachment(solClient_opaqueMsg_pt msg,
                                                                       const void* buf,
                                                                       uint32_t size) {
    const char* op = "solClient_msg_setBinaryAttachment";
    SOLCLIENT_MESSAGE_OR_FAIL(op, msg);
    if (buf == nullptr && size != 0) return fail(op, "null buffer of %u bytes", size);
    return storeAttachment(op, m, size, buf, size,
                           [&](unsigned char* p) { std::memcpy(p, buf, size); });
}

// The pointer lent is the message's own block, not a copy. A later set whose size fits may write
// into that same block, so bytes read through this pointer can change.
SOLCLIENT_API solClient_returnCode_t
solClient_msg_getBinaryAttachmentPtr(solClient_opaqueMsg_pt msg, void** buf_p, uint32_t* size_p) {
    const char* op = "solClient_msg_getBinaryAttachmentPtr";
    SOLCLIENT_MESSAGE_OR_FAIL(op, msg);
    if (buf_p == nullptr || size_p == nullptr) return fail(op, "null out-pointer");
    if (!m->hasAttachment) {
        *buf_p = nullptr;
        *size_p = 0;
        return notFound(op, "no binary attachment");
    }
    *buf_p = m->attachment ? m->attachment.get() : emptyBytes;
    *size_p = m->attachmentLength;
    return SOLCLIENT_OK;
}

SOLCLIENT_API solClient_returnCode_t solClient_msg_setBinaryAttachmentContainer(
    solClient_opaqueMsg_pt msg, solClient_opaqueContainer_pt container) {
    const char* op = "solClient_msg_setBinaryAttachmentContainer";
    SOLCLIENT_MESSAGE_OR_FAIL(op, msg);
    Container* c = asContainer(container);
    if (c == nullptr) return fail(op, "%s", badContainer(container));
    // The container's source range (base, used) goes to reusable, so bytes that lie inside the
    // attachment block are never written over while they are exported.
    if (const char* why = callerMemoryChanged(*c)) return fail(op, "%s", why);
    // A user-property map leaves compacted; any other container as it is.
    return storeAttachment(op, m, exportLength(*c), c->base, c->used,
                           [&](unsigned char* p) { exportBytes(*c, p); });
}

// Validates the attachment as a map and builds a root view with one nested view per span that
// validate reports. All nested views live in one vector inside the root, and the root keeps the
// bytes it reads through `keep`.
SOLCLIENT_API solClient_returnCode_t solClient_msg_getBinaryAttachmentMap(
    solClient_opaqueMsg_pt msg, solClient_opaqueContainer_pt* map_p) {
    const char* op = "solClient_msg_getBinaryAttachmentMap";
    SOLCLIENT_MESSAGE_OR_FAIL(op, msg);
    if (map_p == nullptr) return fail(op, "null handle pointer");
    if (!m->hasAttachment) return notFound(op, "no binary attachment");
    // The view reads the message's bytes, or a copy of its own.
    SharedBytes kept = m->attachment;
    // With length 0 there is nothing to copy, so kept stays what the message holds.
    if (!Choices::shareAttachment && m->attachmentLength != 0) {
        kept = SharedBytes::allocate(m->attachmentLength);
        if (!kept) return outOfMemory(op, "out of memory for %u bytes", m->attachmentLength);
        std::memcpy(kept.get(), m->attachment.get(), m->attachmentLength);
    }
    unsigned char* bytes = kept.get();
    std::unique_ptr<AttachmentMap, Disposer> v;
    try {
        // The spans are listed while validating, then become the views in one allocation.
        enc::NestedSpans nested;
        // On invalid bytes nothing has been allocated for the view yet; the return drops only the
        // shared or copied bytes.
        if (const char* why = enc::validate(bytes, m->attachmentLength, enc::kMapKind, &nested))
            return fail(op, "the attachment is no valid map: %s", why);
        mayAllocate();
        v.reset(new AttachmentMap);
        const size_t count = nested.size();
        mayGrow(v->tree, count);
        v->tree.resize(count);
        Container* views = v->tree.data();
        // count + 1 serials are taken: the first goes to the root, serial + 1 + i to nested view
        // i. For example, with two spans and serial 40, the root gets 40 and the views 41 and 42.
        const uint32_t serial = takeSerials(static_cast<uint32_t>(count + 1));
        v->endCode = Choices::endCode(serial);
        for (size_t i = 0; i < count; ++i) {
            const enc::NestedSpan& span = nested[i];
            Container& view = views[i];
            view.kind = span.kind;
            view.role = Role::Nested;
            view.endCode = Choices::endCode(serial + 1 + static_cast<uint32_t>(i));
            // Each view points into the same bytes the root keeps, at the span's offset, and is
            // full: capacity equals used equals the span length.
            view.base = bytes + span.offset;
            view.capacity = view.used = span.length;
            view.views = views;
            view.firstChild = view.nestedOrdinal = i + 1;
            view.subtreeEnd = span.subtreeEnd;
        }
    } catch (...) {
        return outOfMemory(op, "out of memory");
    }
    v->kind = enc::kMapKind;
    v->role = Role::Attachment;
    v->keep = std::move(kept);
    v->base = bytes;
    v->capacity = v->used = m->attachmentLength;
    // With no nested spans, views is left as the AttachmentMap was built.
    if (!v->tree.empty()) v->views = v->tree.data();
    // Only the root counts as a live container; the nested views are part of it and are not
    // counted separately.
    liveContainers.fetch_add(1, std::memory_order_relaxed);
    *map_p = v.release();
    return SOLCLIENT_OK;
}

}  // extern "C"
