// Maps and streams: creating, adding, reading and closing.

#include <cstring>
#include <new>

#include "solclient/internal.h"
#include "solclient/testing.h"

namespace solclient {
namespace {

bool isNested(uint8_t type) noexcept { return type == SOLCLIENT_MAP || type == SOLCLIENT_STREAM; }

/// Text bytes of a string field: up to the first NUL in the user-property map once it holds
/// filler, else the stored length.
size_t textLength(const Container* c, const enc::FieldRef& f) noexcept {
    const size_t stored = f.valueLength - size_t{1};
    if (!c->loose) return stored;
    const void* nul = std::memchr(f.value, 0, stored);
    return nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - f.value)
                          : stored;
}

}  // namespace

void destroyContainer(Container* c) noexcept {
    // A singly linked work list threaded through the containers themselves: no recursion, however
    // deep the views nest, and no allocation.
    if (c == nullptr) return;
    c->link = nullptr;
    while (c != nullptr) {
        Container* next = c->link;
        for (Container* child : c->children) {
            if (child == nullptr) continue;
            child->link = next;
            next = child;
        }
        c->magic = 0;
        // Each is freed as what it was made as.
        if (c->role == Role::Attachment) {
            auto* a = static_cast<AttachmentMap*>(c);
            for (Container& view : a->tree) view.magic = 0;
            delete a;
        } else if (c->role == Role::UserProps) {
            delete &userPropsOf(c);
        } else {
            delete c;
        }
        c = next;
    }
}

size_t exportLength(const Container& c) noexcept {
    if (!c.loose) return c.used;
    size_t n = enc::kHeaderSize;
    enc::FieldRef f;
    for (size_t pos = enc::kHeaderSize; pos < c.used; pos = f.next) {
        if (enc::decodeField(c.base, pos, c.used, c.isMap(), false, f, true) != nullptr) break;
        if (f.retired) continue;
        n += f.next - pos;
        if (f.type == SOLCLIENT_STRING) n -= f.valueLength - 1 - textLength(&c, f);
    }
    return n;
}

void exportBytes(const Container& c, unsigned char* out) noexcept {
    if (!c.loose) {
        std::memcpy(out, c.base, c.used);
        return;
    }
    unsigned char* p = out + enc::kHeaderSize;
    enc::FieldRef f;
    for (size_t pos = enc::kHeaderSize; pos < c.used; pos = f.next) {
        if (enc::decodeField(c.base, pos, c.used, c.isMap(), false, f, true) != nullptr) break;
        if (f.retired) continue;
        if (f.type != SOLCLIENT_STRING) {
            std::memcpy(p, c.base + pos, f.next - pos);
            p += f.next - pos;
            continue;
        }
        // Type and name as they are, then the text at its exact length.
        const size_t head = static_cast<size_t>(f.value - c.base) - 4 - pos;
        std::memcpy(p, c.base + pos, head);
        p += head;
        const size_t text = textLength(&c, f);
        enc::storeU32(p, static_cast<uint32_t>(text));
        std::memcpy(p + 4, f.value, text);
        p[4 + text] = 0;
        p += 4 + text + 1;
    }
    enc::storeHeader(out, c.kind, static_cast<uint32_t>(p - out));
}

