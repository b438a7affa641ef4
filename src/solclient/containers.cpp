// Maps and streams: their handles, made over caller memory, and the operations on them.

#include <cstring>
#include <new>

#include "solclient/fields.h"
#include "solclient/internal.h"
#include "solclient/testing.h"

namespace solclient {

// Tears down c and every non-null container reachable through its children lists. Each container's
// link field is overwritten along the way. Every container has its magic cleared before it is
// disposed.
void destroyContainer(Container* c) noexcept {
    // A singly linked work list threaded through the containers themselves: no recursion, however
    // deep the views nest, and no allocation.
    if (c == nullptr) return;
    // Starts the work list empty. Whatever link held from earlier use is dropped, so the loop ends
    // once the last pushed child has been handled.
    c->link = nullptr;
    while (c != nullptr) {
        Container* next = c->link;
        // Children are pushed onto the front of the list, so they come out last-first. For a root
        // with children A then B, the list becomes B, A, and B's whole subtree is freed before A
        // is reached.
        for (Container* child : c->children) {
            if (child == nullptr) continue;
            child->link = next;
            next = child;
        }
        c->magic = 0;
        // Each is freed as what it was made as.
        if (c->role == Role::Attachment) {
            auto* a = static_cast<AttachmentMap*>(c);
            // The views in the tree are stored inside the attachment map and go away with it. They
            // are never disposed one by one, but each has its magic cleared first.
            for (Container& view : a->tree) view.magic = 0;
            dispose(a);
        } else if (c->role == Role::UserProps) {
            // Frees the object that userPropsOf returns for c, not c by itself.
            dispose(&userPropsOf(c));
        } else {
            dispose(c);
        }
        c = next;
    }
}

namespace {

/// The bookkeeping a caller container keeps at the far end of its memory: the encoding's length
/// and its complement.
constexpr size_t kReserve = Choices::createReserve;
// The reserve is either absent or exactly two 32-bit words, which is what stampReserve and
// callerMemoryChanged read and write.
static_assert(kReserve == 0 || kReserve == 8, "the bookkeeping is two 32-bit words");

// Writes used and its complement into the reserve right after the capacity bytes. For used = 5 it
// stores 5 and 0xFFFFFFFA. It must run after every change to used, or the next callerMemoryChanged
// check reports the memory as changed.
void stampReserve(const Container& c) noexcept {
    if (kReserve == 0) return;
    unsigned char* at = c.base + c.capacity;
    enc::storeU32(at, static_cast<uint32_t>(c.used));
    enc::storeU32(at + 4, ~static_cast<uint32_t>(c.used));
}

/// Whether n bytes from p are all zero: the first one, and each equal to the one before it.
bool allZero(const char* p, size_t n) noexcept {
    // For n == 1 the memcmp compares zero bytes and returns 0, so the result rests on p[0] alone.
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// Builds a Caller-role container over mem. It writes an empty header, optionally fills the free
// space, and stamps the reserve. The handle is written only on success, so on any failure *h_p
// keeps its old value.
solClient_returnCode_t create(const char* op, solClient_opaqueContainer_pt* h_p, char* mem,
                              size_t size, uint8_t kind) {
    if (h_p == nullptr) return fail(op, "null handle pointer");
    if (mem == nullptr) return fail(op, "null memory");
    // The scan runs only once counting has been switched on by solClientTest_dirtyCreates. It
    // happens before the size check, so undersized memory is counted too.
    if (countingDirtyCreates.load(std::memory_order_relaxed) && !allZero(mem, size))
        dirtyCreates.fetch_add(1, std::memory_order_relaxed);
    // The smallest usable memory is the header plus the reserve. Memory of exactly that size
    // yields a container that holds the header and no fields.
    constexpr size_t least = enc::kHeaderSize + kReserve;
    if (size < least)
        return fail(op, "memory of %zu bytes is smaller than the %zu bytes of an empty container",
                    size, least);
    // injectedFailure lets the out-of-memory path run without exhausting memory.
    auto* c = injectedFailure() ? nullptr : new (std::nothrow) Container;
    if (c == nullptr) return outOfMemory(op, "out of memory");
    c->kind = kind;
    c->role = Role::Caller;
    c->endCode = Choices::endCode(takeSerials());
    c->base = reinterpret_cast<unsigned char*>(mem);
    // The total length is 32-bit, so memory beyond 4 GiB - 1 bytes (and the bookkeeping) is
    // never used for the encoding.
    const size_t room = size - kReserve;
    // The reserve is taken off the end first, then capacity is capped at enc::kMaxTotal. When the
    // memory is larger than that cap plus the reserve, the reserve words sit just past the cap
    // rather than at the very end of mem.
    c->capacity = room < enc::kMaxTotal ? room : enc::kMaxTotal;
    c->used = enc::kHeaderSize;
    // The header's total length starts at kHeaderSize, matching used.
    enc::storeHeader(c->base, kind, static_cast<uint32_t>(enc::kHeaderSize));
    // Only the bytes between the header and capacity are filled. The reserve is written afterwards
    // by stampReserve.
    if (Choices::fillByte != 0)
        std::memset(c->base + c->used, Choices::fillByte, c->capacity - c->used);
    stampReserve(*c);
    // closeMapStream subtracts one for each container it closes.
    liveContainers.fetch_add(1, std::memory_order_relaxed);
    *h_p = c;
    return SOLCLIENT_OK;
}

/// Adds one field: type, name (maps), then the value. Either the whole field is written or nothing
/// changes.
solClient_returnCode_t addField(const char* op, solClient_opaqueContainer_pt h, const char* name,
                                const Value& v) noexcept {
    // Rejects bad handles and read-only containers first. For a map it then requires a name of at
    // most enc::kMaxNameLength bytes; a stream ignores name entirely.
    Container* c = asContainer(h);
    if (c == nullptr) return fail(op, "%s", badContainer(h));
    if (!c->writable()) return fail(op, "read-only container");
    size_t nameLen = 0;
    if (c->isMap()) {
        if (name == nullptr) return fail(op, "null field name");
        nameLen = std::strlen(name);
        if (nameLen > enc::kMaxNameLength)
            return fail(op, "field name of %zu bytes is longer than 65535", nameLen);
    }
    if (v.bodyLength > enc::kMaxTotal) return fail(op, "value longer than 4 GiB");
    // User-property maps are handed off before the caller-memory check and the capacity
    // arithmetic, neither of which applies to them. The length and name checks above still do.
    if (c->role == Role::UserProps) return addProperty(op, c, name, nameLen, v);
    if (const char* why = callerMemoryChanged(*c)) return fail(op, "%s", why);
    // The size of a full field is its head, which includes the name for maps, plus the encoded
    // value.
    const size_t need = fieldHead(c->isMap(), nameLen) + v.encodedLength();
    // Written as need against the free space, not used + need against capacity, so a huge need
    // cannot wrap around. This relies on used never exceeding capacity.
    if (need > c->capacity - c->used)
        return fail(op, "field of %zu bytes does not fit (%zu of %zu bytes free)", need,
                    c->capacity - c->used, c->capacity);
    // The body and the name may lie in this container's own bytes (read from it): appending
    // never overlaps them.
    writeField(c->base + c->used, c->isMap(), name, nameLen, v, v.bodyLength);
    c->used += need;
    // Rewrites the 32-bit total length at offset 1 of the header so the encoding always states its
    // current size.
    enc::storeU32(c->base + 1, static_cast<uint32_t>(c->used));
    // Restamps the reserve so the next check sees the new used value.
    stampReserve(*c);
    return SOLCLIENT_OK;
}

template <typename T>
solClient_returnCode_t addScalar(const char* op, solClient_opaqueContainer_pt c, uint8_t type,
                                 T value, const char* name) noexcept {
    // The buffer is exactly the size of T, for example 8 bytes for int64_t and 1 for the uint8_t a
    // boolean is passed as. It only needs to live until addField has written the field.
    unsigned char bytes[sizeof value];
    enc::storeNumber(bytes, value);
    Value v;
    v.type = type;
    v.body = bytes;
    v.bodyLength = sizeof bytes;
    return addField(op, c, name, v);
}

solClient_returnCode_t addCounted(const char* op, solClient_opaqueContainer_pt c, uint8_t type,
                                  const void* bytes, size_t length, const char* name) noexcept {
    // A string gets one byte less headroom than a byte array, so its length must be at most
    // UINT32_MAX - 1.
    if (length > UINT32_MAX - (type == SOLCLIENT_STRING ? 1u : 0u))
        return fail(op, "value longer than 4 GiB");
    Value v;
    v.type = type;
    v.body = bytes;
    v.bodyLength = length;
    return addField(op, c, name, v);
}

}  // namespace

// Returns null when there is no reserve or the container is not Caller-role, since only those
// carry the stamp. Otherwise it returns a message if either word disagrees with used. Callers pass
// that message straight to fail.
const char* callerMemoryChanged(const Container& c) noexcept {
    if (kReserve == 0 || c.role != Role::Caller) return nullptr;
    const unsigned char* at = c.base + c.capacity;
    const uint32_t used = static_cast<uint32_t>(c.used);
    return enc::loadU32(at) == used && enc::loadU32(at + 4) == ~used
               ? nullptr
               : "the caller's memory was written while the container was open";
}

}  // namespace solclient

using namespace solclient;

extern "C" {

// Makes a map over the caller's memory.
SOLCLIENT_API solClient_returnCode_t
solClient_container_createMap(solClient_opaqueContainer_pt* map_p, char* mem, size_t size) {
    return create("solClient_container_createMap", map_p, mem, size, enc::kMapKind);
}

// Makes a stream over the caller's memory.
SOLCLIENT_API solClient_returnCode_t
solClient_container_createStream(solClient_opaqueContainer_pt* stream_p, char* mem, size_t size) {
    return create("solClient_container_createStream", stream_p, mem, size, enc::kStreamKind);
}

// Only top-level containers may be closed. Nested views and the user-property map are refused and
// left untouched.
SOLCLIENT_API solClient_returnCode_t
solClient_container_closeMapStream(solClient_opaqueContainer_pt* container_p) {
    const char* op = "solClient_container_closeMapStream";
    if (container_p == nullptr) return fail(op, "null handle pointer");
    Container* c = asContainer(*container_p);
    if (c == nullptr) return fail(op, "%s", badContainer(*container_p));
    if (c->role == Role::Nested)
        return fail(op, "a nested container belongs to the container it was read from");
    if (c->role == Role::UserProps) return fail(op, "the user-property map belongs to its message");
    // Frees the whole tree below c, yet the live count drops by exactly one, for the handle the
    // caller created.
    destroyContainer(c);
    *container_p = nullptr;
    liveContainers.fetch_sub(1, std::memory_order_relaxed);
    return SOLCLIENT_OK;
}

// Moves reading back to the first field after the header and resets the nested-view position. It
// neither checks the reserve nor writes the encoding.
SOLCLIENT_API solClient_returnCode_t solClient_container_rewind(solClient_opaqueContainer_pt h) {
    Container* c = asContainer(h);
    if (c == nullptr) return fail("solClient_container_rewind", "%s", badContainer(h));
    c->cursor = enc::kHeaderSize;
    c->nestedOrdinal = c->firstChild;
    return SOLCLIENT_OK;
}

SOLCLIENT_API solClient_returnCode_t solClient_container_getNextField(
    solClient_opaqueContainer_pt h, solClient_field* field, size_t fieldSize, const char** name_p) {
    const char* op = "solClient_container_getNextField";
    Container* c = asContainer(h);
    if (c == nullptr) return fail(op, "%s", badContainer(h));
    if (field == nullptr) return fail(op, "null field pointer");
    // A larger fieldSize is accepted, so callers may pass a struct that extends solClient_field.
    if (fieldSize < sizeof(solClient_field))
        return fail(op, "field size %zu is smaller than %zu", fieldSize, sizeof(solClient_field));
    if (const char* why = callerMemoryChanged(*c)) return fail(op, "%s", why);
    return readNextField(op, c, field, name_p);
}

// Looks a name up by scanning every field. On success it returns a pointer into the container's
// own bytes, not a copy.
SOLCLIENT_API solClient_returnCode_t solClient_container_getStringPtr(
    solClient_opaqueContainer_pt h, const char** value_p, const char* name) {
    const char* op = "solClient_container_getStringPtr";
    Container* c = asContainer(h);
    if (c == nullptr) return fail(op, "%s", badContainer(h));
    if (value_p == nullptr) return fail(op, "null value pointer");
    if (name == nullptr) return fail(op, "null field name");
    if (!c->isMap()) return fail(op, "a stream has no named fields");
    const size_t nameLen = std::strlen(name);
    size_t foundAt = 0;
    uint8_t foundType = 0;
    if (c->role == Role::UserProps) {
        const solClient_returnCode_t rc = findProperty(op, c, name, nameLen, foundAt, foundType);
        if (rc != SOLCLIENT_OK) return rc;
    } else {
        if (const char* why = callerMemoryChanged(*c)) return fail(op, "%s", why);
        // A container already marked validated is decoded without bounds checks. Otherwise each
        // field is checked against used, and the first corrupt one fails the call.
        const bool validated = c->validated();
        enc::FieldRef f;
        for (size_t pos = enc::kHeaderSize; pos < c->used; pos = f.next) {
            if (validated)
                enc::decodeValidated(c->base, pos, true, f);
            else if (const char* why = enc::decodeField(c->base, pos, c->used, true, false, f))
                return fail(op, "corrupt field at offset %zu: %s", pos, why);
            // The scan keeps going after a match, so when a name is repeated the last field with
            // that name wins.
            if (f.nameLength == nameLen && sameName(f.name, name, nameLen)) {
                foundAt = static_cast<size_t>(f.value - c->base);
                foundType = f.type;
            }
        }
    }
    // An offset of zero means no match, because every value lies after the header.
    if (foundAt == 0) {
        *value_p = nullptr;
        return notFound(op, "no field named ", name, nameLen);
    }
    if (foundType != SOLCLIENT_STRING)
        return fail(op, "field '%.64s' holds type %u, not a string", name,
                    static_cast<unsigned>(foundType));
    *value_p = reinterpret_cast<const char*>(c->base + foundAt);
    return SOLCLIENT_OK;
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addString(solClient_opaqueContainer_pt c,
                                                                   const char* value,
                                                                   const char* name) {
    const char* op = "solClient_container_addString";
    // A bad handle is reported ahead of the null value, matching the order addField would use.
    if (value == nullptr) {
        if (asContainer(c) == nullptr) return fail(op, "%s", badContainer(c));
        return fail(op, "null string value");
    }
    return addCounted(op, c, SOLCLIENT_STRING, value, std::strlen(value), name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addByteArray(
    solClient_opaqueContainer_pt c, const uint8_t* value, uint32_t length, const char* name) {
    const char* op = "solClient_container_addByteArray";
    // A null pointer with length 0 is accepted and adds an empty byte array.
    if (value == nullptr && length != 0) {
        if (asContainer(c) == nullptr) return fail(op, "%s", badContainer(c));
        return fail(op, "null bytes with length %u", length);
    }
    return addCounted(op, c, SOLCLIENT_BYTEARRAY, value, length, name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addContainer(
    solClient_opaqueContainer_pt c, solClient_opaqueContainer_pt subHandle, const char* name) {
    const char* op = "solClient_container_addContainer";
    if (asContainer(c) == nullptr) return fail(op, "%s", badContainer(c));
    Container* sub = asContainer(subHandle);
    if (sub == nullptr) return fail(op, "sub-container: %s", badContainer(subHandle));
    // Compared by handle, after both handles have been checked.
    if (subHandle == c) return fail(op, "a container cannot be added to itself");
    // The sub-container's bytes are what get copied, so its reserve is checked here. The outer
    // container's reserve is checked later in addField.
    if (const char* why = callerMemoryChanged(*sub)) return fail(op, "sub-container: %s", why);
    Value v;
    v.type = sub->isMap() ? SOLCLIENT_MAP : SOLCLIENT_STREAM;
    // A user-property map leaves as a plain encoding; any other container as it is.
    v.bodyLength = exportLength(*sub);
    // A loose sub-container is passed through exportOf as the container itself; any other is
    // passed as its bytes from base.
    if (sub->loose)
        v.exportOf = sub;
    else
        v.body = sub->base;
    return addField(op, c, name, v);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addBoolean(solClient_opaqueContainer_pt c,
                                                                    solClient_bool_t value,
                                                                    const char* name) {
    // Any nonzero value is stored as 1, so 5 and 1 encode the same.
    return addScalar<uint8_t>("solClient_container_addBoolean", c, SOLCLIENT_BOOL,
                              value != 0 ? 1 : 0, name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addInt64(solClient_opaqueContainer_pt c,
                                                                  int64_t value, const char* name) {
    return addScalar("solClient_container_addInt64", c, SOLCLIENT_INT64, value, name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addDouble(solClient_opaqueContainer_pt c,
                                                                   double value, const char* name) {
    return addScalar("solClient_container_addDouble", c, SOLCLIENT_DOUBLE, value, name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addUint8(solClient_opaqueContainer_pt c,
                                                                  uint8_t value, const char* name) {
    return addScalar("solClient_container_addUint8", c, SOLCLIENT_UINT8, value, name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addInt8(solClient_opaqueContainer_pt c,
                                                                 int8_t value, const char* name) {
    return addScalar("solClient_container_addInt8", c, SOLCLIENT_INT8, value, name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addUint16(solClient_opaqueContainer_pt c,
                                                                   uint16_t value,
                                                                   const char* name) {
    return addScalar("solClient_container_addUint16", c, SOLCLIENT_UINT16, value, name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addInt16(solClient_opaqueContainer_pt c,
                                                                  int16_t value, const char* name) {
    return addScalar("solClient_container_addInt16", c, SOLCLIENT_INT16, value, name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addUint32(solClient_opaqueContainer_pt c,
                                                                   uint32_t value,
                                                                   const char* name) {
    return addScalar("solClient_container_addUint32", c, SOLCLIENT_UINT32, value, name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addInt32(solClient_opaqueContainer_pt c,
                                                                  int32_t value, const char* name) {
    return addScalar("solClient_container_addInt32", c, SOLCLIENT_INT32, value, name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addUint64(solClient_opaqueContainer_pt c,
                                                                   uint64_t value,
                                                                   const char* name) {
    return addScalar("solClient_container_addUint64", c, SOLCLIENT_UINT64, value, name);
}

// The character is stored as a 16-bit value.
SOLCLIENT_API solClient_returnCode_t solClient_container_addWchar(solClient_opaqueContainer_pt c,
                                                                  uint16_t value,
                                                                  const char* name) {
    return addScalar("solClient_container_addWchar", c, SOLCLIENT_WCHAR, value, name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addFloat(solClient_opaqueContainer_pt c,
                                                                  float value, const char* name) {
    return addScalar("solClient_container_addFloat", c, SOLCLIENT_FLOAT, value, name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addNull(solClient_opaqueContainer_pt c,
                                                                 const char* name) {
    // Only the type is set; the rest of the value keeps its defaults.
    Value v;
    v.type = SOLCLIENT_NULL;
    return addField("solClient_container_addNull", c, name, v);
}

// Returns the current encoded length, including the header, or -1 when the handle is not a
// container.
SOLCLIENT_API int64_t solClientTest_containerLength(solClient_opaqueContainer_pt h) {
    const Container* c = asContainer(h);
    return c != nullptr ? static_cast<int64_t>(c->used) : -1;
}

// The first call switches counting on and returns the count so far. Creates made before that first
// call are never counted.
SOLCLIENT_API int64_t solClientTest_dirtyCreates(void) {
    countingDirtyCreates.store(true, std::memory_order_relaxed);
    return dirtyCreates.load(std::memory_order_relaxed);
}

}  // extern "C"
