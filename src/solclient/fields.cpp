// Field records: writing a field's bytes, and reading one into the record getNextField hands out.

#include "solclient/fields.h"

#include <cstring>
#include <new>

namespace solclient {

size_t writeField(unsigned char* p, bool inMap, const char* name, size_t nameLength, const Value& v,
                  size_t space) noexcept {
    unsigned char* q = p;
    *q++ = v.type;
    if (inMap) {
        enc::storeU16(q, static_cast<uint16_t>(nameLength));
        // The name may be this field's own, read from it before.
        std::memmove(q + 2, name, nameLength);
        q[2 + nameLength] = 0;
        q += 2 + nameLength + 1;
    }
    const bool isString = v.type == SOLCLIENT_STRING;
    if (v.counted()) {
        enc::storeU32(q, static_cast<uint32_t>(isString ? space : v.bodyLength));
        q += 4;
    }
    const size_t body = static_cast<size_t>(q - p);
    v.writeBody(q);
    if (isString) std::memset(q + v.bodyLength, 0, space - v.bodyLength + 1);
    return body;
}

namespace {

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
    v->endCode = Choices::endCode(takeSerials());
    try {
        if (ordinal >= c->children.size()) {
            mayGrow(c->children, ordinal + 1);
            c->children.resize(ordinal + 1, nullptr);
        }
    } catch (...) {
        dispose(v);
        return nullptr;
    }
    c->children[ordinal] = v;
    return v;
}

/// Reads a number from its little-endian bytes at q into the record's member of its type, so that
/// the member holds it on every host; returns the end of its bytes.
template <typename T>
inline const unsigned char* readNumber(const unsigned char* q, T& member,
                                       uint32_t& length) noexcept {
    member = enc::loadNumber<T>(q);
    length = sizeof(T);
    return q + sizeof(T);
}

/// Reads the value at q of a field of bytes validated whole, of any type but a nested container,
/// into the record, whose value was cleared; returns the end of the value. A fixed-size value
/// reads only its own bytes, so the checked reading uses this for those too.
inline const unsigned char* readValue(uint8_t type, const unsigned char* q,
                                      solClient_field& out) noexcept {
    switch (type) {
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
        case SOLCLIENT_BOOL:
            out.length = 1;
            out.value.boolean = *q != 0;
            q += 1;
            break;
        case SOLCLIENT_UINT8: q = readNumber(q, out.value.uint8, out.length); break;
        case SOLCLIENT_INT8: q = readNumber(q, out.value.int8, out.length); break;
        case SOLCLIENT_UINT16: q = readNumber(q, out.value.uint16, out.length); break;
        case SOLCLIENT_INT16: q = readNumber(q, out.value.int16, out.length); break;
        case SOLCLIENT_WCHAR: q = readNumber(q, out.value.wchar, out.length); break;
        case SOLCLIENT_UINT32: q = readNumber(q, out.value.uint32, out.length); break;
        case SOLCLIENT_INT32: q = readNumber(q, out.value.int32, out.length); break;
        case SOLCLIENT_FLOAT: q = readNumber(q, out.value.float32, out.length); break;
        case SOLCLIENT_UINT64: q = readNumber(q, out.value.uint64, out.length); break;
        case SOLCLIENT_INT64: q = readNumber(q, out.value.int64, out.length); break;
        case SOLCLIENT_DOUBLE: q = readNumber(q, out.value.float64, out.length); break;
        default:  // NULL
            out.length = 0;
            break;
    }
    return q;
}

/// getNextField over bytes validated whole when the attachment view was made and unchanged since:
/// every length was checked then, so the field is read without checks.
solClient_returnCode_t nextValidated(Container* c, solClient_field* field,
                                     const char** name_p) noexcept {
    const size_t pos = c->cursor;
    if (pos >= c->used) return c->endCode;
    const unsigned char* q = c->base + pos;
    const uint8_t type = *q++;
    const char* name = nullptr;
    if (c->isMap()) {
        const uint16_t n = enc::loadU16(q);
        name = reinterpret_cast<const char*>(q + 2);
        q += 2 + size_t{n} + 1;
    }
    // Written in place: a record built here and copied out costs more at every field.
    field->type = static_cast<solClient_fieldType>(type);
    // Cleared first, so the bytes past the value's member are 0.
    std::memset(&field->value, 0, sizeof field->value);
    if (isNested(type)) {
        const uint32_t total = enc::loadU32(q + 1);
        field->length = total;
        // Handed out rewound; the next sibling's view follows this one's subtree.
        Container* v = &c->views[c->nestedOrdinal];
        v->cursor = enc::kHeaderSize;
        v->nestedOrdinal = v->firstChild;
        field->value.map = v;
        c->nestedOrdinal = v->subtreeEnd;
        q += total;
    } else {
        q = readValue(type, q, *field);
    }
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
            return c->endCode;
        }
        if (const char* why = enc::decodeField(c->base, pos, c->used, c->isMap(), false, f, marks))
            return fail(op, "corrupt field at offset %zu: %s", pos, why);
        if (!f.retired) break;
        if (isNested(f.type)) ++ordinal;
        pos = f.next;
    }
    // A nested field's view is made before anything is written: a failure changes nothing.
    Container* view = nullptr;
    if (isNested(f.type)) {
        view = childView(c, ordinal, f);
        if (view == nullptr) return outOfMemory(op, "out of memory for a nested view");
        // Handed out rewound, so every walk of the parent reads its nested fields whole.
        view->cursor = enc::kHeaderSize;
        view->nestedOrdinal = view->firstChild;
        ++ordinal;
    }
    // Written in place, as in nextValidated.
    field->type = static_cast<solClient_fieldType>(f.type);
    field->length = f.valueLength;
    // Cleared first, so the bytes past the value's member are 0.
    std::memset(&field->value, 0, sizeof field->value);
    switch (f.type) {
        case SOLCLIENT_STRING:
            field->value.string = reinterpret_cast<const char*>(f.value);
            field->length = static_cast<uint32_t>(textLength(c, f) + 1);
            break;
        case SOLCLIENT_BYTEARRAY: field->value.bytearray = f.value; break;
        case SOLCLIENT_MAP:
        case SOLCLIENT_STREAM: field->value.map = view; break;
        default: readValue(f.type, f.value, *field); break;
    }
    if (name_p != nullptr) *name_p = f.name;
    c->cursor = f.next;
    c->nestedOrdinal = ordinal;
    return SOLCLIENT_OK;
}

}  // namespace

solClient_returnCode_t readNextField(const char* op, Container* c, solClient_field* field,
                                     const char** name_p) noexcept {
    return c->validated() ? nextValidated(c, field, name_p) : nextChecked(op, c, field, name_p);
}

}  // namespace solclient