namespace {

// What a view reads once the field it stood for is gone: an empty container of its kind. Views
// are read-only, so these are never written.
unsigned char emptyMap[enc::kHeaderSize] = {enc::kMapKind, enc::kHeaderSize, 0, 0, 0};
unsigned char emptyStream[enc::kHeaderSize] = {enc::kStreamKind, enc::kHeaderSize, 0, 0, 0};

solClient_returnCode_t create(const char* op, solClient_opaqueContainer_pt* h_p, char* mem,
                              size_t size, uint8_t kind) {
    if (h_p == nullptr) return fail(SOLCLIENT_FAIL, op, "null handle pointer");
    if (mem == nullptr) return fail(SOLCLIENT_FAIL, op, "null memory");
    if (size < enc::kHeaderSize)
        return fail(SOLCLIENT_FAIL, op, "memory of %zu bytes is smaller than the %zu-byte header",
                    size, enc::kHeaderSize);
    auto* c = injectedFailure() ? nullptr : new (std::nothrow) Container;
    if (c == nullptr) return outOfMemory(op, "out of memory");
    c->kind = kind;
    c->role = Role::Caller;
    c->base = reinterpret_cast<unsigned char*>(mem);
    // The total length is 32-bit, so memory beyond 4 GiB - 1 bytes is never used.
    c->capacity = size < enc::kMaxTotal ? size : enc::kMaxTotal;
    c->used = enc::kHeaderSize;
    enc::storeHeader(c->base, kind, static_cast<uint32_t>(enc::kHeaderSize));
    liveContainers.fetch_add(1, std::memory_order_relaxed);
    *h_p = c;
    return SOLCLIENT_OK;
}

/// Grows the user-property map's buffer to hold at least `need` more bytes. Earlier buffers are
/// retired, not freed, so text and views lent from them stay valid.
bool grow(Container* c, size_t need) noexcept {
    size_t cap = c->capacity > enc::kMaxTotal / 2 ? enc::kMaxTotal : c->capacity * 2;
    if (cap < c->used + need) cap = c->used + need;
    if (injectedFailure()) return false;
    UserPropsMap& props = userPropsOf(c);
    std::unique_ptr<unsigned char[]> fresh(new (std::nothrow) unsigned char[cap]);
    if (!fresh) return false;
    try {
        mayGrow(props.retired, props.retired.size() + 1);
        props.retired.push_back(std::move(props.own));
    } catch (...) {
        return false;
    }
    std::memcpy(fresh.get(), c->base, c->used);
    props.own = std::move(fresh);
    c->base = props.own.get();
    c->capacity = cap;
    return true;
}

/// memmove for the short values most adds write (content types, numbers): every byte is loaded
/// before any is stored, so source and destination may overlap, and no library call is made.
void moveBytes(unsigned char* to, const void* from, size_t n) noexcept {
    const auto* src = static_cast<const unsigned char*>(from);
    if (n > 16) {
        std::memmove(to, src, n);
    } else if (n >= 8) {
        uint64_t head, tail;
        std::memcpy(&head, src, 8);
        std::memcpy(&tail, src + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4) {
        uint32_t head, tail;
        std::memcpy(&head, src, 4);
        std::memcpy(&tail, src + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n != 0) {
        const unsigned char a = src[0], b = src[n / 2], c = src[n - 1];
        to[0] = a;
        to[n / 2] = b;
        to[n - 1] = c;
    }
}

/// Whether two names of n bytes are equal; short ones without a library call.
bool sameName(const char* a, const char* b, size_t n) noexcept {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

/// A value to add. Strings and byte arrays get their 32-bit length before the body, strings a NUL
/// after it. The body is either bytes (which may lie in the target's own bytes) or, for a
/// user-property map being copied, that map's compacted encoding.
struct Value {
    uint8_t type = 0;
    const void* body = nullptr;
    size_t bodyLength = 0;
    const Container* exportOf = nullptr;

    bool counted() const noexcept {
        return type == SOLCLIENT_STRING || type == SOLCLIENT_BYTEARRAY;
    }
    /// Bytes after the name: length prefix, body, NUL.
    size_t encodedLength() const noexcept {
        return (counted() ? 4 : 0) + bodyLength + (type == SOLCLIENT_STRING ? 1 : 0);
    }
    void writeBody(unsigned char* p) const noexcept {
        if (exportOf != nullptr)
            exportBytes(*exportOf, p);
        else
            moveBytes(p, body, bodyLength);
    }
};

/// A field of the user-property map that a replacement may write into.
struct Slot {
    bool found = false;
    size_t at = 0;       ///< offset of its type code
    uint8_t type = 0;    ///< without the retired mark
    size_t value = 0;    ///< offset of its value (after the length of a string or byte array)
    size_t space = 0;    ///< strings: stored text bytes; others: value bytes
    size_t ordinal = 0;  ///< among nested-container fields, when it is one
};

/// Whether v can be written into the slot's space: the same type, and a string no longer than the
/// stored one or any other value of exactly the same length.
bool fits(const Slot& s, const Value& v) noexcept {
    if (!s.found || s.type != v.type) return false;
    return v.type == SOLCLIENT_STRING ? v.bodyLength <= s.space : v.bodyLength == s.space;
}

/// Re-points the view of a nested field whose bytes were written over, and every view read from
/// it, to what they now stand for; a view whose field is gone reads as an empty container. The
/// work list is threaded through the views, so this needs no allocation.
void repointViews(Container* c, size_t ordinal, unsigned char* bytes, uint32_t length) noexcept {
    if (ordinal >= c->children.size() || c->children[ordinal] == nullptr) return;
    Container* v = c->children[ordinal];
    v->base = bytes;
    v->capacity = v->used = length;
    v->link = nullptr;
    while (v != nullptr) {
        Container* next = v->link;
        v->cursor = enc::kHeaderSize;
        v->nestedOrdinal = 0;
        size_t n = 0;
        enc::FieldRef f;
        for (size_t pos = enc::kHeaderSize; pos < v->used && n < v->children.size(); pos = f.next) {
            if (enc::decodeField(v->base, pos, v->used, v->isMap(), false, f) != nullptr) break;
            if (!isNested(f.type)) continue;
            if (Container* child = v->children[n]) {
                child->kind = enc::kindOfType(f.type);
                child->base = const_cast<unsigned char*>(f.value);
                child->capacity = child->used = f.valueLength;
                child->link = next;
                next = child;
            }
            ++n;
        }
        for (; n < v->children.size(); ++n) {
            if (Container* child = v->children[n]) {
                child->base = child->isMap() ? emptyMap : emptyStream;
                child->capacity = child->used = enc::kHeaderSize;
                child->link = next;
                next = child;
            }
        }
        v = next;
    }
}

/// Writes v over the slot's value. A string shorter than the space is followed by its NUL and zero
/// filler up to the stored length, which stays.
void writeInto(Container* c, const Slot& s, const Value& v) noexcept {
    unsigned char* p = c->base + s.value;
    v.writeBody(p);
    if (v.type == SOLCLIENT_STRING) {
        p[v.bodyLength] = 0;
        if (v.bodyLength < s.space) {
            std::memset(p + v.bodyLength + 1, 0, s.space - v.bodyLength);
            c->loose = true;
        }
    }
    if (isNested(v.type)) repointViews(c, s.ordinal, p, static_cast<uint32_t>(v.bodyLength));
}

void retire(Container* c, const Slot& s) noexcept {
    c->base[s.at] = static_cast<uint8_t>(s.type | enc::kRetiredMark);
    c->loose = true;
    userPropsOf(c).lookup.scanned = 0;
}

/// Whether the user-property map's kept lookup is of this name.
bool remembers(Container* c, const char* name, size_t nameLength) noexcept {
    const UserPropsMap::Lookup& memo = userPropsOf(c).lookup;
    return memo.scanned != 0 && memo.name.size() == nameLength &&
           sameName(memo.name.data(), name, nameLength);
}

/// Keeps the lookup of a name whose live field's value the map's add just wrote at `value`: every
/// field is then searched. Only when the name fits the storage the lookup has, as keeping it is
/// worth no allocation; else the lookup kept before stays.
void remember(Container* c, const char* name, size_t nameLength, size_t value,
              uint8_t type) noexcept {
    UserPropsMap::Lookup& memo = userPropsOf(c).lookup;
    if (!remembers(c, name, nameLength)) {
        if (nameLength > memo.name.capacity()) return;
        memo.name.assign(name, nameLength);
    }
    memo.scanned = c->used;
    memo.found = value;
    memo.type = type;
}

/// resumeLookup's search of the fields added since the lookup kept stopped.
const char* searchOn(Container* c, const char* name, size_t nameLength, size_t& found,
                     uint8_t& type) noexcept {
    UserPropsMap::Lookup& memo = userPropsOf(c).lookup;
    size_t pos = memo.scanned;
    enc::FieldRef f;
    for (; pos < c->used; pos = f.next) {
        if (const char* why = enc::decodeField(c->base, pos, c->used, true, false, f, true)) {
            memo.scanned = pos;  // where the search stopped, for the caller's report
            return why;
        }
        if (!f.retired && f.nameLength == nameLength && sameName(f.name, name, nameLength)) {
            found = static_cast<size_t>(f.value - c->base);
            type = f.type;
        }
    }
    memo.scanned = pos;
    memo.found = found;
    memo.type = type;
    return nullptr;
}

/// The user-property map's latest live field of the name its kept lookup is of, found by going on
/// from where that lookup stopped (fields before it change only in their own space, or by
/// retiring and reviving, which drops the lookup). found: its value's offset, or 0 for none.
inline const char* resumeLookup(Container* c, const char* name, size_t nameLength, size_t& found,
                                uint8_t& type) noexcept {
    const UserPropsMap::Lookup& memo = userPropsOf(c).lookup;
    found = memo.found;
    type = memo.type;
    // Usually nothing was added since.
    return memo.scanned >= c->used ? nullptr : searchOn(c, name, nameLength, found, type);
}

/// The slot of the live field whose value is at offset `value`, for any type but a nested
/// container (whose views need its ordinal).
Slot slotOf(const Container* c, size_t value, uint8_t type) noexcept {
    Slot s;
    s.found = true;
    s.type = type;
    s.value = value;
    const int fixed = enc::fixedValueSize(type);
    // Strings and byte arrays: the stored length, just before the value.
    s.space = fixed >= 0 ? static_cast<size_t>(fixed) : enc::loadU32(c->base + value - 4);
    return s;
}

/// The user-property map's add: replaces the field of that name, in its own space or in a revived
/// retired one when the value fits there. Returns false when the value must be appended; `live`
/// is then the field to retire once the append succeeded. `written`: the value's offset when
/// true, 0 when the lookup kept already finds it.
bool replace(Container* c, const char* name, size_t nameLength, const Value& v, Slot& live,
             const char*& corrupt, size_t& written) noexcept {
    // The common case, a name written again with a value that fits (the content type set over
    // and over): the kept lookup finds its field without a search.
    if (!isNested(v.type) && remembers(c, name, nameLength)) {
        size_t found = 0;
        uint8_t type = 0;
        if (resumeLookup(c, name, nameLength, found, type) != nullptr)
            userPropsOf(c).lookup.scanned = 0;  // the search below reports what is wrong
        else if (found != 0 && !isNested(type)) {
            const Slot s = slotOf(c, found, type);
            if (fits(s, v)) {
                writeInto(c, s, v);
                written = 0;  // the lookup kept already finds it
                return true;
            }
        }
    }
    Slot revive;
    size_t ordinal = 0;
    enc::FieldRef f;
    for (size_t pos = enc::kHeaderSize; pos < c->used; pos = f.next) {
        corrupt = enc::decodeField(c->base, pos, c->used, true, false, f, true);
        if (corrupt != nullptr) return false;
        const size_t here = ordinal;
        if (isNested(f.type)) ++ordinal;
        if (f.nameLength != nameLength || !sameName(f.name, name, nameLength)) continue;
        Slot s;
        s.found = true;
        s.at = pos;
        s.type = f.type;
        s.value = static_cast<size_t>(f.value - c->base);
        s.space = f.type == SOLCLIENT_STRING ? f.valueLength - size_t{1} : f.valueLength;
        s.ordinal = here;
        if (!f.retired)
            live = s;
        else if (!revive.found && fits(s, v))
            revive = s;
    }
    if (fits(live, v)) {
        writeInto(c, live, v);
        written = live.value;
        return true;
    }
    if (!revive.found) return false;
    writeInto(c, revive, v);
    written = revive.value;
    c->base[revive.at] = revive.type;
    // Fields before the lookup's resume point changed.
    userPropsOf(c).lookup.scanned = 0;
    if (live.found) retire(c, live);
    return true;
}

/// Adds one field: type, name (maps), then the value. Either the whole field is written or nothing
/// changes.
solClient_returnCode_t addField(const char* op, solClient_opaqueContainer_pt h, const char* name,
                                const Value& v) noexcept {
    Container* c = asContainer(h);
    if (c == nullptr) return fail(SOLCLIENT_FAIL, op, "%s", badContainer(h));
    if (!c->writable()) return fail(SOLCLIENT_FAIL, op, "read-only container");
    size_t nameLen = 0;
    if (c->isMap()) {
        if (name == nullptr) return fail(SOLCLIENT_FAIL, op, "null field name");
        nameLen = std::strlen(name);
        if (nameLen > enc::kMaxNameLength)
            return fail(SOLCLIENT_FAIL, op, "field name of %zu bytes is longer than 65535",
                        nameLen);
    }
    if (v.bodyLength > enc::kMaxTotal) return fail(SOLCLIENT_FAIL, op, "value longer than 4 GiB");
    Slot live;
    if (c->role == Role::UserProps) {
        const char* corrupt = nullptr;
        size_t written = 0;
        if (replace(c, name, nameLen, v, live, corrupt, written)) {
            if (written != 0) remember(c, name, nameLen, written, v.type);
            return SOLCLIENT_OK;
        }
        if (corrupt != nullptr) return fail(SOLCLIENT_FAIL, op, "corrupt map: %s", corrupt);
    }
    const size_t nameBytes = c->isMap() ? 2 + nameLen + 1 : 0;
    const size_t need = 1 + nameBytes + v.encodedLength();
    if (need > enc::kMaxTotal - c->used)
        return fail(SOLCLIENT_FAIL, op, "the container would exceed 4 GiB");
    // The body and the name may lie in this container's own bytes (read from it). Growing retires
    // rather than frees the old buffer, and appending never overlaps used bytes.
    if (need > c->capacity - c->used) {
        if (c->role != Role::UserProps)
            return fail(SOLCLIENT_FAIL, op,
                        "field of %zu bytes does not fit (%zu of %zu bytes free)", need,
                        c->capacity - c->used, c->capacity);
        if (!grow(c, need))
            return outOfMemory(op, "out of memory growing the map to %zu bytes", c->used + need);
    }
    unsigned char* p = c->base + c->used;
    *p++ = v.type;
    if (c->isMap()) {
        enc::storeU16(p, static_cast<uint16_t>(nameLen));
        std::memcpy(p + 2, name, nameLen);
        p[2 + nameLen] = 0;
        p += nameBytes;
    }
    if (v.counted()) {
        enc::storeU32(p, static_cast<uint32_t>(v.bodyLength));
        p += 4;
    }
    v.writeBody(p);
    if (v.type == SOLCLIENT_STRING) p[v.bodyLength] = 0;
    c->used += need;
    enc::storeU32(c->base + 1, static_cast<uint32_t>(c->used));
    if (live.found) retire(c, live);
    if (c->role == Role::UserProps)
        remember(c, name, nameLen, static_cast<size_t>(p - c->base), v.type);
    return SOLCLIENT_OK;
}

template <typename T>
solClient_returnCode_t addScalar(const char* op, solClient_opaqueContainer_pt c, uint8_t type,
                                 T value, const char* name) noexcept {
    Value v;
    v.type = type;
    v.body = &value;
    v.bodyLength = sizeof value;
    return addField(op, c, name, v);
}

solClient_returnCode_t addCounted(const char* op, solClient_opaqueContainer_pt c, uint8_t type,
                                  const void* bytes, size_t length, const char* name) noexcept {
    if (length > UINT32_MAX - (type == SOLCLIENT_STRING ? 1u : 0u))
        return fail(SOLCLIENT_FAIL, op, "value longer than 4 GiB");
    Value v;
    v.type = type;
    v.body = bytes;
    v.bodyLength = length;
    return addField(op, c, name, v);
}

/// The view of the nested-container field with this ordinal, made on first visit.
Container* childView(Container* c, size_t ordinal, const enc::FieldRef& f) noexcept {
    if (ordinal < c->children.size() && c->children[ordinal] != nullptr)
        return c->children[ordinal];
    auto* v = injectedFailure() ? nullptr : new (std::nothrow) Container;
    if (v == nullptr) return nullptr;
    v->kind = enc::kindOfType(f.type);
    v->role = Role::Nested;
    v->base = const_cast<unsigned char*>(f.value);
    v->capacity = v->used = f.valueLength;
    try {
        if (ordinal >= c->children.size()) {
            mayGrow(c->children, ordinal + 1);
            c->children.resize(ordinal + 1, nullptr);
        }
    } catch (...) {
        delete v;
        return nullptr;
    }
    c->children[ordinal] = v;
    return v;
}

/// getNextField over bytes validated whole when the attachment view was made and unchanged since:
/// every length was checked then, so the field is read without checks.
solClient_returnCode_t nextValidated(Container* c, solClient_field* field,
                                     const char** name_p) noexcept {
    const size_t pos = c->cursor;
    if (pos >= c->used) return SOLCLIENT_EOS;
    const unsigned char* q = c->base + pos;
    const uint8_t type = *q++;
    const char* name = nullptr;
    if (c->isMap()) {
        const uint16_t n = enc::loadU16(q);
        name = reinterpret_cast<const char*>(q + 2);
        q += 2 + size_t{n} + 1;
    }
    solClient_field out;
    out.type = static_cast<solClient_fieldType>(type);
    // Every member of the value union starts at its first byte; the bytes past the value are 0.
    std::memset(&out.value, 0, sizeof out.value);
    switch (type) {
        case SOLCLIENT_BOOL:
            out.length = 1;
            out.value.boolean = *q != 0;
            q += 1;
            break;
        case SOLCLIENT_UINT8:
        case SOLCLIENT_INT8:
            out.length = 1;
            std::memcpy(&out.value, q, 1);
            q += 1;
            break;
        case SOLCLIENT_UINT16:
        case SOLCLIENT_INT16:
        case SOLCLIENT_WCHAR:
            out.length = 2;
            std::memcpy(&out.value, q, 2);
            q += 2;
            break;
        case SOLCLIENT_UINT32:
        case SOLCLIENT_INT32:
        case SOLCLIENT_FLOAT:
            out.length = 4;
            std::memcpy(&out.value, q, 4);
            q += 4;
            break;
        case SOLCLIENT_UINT64:
        case SOLCLIENT_INT64:
        case SOLCLIENT_DOUBLE:
            out.length = 8;
            std::memcpy(&out.value, q, 8);
            q += 8;
            break;
        case SOLCLIENT_STRING: {
            const uint32_t len = enc::loadU32(q);
            out.length = len + 1;
            out.value.string = reinterpret_cast<const char*>(q + 4);
            q += 4 + size_t{len} + 1;
            break;
        }
        case SOLCLIENT_BYTEARRAY: {
            const uint32_t len = enc::loadU32(q);
            out.length = len;
            out.value.bytearray = q + 4;
            q += 4 + size_t{len};
            break;
        }
        case SOLCLIENT_MAP:
        case SOLCLIENT_STREAM: {
            const uint32_t total = enc::loadU32(q + 1);
            out.length = total;
            // Handed out rewound; the next sibling's view follows this one's subtree.
            Container* v = &c->views[c->nestedOrdinal];
            v->cursor = enc::kHeaderSize;
            v->nestedOrdinal = v->firstChild;
            out.value.map = v;
            c->nestedOrdinal = v->subtreeEnd;
            q += total;
            break;
        }
        default:  // NULL: no value
            out.length = 0;
            break;
    }
    *field = out;
    if (name_p != nullptr) *name_p = name;
    c->cursor = static_cast<size_t>(q - c->base);
    return SOLCLIENT_OK;
}

/// getNextField over bytes that may have changed (caller memory, the user-property map): each
/// field is decoded with its bounds checked.
solClient_returnCode_t nextChecked(const char* op, Container* c, solClient_field* field,
                                   const char** name_p) noexcept {
    size_t pos = c->cursor;
    size_t ordinal = c->nestedOrdinal;
    enc::FieldRef f;
    // Retired fields of the user-property map are skipped; nested ones keep their ordinal.
    const bool marks = c->role == Role::UserProps;
    for (;;) {
        if (pos >= c->used) {
            c->cursor = pos;
            c->nestedOrdinal = ordinal;
            return SOLCLIENT_EOS;
        }
        if (const char* why = enc::decodeField(c->base, pos, c->used, c->isMap(), false, f, marks))
            return fail(SOLCLIENT_FAIL, op, "corrupt field at offset %zu: %s", pos, why);
        if (!f.retired) break;
        if (isNested(f.type)) ++ordinal;
        pos = f.next;
    }
    solClient_field out;
    out.type = static_cast<solClient_fieldType>(f.type);
    out.length = f.valueLength;
    // Every member of the value union starts at its first byte; the bytes past the value are 0.
    std::memset(&out.value, 0, sizeof out.value);
    switch (f.type) {
        case SOLCLIENT_BOOL: out.value.boolean = *f.value != 0; break;
        case SOLCLIENT_STRING:
            out.value.string = reinterpret_cast<const char*>(f.value);
            out.length = static_cast<uint32_t>(textLength(c, f) + 1);
            break;
        case SOLCLIENT_BYTEARRAY: out.value.bytearray = f.value; break;
        case SOLCLIENT_MAP:
        case SOLCLIENT_STREAM: {
            Container* v = childView(c, ordinal, f);
            if (v == nullptr) return outOfMemory(op, "out of memory for a nested view");
            // Handed out rewound, so every walk of the parent reads its nested fields whole.
            v->cursor = enc::kHeaderSize;
            v->nestedOrdinal = v->firstChild;
            out.value.map = v;
            ++ordinal;
            break;
        }
        default: std::memcpy(&out.value, f.value, f.valueLength); break;
    }
    *field = out;
    if (name_p != nullptr) *name_p = f.name;
    c->cursor = f.next;
    c->nestedOrdinal = ordinal;
    return SOLCLIENT_OK;
}

}  // namespace
}  // namespace solclient

using namespace solclient;

extern "C" {

SOLCLIENT_API solClient_returnCode_t
solClient_container_createMap(solClient_opaqueContainer_pt* map_p, char* mem, size_t size) {
    return create("solClient_container_createMap", map_p, mem, size, enc::kMapKind);
}

SOLCLIENT_API solClient_returnCode_t
solClient_container_createStream(solClient_opaqueContainer_pt* stream_p, char* mem, size_t size) {
    return create("solClient_container_createStream", stream_p, mem, size, enc::kStreamKind);
}

SOLCLIENT_API solClient_returnCode_t
solClient_container_closeMapStream(solClient_opaqueContainer_pt* container_p) {
    const char* op = "solClient_container_closeMapStream";
    if (container_p == nullptr) return fail(SOLCLIENT_FAIL, op, "null handle pointer");
    Container* c = asContainer(*container_p);
    if (c == nullptr) return fail(SOLCLIENT_FAIL, op, "%s", badContainer(*container_p));
    if (c->role == Role::Nested)
        return fail(SOLCLIENT_FAIL, op,
                    "a nested container belongs to the container it was read from");
    if (c->role == Role::UserProps)
        return fail(SOLCLIENT_FAIL, op, "the user-property map belongs to its message");
    destroyContainer(c);
    *container_p = nullptr;
    liveContainers.fetch_sub(1, std::memory_order_relaxed);
    return SOLCLIENT_OK;
}

SOLCLIENT_API solClient_returnCode_t solClient_container_rewind(solClient_opaqueContainer_pt h) {
    Container* c = asContainer(h);
    if (c == nullptr)
        return fail(SOLCLIENT_FAIL, "solClient_container_rewind", "%s", badContainer(h));
    c->cursor = enc::kHeaderSize;
    c->nestedOrdinal = c->firstChild;
    return SOLCLIENT_OK;
}

SOLCLIENT_API solClient_returnCode_t solClient_container_getNextField(
    solClient_opaqueContainer_pt h, solClient_field* field, size_t fieldSize, const char** name_p) {
    const char* op = "solClient_container_getNextField";
    Container* c = asContainer(h);
    if (c == nullptr) return fail(SOLCLIENT_FAIL, op, "%s", badContainer(h));
    if (field == nullptr) return fail(SOLCLIENT_FAIL, op, "null field pointer");
    if (fieldSize < sizeof(solClient_field))
        return fail(SOLCLIENT_FAIL, op, "field size %zu is smaller than %zu", fieldSize,
                    sizeof(solClient_field));
    return c->validated() ? nextValidated(c, field, name_p) : nextChecked(op, c, field, name_p);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_getStringPtr(
    solClient_opaqueContainer_pt h, const char** value_p, const char* name) {
    const char* op = "solClient_container_getStringPtr";
    Container* c = asContainer(h);
    if (c == nullptr) return fail(SOLCLIENT_FAIL, op, "%s", badContainer(h));
    if (value_p == nullptr) return fail(SOLCLIENT_FAIL, op, "null value pointer");
    if (name == nullptr) return fail(SOLCLIENT_FAIL, op, "null field name");
    if (!c->isMap()) return fail(SOLCLIENT_FAIL, op, "a stream has no named fields");
    const size_t nameLen = std::strlen(name);
    size_t foundAt = 0;
    uint8_t foundType = 0;
    if (c->role == Role::UserProps) {
        // A lookup of the name looked up last goes on from where that one stopped: setting the
        // content type over and over does not make reading it slower.
        UserPropsMap::Lookup& memo = userPropsOf(c).lookup;
        bool keep = true;
        if (!remembers(c, name, nameLen)) {
            try {
                mayGrow(memo.name, nameLen);
                memo.name.assign(name, nameLen);
            } catch (...) {
                keep = false;  // no memory for the name: searched once, not kept
            }
            memo.scanned = enc::kHeaderSize;
            memo.found = 0;
            memo.type = 0;
        }
        const char* why = resumeLookup(c, name, nameLen, foundAt, foundType);
        const size_t stop = memo.scanned;
        if (why != nullptr || !keep) memo.scanned = 0;
        if (why != nullptr)
            return fail(SOLCLIENT_FAIL, op, "corrupt field at offset %zu: %s", stop, why);
    } else {
        const bool validated = c->validated();
        enc::FieldRef f;
        for (size_t pos = enc::kHeaderSize; pos < c->used; pos = f.next) {
            if (validated)
                enc::decodeValidated(c->base, pos, true, f);
            else if (const char* why = enc::decodeField(c->base, pos, c->used, true, false, f))
                return fail(SOLCLIENT_FAIL, op, "corrupt field at offset %zu: %s", pos, why);
            if (f.nameLength == nameLen && sameName(f.name, name, nameLen)) {
                foundAt = static_cast<size_t>(f.value - c->base);
                foundType = f.type;
            }
        }
    }
    if (foundAt == 0) {
        *value_p = nullptr;
        return notFound(op, "no field named ", name, nameLen);
    }
    if (foundType != SOLCLIENT_STRING)
        return fail(SOLCLIENT_FAIL, op, "field '%.64s' holds type %u, not a string", name,
                    static_cast<unsigned>(foundType));
    *value_p = reinterpret_cast<const char*>(c->base + foundAt);
    return SOLCLIENT_OK;
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addString(solClient_opaqueContainer_pt c,
                                                                   const char* value,
                                                                   const char* name) {
    const char* op = "solClient_container_addString";
    if (value == nullptr) {
        if (asContainer(c) == nullptr) return fail(SOLCLIENT_FAIL, op, "%s", badContainer(c));
        return fail(SOLCLIENT_FAIL, op, "null string value");
    }
    return addCounted(op, c, SOLCLIENT_STRING, value, std::strlen(value), name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addByteArray(
    solClient_opaqueContainer_pt c, const uint8_t* value, uint32_t length, const char* name) {
    const char* op = "solClient_container_addByteArray";
    if (value == nullptr && length != 0) {
        if (asContainer(c) == nullptr) return fail(SOLCLIENT_FAIL, op, "%s", badContainer(c));
        return fail(SOLCLIENT_FAIL, op, "null bytes with length %u", length);
    }
    return addCounted(op, c, SOLCLIENT_BYTEARRAY, value, length, name);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addContainer(
    solClient_opaqueContainer_pt c, solClient_opaqueContainer_pt subHandle, const char* name) {
    const char* op = "solClient_container_addContainer";
    if (asContainer(c) == nullptr) return fail(SOLCLIENT_FAIL, op, "%s", badContainer(c));
    Container* sub = asContainer(subHandle);
    if (sub == nullptr)
        return fail(SOLCLIENT_FAIL, op, "sub-container: %s", badContainer(subHandle));
    if (subHandle == c) return fail(SOLCLIENT_FAIL, op, "a container cannot be added to itself");
    Value v;
    v.type = sub->isMap() ? SOLCLIENT_MAP : SOLCLIENT_STREAM;
    // A user-property map leaves as a plain encoding; any other container as it is.
    v.bodyLength = exportLength(*sub);
    if (sub->loose)
        v.exportOf = sub;
    else
        v.body = sub->base;
    return addField(op, c, name, v);
}

SOLCLIENT_API solClient_returnCode_t solClient_container_addBoolean(solClient_opaqueContainer_pt c,
                                                                    solClient_bool_t value,
                                                                    const char* name) {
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
    Value v;
    v.type = SOLCLIENT_NULL;
    return addField("solClient_container_addNull", c, name, v);
}

SOLCLIENT_API int64_t solClientTest_containerLength(solClient_opaqueContainer_pt h) {
    const Container* c = asContainer(h);
    return c != nullptr ? static_cast<int64_t>(c->used) : -1;
}

}  // extern "C"
