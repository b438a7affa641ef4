// Field records: the values adds write and the records getNextField hands out (fields.cpp), and
// what the user-property map adds to both (user_properties.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "solclient/internal.h"

namespace solclient {

inline bool isNested(uint8_t type) noexcept {
    return type == SOLCLIENT_MAP || type == SOLCLIENT_STREAM;
}

/// Text bytes of a string field: up to the first NUL in the user-property map once it holds
/// filler, else the stored length.
inline size_t textLength(const Container* c, const enc::FieldRef& f) noexcept {
    const size_t stored = f.valueLength - size_t{1};
    if (!c->loose) return stored;
    const void* nul = std::memchr(f.value, 0, stored);
    return nul != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - f.value)
                          : stored;
}

/// memmove for the short values most adds write (content types, numbers): every byte is loaded
/// before any is stored, so source and destination may overlap, and no library call is made.
inline void moveBytes(unsigned char* to, const void* from, size_t n) noexcept {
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
inline bool sameName(const char* a, const char* b, size_t n) noexcept {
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
    /// Whether the bytes it is read from lie anywhere in [from, to).
    bool readsFrom(const unsigned char* from, const unsigned char* to) const noexcept {
        const auto* start = static_cast<const unsigned char*>(
            exportOf != nullptr ? static_cast<const void*>(exportOf->base) : body);
        const size_t n = exportOf != nullptr ? exportOf->used : bodyLength;
        // Compared as addresses: the source is unrelated memory in every other case.
        const auto a = reinterpret_cast<uintptr_t>(start), lo = reinterpret_cast<uintptr_t>(from),
                   hi = reinterpret_cast<uintptr_t>(to);
        return n != 0 && a < hi && lo < a + n;
    }
};

/// Bytes before a field's value: the type code and, in a map, the name with its length and NUL.
inline size_t fieldHead(bool inMap, size_t nameLength) noexcept {
    return 1 + (inMap ? 2 + nameLength + 1 : 0);
}

/// Writes a whole field at p: type, name (maps), then the value. A string gets `space` stored text
/// bytes (at least its own): its text, its NUL, then zero filler. Returns the offset of the value's
/// body from p. The name must not lie in the bytes written before it.
size_t writeField(unsigned char* p, bool inMap, const char* name, size_t nameLength, const Value& v,
                  size_t space) noexcept;

/// getNextField on a container whose handle and arguments were checked.
solClient_returnCode_t readNextField(const char* op, Container* c, solClient_field* field,
                                     const char** name_p) noexcept;

// --- The user-property map (user_properties.cpp) -------------------------------------------------

/// A new, empty user-property map for a size hint; null when there is no memory for it.
UserPropsMap* newUserProps(size_t hint) noexcept;

/// The user-property map's add: writes the value under the name, replacing the field of that name
/// if there is one (see internal.h for where it goes).
solClient_returnCode_t addProperty(const char* op, Container* c, const char* name,
                                   size_t nameLength, const Value& v) noexcept;

/// The user-property map's lookup of the latest live field of a name: its value's offset (0: none)
/// and type. Fails only on a corrupt map.
solClient_returnCode_t findProperty(const char* op, Container* c, const char* name,
                                    size_t nameLength, size_t& found, uint8_t& type) noexcept;

}  // namespace solclient
