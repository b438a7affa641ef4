// The byte encoding of structured containers (maps and streams).
//
// One encoding serves every place a container lives: caller memory, the user-property map, nested
// fields and binary attachments. All numbers are little-endian and unaligned, whatever the host.
//
//   container := header field*
//   header    := [u8 kind: 0xD1 map | 0xD2 stream] [u32 total length, header included]
//   field     := [u8 type code] name? value
//   name      := [u16 N] [N name bytes, none of them NUL] [NUL]        (maps only; streams: none)
//   value, by type code:
//     BOOL(0) UINT8(1) INT8(2)          1 byte (BOOL is stored as 0 or 1)
//     UINT16(3) INT16(4) WCHAR(9)       2 bytes
//     UINT32(5) INT32(6) FLOAT(12)      4 bytes
//     UINT64(7) INT64(8) DOUBLE(13)     8 bytes
//     STRING(10)                        [u32 L] [L text bytes, none of them NUL] [NUL]
//     BYTEARRAY(11)                     [u32 L] [L bytes]
//     MAP(14) STREAM(15)                a whole nested container (header + fields); its kind byte
//                                       matches the type code and its length fits in the parent
//     NULL(16)                          nothing
//
// A valid encoding is exactly one container whose total length equals the byte count given, whose
// fields tile its body with no gap or trailing bytes, recursively. Anything else is refused:
// unknown type codes, bad kind bytes, lengths that overflow or run past the enclosing container,
// missing terminators, NULs inside names or strings. Total lengths are 32-bit, so a container
// holds at most 4 GiB - 1.
//
// The user-property map alone, while it lives in its message, may also hold retired fields (type
// code with kRetiredMark set), pads (kPadCode, a 32-bit length and that many bytes, no name: room
// that belongs to the field before them) and strings whose text ends at a NUL before their stored
// length (zero filler up to the stored length). Its bytes leave it only compacted into the encoding
// above.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

namespace solclient {
/// Counts one allocation about to be made (error.cpp); true when the armed failure falls on it.
bool injectedFailure() noexcept;
}  // namespace solclient

