// The user-property map: one growable map per message that holds each name once, its fields
// placed so that rewriting a name keeps the map bounded, and its bytes compacted where they leave
// it.

#include <algorithm>
#include <cstring>
#include <new>

#include "solclient/fields.h"
#include "solclient/internal.h"

namespace solclient {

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

/// Grows the map's buffer to hold at least `need` more bytes. Earlier buffers are retired, not
/// freed, so text and views lent from them stay valid.
bool grow(Container* c, size_t need) noexcept {
    size_t cap = c->capacity > enc::kMaxTotal / 2 ? enc::kMaxTotal : c->capacity * 2;
    if (cap < c->used + need) cap = c->used + need;
    UserPropsMap& props = userPropsOf(c);
    Block fresh = Block::allocate(cap + 1, true);
    if (!fresh) return false;
    try {
        mayGrow(props.retired, props.retired.size() + 1);
        props.retired.push_back(std::move(props.own));
    } catch (...) {
        return false;
    }
    std::memcpy(fresh.data(), c->base, c->used);
    props.own = std::move(fresh);
    c->base = props.own.data();
    c->capacity = cap;
    return true;
}

/// Re-points the view of a nested field whose bytes were written over, and every view read from
/// it, to what they now stand for (views whose fields are gone read as empty containers). The work
/// list is threaded through the views, so this needs no allocation.
void repointViews(Container* c, size_t ordinal, unsigned char* bytes, uint32_t length) noexcept {
    if (ordinal >= c->children.size() || c->children[ordinal] == nullptr) return;
    Container* v = c->children[ordinal];
    v->kind = bytes[0];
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

/// A field of the map a replacement may write into.
struct Slot {
    bool found = false;
    size_t at = 0;       ///< offset of its type code
    uint8_t type = 0;    ///< without the retired mark
    size_t value = 0;    ///< offset of its value (after the length of a string or byte array)
    size_t space = 0;    ///< strings: stored text bytes; others: value bytes
    size_t ordinal = 0;  ///< among nested-container fields, when it is one
};

/// Whether v can be written over the live field's value: the same type, and a string no longer
/// than the stored one or any other value of exactly the same length.
bool fitsInPlace(const Slot& s, const Value& v) noexcept {
    if (!Choices::writeInPlace || !s.found || s.type != v.type) return false;
    return v.type == SOLCLIENT_STRING ? v.bodyLength <= s.space : v.bodyLength == s.space;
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

// --- Where a value goes ---------------------------------------------------------------------------
//
// A region is the room one placement took: a field and the pads after it, which take the bytes
// the value does not need (a string takes its region whole, its text followed by zero filler).
// Regions never merge or split: when a field is retired, its region is one that a later value of
// the name and of its class (strings, nested containers, the rest) may take whole. A value that
// fits no retired region of its name is appended in a region of up to twice its size and twice
// the name's largest region of its class, so a name's regions grow geometrically and the map holds
// a small multiple of the longest value each name held, whatever the order of writes.

/// The class of a type code: strings, nested containers, the rest. A region takes values of its
/// field's class only, so text lent from a string always reads some string of its name, and a
/// placement keeps the count of nested fields.
int classOf(uint8_t type) noexcept { return type == SOLCLIENT_STRING ? 1 : isNested(type) ? 2 : 0; }

/// Bytes of a field of the value under a name of that length in the map.
size_t fieldBytes(size_t nameLength, const Value& v) noexcept {
    return fieldHead(true, nameLength) + v.encodedLength();
}

/// A field of the name with the pads after it.
struct Region {
    size_t at = 0;       ///< offset of its field's type code; 0: none
    size_t end = 0;      ///< offset just past its last pad
    uint8_t type = 0;    ///< its field's type code
    size_t ordinal = 0;  ///< its field's ordinal among nested-container fields
    bool live = false;   ///< its field is the live one
};

/// Whether the value can be placed in the retired region: one of its class, which it fills
/// exactly or with room for a pad (a string: any room, as filler), and not over the bytes the
/// value is read from.
bool fitsRegion(const Container* c, const Region& r, const Value& v, size_t need) noexcept {
    if (r.live || classOf(r.type) != classOf(v.type)) return false;
    const size_t room = r.end - r.at;
    const bool fits =
        v.type == SOLCLIENT_STRING ? room >= need : room == need || room >= need + enc::kPadHeader;
    return fits && !v.readsFrom(c->base + r.at, c->base + r.end);
}

/// Places the value in `bytes` at offset `at`: the field, then a pad taking what it leaves. A
/// nested value's view (at `ordinal`) is re-pointed to it. Returns the offset of the value's body.
size_t place(Container* c, size_t at, size_t bytes, size_t ordinal, const char* name,
             size_t nameLength, const Value& v) noexcept {
    unsigned char* p = c->base + at;
    const size_t need = fieldBytes(nameLength, v);
    const bool isString = v.type == SOLCLIENT_STRING;
    const size_t body =
        at + writeField(p, true, name, nameLength, v, v.bodyLength + (isString ? bytes - need : 0));
    if (!isString && bytes > need) {
        p[need] = enc::kPadCode;
        enc::storeU32(p + need + 1, static_cast<uint32_t>(bytes - need - enc::kPadHeader));
    }
    if (isNested(v.type))
        repointViews(c, ordinal, c->base + body, static_cast<uint32_t>(v.bodyLength));
    if (bytes > need) c->loose = true;
    return body;
}

/// The bytes an appended region takes: up to twice the value's field, as far as twice the name's
/// largest region of its class reaches, with room for a pad after a value that is no string.
size_t appendedRegion(const Value& v, size_t need, size_t largest) noexcept {
    size_t bytes = need;
    if (largest != 0) bytes = std::max(need, std::min(2 * largest, 2 * need));
    if (v.type != SOLCLIENT_STRING && bytes > need && bytes - need < enc::kPadHeader)
        bytes = need + enc::kPadHeader;
    return bytes;
}

/// What a full search of the map finds for an add of the name.
struct Search {
    Slot live;           ///< the name's live field, if any
    Region fit;          ///< the first retired region of the name the value fits, if any
    size_t largest = 0;  ///< bytes of the name's largest region of the value's class
    size_t nested = 0;   ///< nested-container fields in the map: the ordinal of one appended
};

/// Searches every field for the name's live field and regions. Returns null or why the map is
/// corrupt.
const char* search(Container* c, const char* name, size_t nameLength, const Value& v, size_t need,
                   Search& out) noexcept {
    Region region;  // the name's region being measured, if the last field was the name's
    const auto close = [&] {
        if (region.at == 0) return;
        if (classOf(region.type) == classOf(v.type) && region.end - region.at > out.largest)
            out.largest = region.end - region.at;
        if (out.fit.at == 0 && fitsRegion(c, region, v, need)) out.fit = region;
        region = Region();
    };
    size_t ordinal = 0;
    enc::FieldRef f;
    for (size_t pos = enc::kHeaderSize; pos < c->used; pos = f.next) {
        if (const char* why = enc::decodeField(c->base, pos, c->used, true, false, f, true))
            return why;
        if (f.type == enc::kPadCode) {
            if (region.at != 0) region.end = f.next;
            continue;
        }
        close();
        const size_t here = ordinal;
        if (isNested(f.type)) ++ordinal;
        if (f.nameLength != nameLength || !sameName(f.name, name, nameLength)) continue;
        region.at = pos;
        region.end = f.next;
        region.type = f.type;
        region.ordinal = here;
        region.live = !f.retired;
        if (region.live) {
            Slot& s = out.live;
            s.found = true;
            s.at = pos;
            s.type = f.type;
            s.value = static_cast<size_t>(f.value - c->base);
            s.space = f.type == SOLCLIENT_STRING ? f.valueLength - size_t{1} : f.valueLength;
            s.ordinal = here;
        }
    }
    close();
    out.nested = ordinal;
    return nullptr;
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

/// The user-property map's add, once the kept lookup of the name finds its live field and the
/// value fits there: written in place with no search. False when it cannot be.
bool rewriteRemembered(Container* c, const char* name, size_t nameLength, const Value& v) noexcept {
    if (!Choices::writeInPlace || isNested(v.type) || !remembers(c, name, nameLength)) return false;
    size_t found = 0;
    uint8_t type = 0;
    if (resumeLookup(c, name, nameLength, found, type) != nullptr) {
        userPropsOf(c).lookup.scanned = 0;  // the full search reports what is wrong
        return false;
    }
    if (found == 0 || isNested(type)) return false;
    const Slot s = slotOf(c, found, type);
    if (!fitsInPlace(s, v)) return false;
    writeInto(c, s, v);
    return true;
}

}  // namespace

UserPropsMap* newUserProps(size_t hint) noexcept {
    size_t cap = hint < Choices::propsMinBytes ? Choices::propsMinBytes : hint;
    if (cap > Choices::propsMaxInitialBytes) cap = Choices::propsMaxInitialBytes;
    auto* c = injectedFailure() ? nullptr : new (std::nothrow) UserPropsMap;
    if (c == nullptr) return nullptr;
    c->own = Block::allocate(cap + 1, true);
    if (!c->own) {
        dispose(c);
        return nullptr;
    }
    c->kind = enc::kMapKind;
    c->role = Role::UserProps;
    c->endCode = Choices::endCode(takeSerials());
    c->base = c->own.data();
    c->capacity = cap;
    c->used = enc::kHeaderSize;
    enc::storeHeader(c->base, enc::kMapKind, static_cast<uint32_t>(enc::kHeaderSize));
    return c;
}

solClient_returnCode_t addProperty(const char* op, Container* c, const char* name,
                                   size_t nameLength, const Value& v) noexcept {
    // The common case, a name written again with a value that fits (the content type set over
    // and over): the kept lookup finds its field without a search.
    if (rewriteRemembered(c, name, nameLength, v)) return SOLCLIENT_OK;
    const size_t need = fieldBytes(nameLength, v);
    Search found;
    if (const char* why = search(c, name, nameLength, v, need, found))
        return fail(op, "corrupt map: %s", why);
    const Slot& live = found.live;
    size_t written = 0;
    if (fitsInPlace(live, v)) {
        writeInto(c, live, v);
        written = live.value;
    } else if (found.fit.at != 0) {
        const Region& r = found.fit;
        written = place(c, r.at, r.end - r.at, r.ordinal, name, nameLength, v);
        // Fields before the kept lookup's resume point changed.
        userPropsOf(c).lookup.scanned = 0;
    } else {
        size_t bytes = appendedRegion(v, need, found.largest);
        if (bytes > enc::kMaxTotal - c->used) bytes = need;  // no room for growth: no slack
        if (bytes > enc::kMaxTotal - c->used) return fail(op, "the container would exceed 4 GiB");
        // The body and the name may lie in this map's own bytes (read from it). Growing retires
        // rather than frees the old buffer, and appending never overlaps used bytes.
        if (bytes > c->capacity - c->used && !grow(c, bytes))
            return outOfMemory(op, "out of memory growing the map to %zu bytes", c->used + bytes);
        written = place(c, c->used, bytes, found.nested, name, nameLength, v);
        c->used += bytes;
        enc::storeU32(c->base + 1, static_cast<uint32_t>(c->used));
    }
    if (live.found && written != live.value) retire(c, live);
    remember(c, name, nameLength, written, v.type);
    return SOLCLIENT_OK;
}

solClient_returnCode_t findProperty(const char* op, Container* c, const char* name,
                                    size_t nameLength, size_t& found, uint8_t& type) noexcept {
    // A lookup of the name looked up last goes on from where that one stopped: setting the
    // content type over and over does not make reading it slower.
    UserPropsMap::Lookup& memo = userPropsOf(c).lookup;
    bool keep = true;
    if (!remembers(c, name, nameLength)) {
        try {
            mayGrow(memo.name, nameLength);
            memo.name.assign(name, nameLength);
        } catch (...) {
            keep = false;  // no memory for the name: searched once, not kept
        }
        memo.scanned = enc::kHeaderSize;
        memo.found = 0;
        memo.type = 0;
    }
    const char* why = resumeLookup(c, name, nameLength, found, type);
    const size_t stop = memo.scanned;
    if (why != nullptr || !keep) memo.scanned = 0;
    if (why != nullptr) return fail(op, "corrupt field at offset %zu: %s", stop, why);
    return SOLCLIENT_OK;
}

}  // namespace solclient