namespace solclient::enc {

constexpr uint8_t kMapKind = 0xD1;
constexpr uint8_t kStreamKind = 0xD2;
constexpr size_t kHeaderSize = 5;
constexpr size_t kMaxTotal = UINT32_MAX;
constexpr size_t kMaxNameLength = 0xFFFF;
constexpr uint8_t kMaxTypeCode = 16;
/// Set on the type code of a retired field of the user-property map.
constexpr uint8_t kRetiredMark = 0x80;
/// The type code of a pad in the user-property map; decoded as a retired field of that type.
constexpr uint8_t kPadCode = 0xFF;
/// Bytes of a pad with nothing after its length.
constexpr size_t kPadHeader = 5;

// Byte by byte, which GCC and Clang compile to one load or store (byte-reversing on big-endian).
inline uint16_t loadU16(const unsigned char* p) noexcept {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t loadU32(const unsigned char* p) noexcept {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t loadU64(const unsigned char* p) noexcept {
    return uint64_t{loadU32(p)} | uint64_t{loadU32(p + 4)} << 32;
}
inline void storeU16(unsigned char* p, uint16_t v) noexcept {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
inline void storeU32(unsigned char* p, uint32_t v) noexcept {
    storeU16(p, static_cast<uint16_t>(v));
    storeU16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void storeU64(unsigned char* p, uint64_t v) noexcept {
    storeU32(p, static_cast<uint32_t>(v));
    storeU32(p + 4, static_cast<uint32_t>(v >> 32));
}

/// Integer and floating types of 1, 2, 4 or 8 bytes, bool aside: the numbers fields hold.
template <typename T>
constexpr bool kNumber = std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && sizeof(T) <= 8 &&
                         (sizeof(T) & (sizeof(T) - 1)) == 0;

/// The unsigned integer of N bytes.
template <size_t N>
using Bits = std::conditional_t<
    N == 1, uint8_t,
    std::conditional_t<N == 2, uint16_t, std::conditional_t<N == 4, uint32_t, uint64_t>>>;

/// A number of any integer or floating type of 1, 2, 4 or 8 bytes from its little-endian bytes;
/// a float or double by its bit pattern (the integers' byte order on every host supported).
template <typename T>
inline T loadNumber(const unsigned char* p) noexcept {
    static_assert(kNumber<T>, "a number of 1, 2, 4 or 8 bytes");
    Bits<sizeof(T)> bits;
    if constexpr (sizeof(T) == 1)
        bits = p[0];
    else if constexpr (sizeof(T) == 2)
        bits = loadU16(p);
    else if constexpr (sizeof(T) == 4)
        bits = loadU32(p);
    else
        bits = loadU64(p);
    T v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

/// Writes a number as loadNumber reads it.
template <typename T>
inline void storeNumber(unsigned char* p, T v) noexcept {
    static_assert(kNumber<T>, "a number of 1, 2, 4 or 8 bytes");
    Bits<sizeof(T)> bits;
    std::memcpy(&bits, &v, sizeof v);
    if constexpr (sizeof(T) == 1)
        p[0] = bits;
    else if constexpr (sizeof(T) == 2)
        storeU16(p, bits);
    else if constexpr (sizeof(T) == 4)
        storeU32(p, bits);
    else
        storeU64(p, bits);
}

/// Writes a container header: kind and total length.
inline void storeHeader(unsigned char* p, uint8_t kind, uint32_t total) noexcept {
    p[0] = kind;
    storeU32(p + 1, total);
}

/// Size of a fixed-size value, or -1 for the variable-size types (STRING, BYTEARRAY, MAP,
/// STREAM) and unknown codes.
inline int fixedValueSize(uint8_t type) noexcept {
    // By type code: BOOL..INT64, WCHAR, STRING, BYTEARRAY, FLOAT, DOUBLE, MAP, STREAM, NULL.
    static constexpr int8_t kSizes[kMaxTypeCode + 1] = {1, 1,  1,  2, 2, 4,  4,  8, 8,
                                                        2, -1, -1, 4, 8, -1, -1, 0};
    return type <= kMaxTypeCode ? kSizes[type] : -1;
}

/// The kind byte a nested container of this type code has (MAP/STREAM), or 0.
inline uint8_t kindOfType(uint8_t type) noexcept {
    return type == 14 ? kMapKind : type == 15 ? kStreamKind : 0;
}

/// True when s[0..n) holds no NUL. Short texts (most names and strings) are checked a word at a
/// time in place, overlapping words covering the tail; long ones by memchr.
inline bool noNul(const unsigned char* s, size_t n) noexcept {
    constexpr uint64_t kOnes64 = 0x0101010101010101, kHighs64 = 0x8080808080808080;
    constexpr uint32_t kOnes32 = 0x01010101, kHighs32 = 0x80808080;
    // Nonzero exactly when some byte of w is zero, whichever it is: host order will do.
    const auto zero64 = [](const unsigned char* q) {
        uint64_t w;
        std::memcpy(&w, q, sizeof w);
        return ((w - kOnes64) & ~w & kHighs64) != 0;
    };
    const auto zero32 = [](const unsigned char* q) {
        return ((loadU32(q) - kOnes32) & ~loadU32(q) & kHighs32) != 0;
    };
    if (n > 64) return std::memchr(s, 0, n) == nullptr;
    if (n >= 8) {
        size_t i = 0;
        for (; i + 8 <= n; i += 8)
            if (zero64(s + i)) return false;
        return i == n || !zero64(s + n - 8);
    }
    if (n >= 4) return !zero32(s) && !zero32(s + n - 4);
    for (size_t i = 0; i < n; ++i)
        if (s[i] == 0) return false;
    return true;
}

/// True when s[n] is NUL and s[0..n) holds none: a name's or string's text and its terminator,
/// where `readable` bytes from s (at least n + 1) may be read. A text of fewer than 8 bytes is
/// checked with one word: its first NUL must be byte n.
inline bool endsAtNul(const unsigned char* s, size_t n, size_t readable) noexcept {
#if defined(__GNUC__)
    if (n < 8 && readable >= 8) {
        // Loaded little-endian, so byte i of the text is bits 8i..8i+7 on every host.
        const uint64_t w = loadU64(s);
        // Flags each zero byte, and possibly bytes after one (a borrow): the lowest flag is exact.
        const uint64_t zeros = (w - 0x0101010101010101) & ~w & 0x8080808080808080;
        return zeros != 0 && static_cast<size_t>(__builtin_ctzll(zeros)) >> 3 == n;
    }
#endif
    return s[n] == 0 && noNul(s, n);
}

/// One field located in an encoding. Pointers point into the bytes decoded.
struct FieldRef {
    uint8_t type = 0;
    const char* name = nullptr;  ///< maps: NUL-terminated name; streams: null
    uint16_t nameLength = 0;
    const unsigned char* value = nullptr;  ///< strings/byte arrays: the bytes after the length
    uint32_t valueLength = 0;  ///< strings: stored text bytes + NUL; containers: total length
    size_t next = 0;           ///< offset just past the field
    bool retired = false;      ///< only when decoded with marks
};

/// Decodes the field at offset pos of base, which must end by offset end. Every read is bounds
/// checked, so it is safe on any bytes. strict additionally checks that names and strings hold no
/// NUL (a linear scan); readers of bytes already validated or written by this library skip it.
/// Nested containers are checked only as far as their header. marks (the user-property map only)
/// accepts a type code with kRetiredMark as a retired field of that type, and a pad as a retired
/// field of type kPadCode without a name. Returns null or the reason. Inline: readers call it once
/// per field.
inline const char* decodeField(const unsigned char* base, size_t pos, size_t end, bool inMap,
                               bool strict, FieldRef& out, bool marks = false) noexcept {
    // Every step compares a needed length with the bytes left (end - pos), never pos + n with end,
    // so no sum can overflow.
    if (pos >= end) return "field runs past its container";
    uint8_t type = base[pos++];
    if (marks && type == kPadCode) {
        if (end - pos < 4) return "pad length runs past its container";
        const uint32_t len = loadU32(base + pos);
        if (end - pos - 4 < len) return "pad runs past its container";
        out.retired = true;
        out.type = kPadCode;
        out.name = nullptr;
        out.nameLength = 0;
        out.value = base + pos + 4;
        out.valueLength = len;
        out.next = pos + 4 + len;
        return nullptr;
    }
    out.retired = marks && (type & kRetiredMark) != 0;
    if (out.retired) type = static_cast<uint8_t>(type & ~kRetiredMark);
    if (type > kMaxTypeCode) return "unknown field type code";
    out.type = type;
    out.name = nullptr;
    out.nameLength = 0;
    if (inMap) {
        if (end - pos < 2) return "field name length runs past its container";
        const uint16_t n = loadU16(base + pos);
        pos += 2;
        if (end - pos < size_t{n} + 1) return "field name runs past its container";
        const char* name = reinterpret_cast<const char*>(base + pos);
        if (name[n] != '\0') return "field name is not NUL-terminated";
        if (strict && std::memchr(name, 0, n) != nullptr) return "field name holds a NUL";
        out.name = name;
        out.nameLength = n;
        pos += size_t{n} + 1;
    }
    const int fixed = fixedValueSize(type);
    if (fixed >= 0) {
        if (end - pos < static_cast<size_t>(fixed)) return "field value runs past its container";
        out.value = base + pos;
        out.valueLength = static_cast<uint32_t>(fixed);
        out.next = pos + static_cast<size_t>(fixed);
        return nullptr;
    }
    if (type == 10 || type == 11) {
        if (end - pos < 4) return "value length runs past its container";
        const uint32_t len = loadU32(base + pos);
        pos += 4;
        const size_t stored = type == 10 ? size_t{len} + 1 : size_t{len};
        // A string of 2^32 - 1 bytes would need a length that does not fit the record.
        if (end - pos < stored || stored > UINT32_MAX) return "value runs past its container";
        if (type == 10) {
            if (base[pos + len] != 0) return "string is not NUL-terminated";
            if (strict && std::memchr(base + pos, 0, len) != nullptr) return "string holds a NUL";
        }
        out.value = base + pos;
        out.valueLength = static_cast<uint32_t>(stored);
        out.next = pos + stored;
        return nullptr;
    }
    // MAP or STREAM: a nested container.
    if (end - pos < kHeaderSize) return "nested container header runs past its container";
    if (base[pos] != kindOfType(type)) return "nested container kind does not match its type";
    const uint32_t total = loadU32(base + pos + 1);
    if (total < kHeaderSize) return "nested container length is shorter than its header";
    if (end - pos < total) return "nested container runs past its container";
    out.value = base + pos;
    out.valueLength = total;
    out.next = pos + total;
    return nullptr;
}

/// Decodes the field at offset pos of bytes that validate accepted and that have not changed since:
/// no check at all, as every length was checked then. Never on any other bytes.
inline void decodeValidated(const unsigned char* base, size_t pos, bool inMap,
                            FieldRef& out) noexcept {
    const unsigned char* q = base + pos;
    const uint8_t type = *q++;
    out.type = type;
    out.retired = false;
    if (inMap) {
        const uint16_t n = loadU16(q);
        out.name = reinterpret_cast<const char*>(q + 2);
        out.nameLength = n;
        q += 2 + size_t{n} + 1;
    } else {
        out.name = nullptr;
        out.nameLength = 0;
    }
    const int fixed = fixedValueSize(type);
    if (fixed >= 0) {
        out.valueLength = static_cast<uint32_t>(fixed);
    } else if (type == 10 || type == 11) {
        const uint32_t len = loadU32(q);
        q += 4;
        out.valueLength = type == 10 ? len + 1 : len;
    } else {
        out.valueLength = loadU32(q + 1);
    }
    out.value = q;
    out.next = static_cast<size_t>(q - base) + out.valueLength;
}

/// A nested container found by validate. Offsets and counts fit 32 bits: the whole encoding does.
/// Plain, so a stack of them starts uninitialised.
struct NestedSpan {
    uint32_t offset;      ///< of its header in the bytes validated
    uint32_t length;      ///< its total length
    uint32_t subtreeEnd;  ///< the index just past the spans of the containers inside it
    uint8_t kind;         ///< kMapKind or kStreamKind
};

/// A stack of plain records whose first N live inside it, so the common shallow case allocates
/// nothing; beyond them it doubles on the heap. Growing counts as an allocation of the library
/// and throws std::bad_alloc when there is no memory (or the allocation-failure switch says so).
template <typename T, size_t N>
class SmallStack {
public:
    SmallStack() noexcept = default;
    SmallStack(const SmallStack&) = delete;
    SmallStack& operator=(const SmallStack&) = delete;
    SmallStack(SmallStack&&) = delete;
    SmallStack& operator=(SmallStack&&) = delete;
    ~SmallStack() {
        if (data_ != inline_) delete[] data_;
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    T& back() noexcept { return data_[size_ - 1]; }
    T& operator[](size_t i) noexcept { return data_[i]; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }
    void pop() noexcept { --size_; }
    /// A new top element, left uninitialised for the caller to fill member by member.
    T& push() {
        if (size_ == capacity_) grow();
        return data_[size_++];
    }

private:
    void grow() {
        if (injectedFailure()) throw std::bad_alloc();
        T* bigger = new T[capacity_ * 2];
        std::memcpy(static_cast<void*>(bigger), data_, size_ * sizeof(T));
        if (data_ != inline_) delete[] data_;
        data_ = bigger;
        capacity_ *= 2;
    }

    T inline_[N];
    T* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = N;
};

/// Nested containers as validate lists them; most attachments need no heap for them.
using NestedSpans = SmallStack<NestedSpan, 64>;

/// Validates bytes completely as one container of the given kind (0: either kind), reading each
/// byte once. Iterative, so nesting depth is bounded only by the size of the bytes. Returns null
/// or the reason. When `nested` is given, it receives every nested container, each before those
/// inside it. May throw std::bad_alloc (deep nesting or many nested containers use the heap).
const char* validate(const unsigned char* p, size_t length, uint8_t kind,
                     NestedSpans* nested = nullptr);

}  // namespace solclient::enc
