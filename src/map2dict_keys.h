// The key strs of a reading and the numbers keys are compared by: most keys are short, so they
// compare, sort and find their str as integers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <pybind11/pybind11.h>

namespace convert {

/// An unaligned word of memory.
template <typename Word>
inline Word load(const char* p) {
    Word w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Keys and texts are mostly short ASCII: such a str is a plain copy of the bytes, which skips the
// decoder's setup. Anything else goes through the decoder, which raises for invalid UTF-8.
constexpr size_t kShortText = 64;

/// True when no byte has its high bit set. Words at a time; the last word may overlap the one
/// before it, so that no byte outside the text is read.
inline bool isAscii(std::string_view text) {
    const char* p = text.data();
    const size_t n = text.size();
    uint64_t bits = 0;
    if (n >= 8) {
        for (size_t i = 0; i + 8 <= n; i += 8) bits |= load<uint64_t>(p + i);
        bits |= load<uint64_t>(p + n - 8);
    } else if (n >= 4) {
        bits = load<uint32_t>(p) | load<uint32_t>(p + n - 4);
    } else {
        for (size_t i = 0; i < n; ++i) bits |= static_cast<unsigned char>(p[i]);
    }
    return (bits & 0x8080808080808080u) == 0;
}

/// Copies `n` bytes as `isAscii` reads them: a call to memcpy costs more than most texts.
inline void copyText(char* to, const char* from, size_t n) {
    if (n >= 8 && n <= 16) {
        const auto first = load<uint64_t>(from);
        const auto last = load<uint64_t>(from + n - 8);
        std::memcpy(to, &first, 8);
        std::memcpy(to + n - 8, &last, 8);
    } else if (n >= 4 && n < 8) {
        const auto first = load<uint32_t>(from);
        const auto last = load<uint32_t>(from + n - 4);
        std::memcpy(to, &first, 4);
        std::memcpy(to + n - 4, &last, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
        std::memcpy(to, from, n);
    }
}

inline PyObject* newText(std::string_view text) {
    if (text.size() <= kShortText && isAscii(text)) {
        PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127);
        if (str != nullptr)
            copyText(reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(str)), text.data(), text.size());
        return str;
    }
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

/// Orders keys byte-wise as unsigned characters, like std::string_view. Keys are short: a plain
/// loop beats a call to memcmp.
inline int compareKeys(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// The bytes of a key that its head holds.
constexpr size_t kHeadBytes = 8;

/// A key in numbers. Keys are C strings, so no key holds a NUL: the head, the first eight bytes
/// big-endian and zero-padded, orders keys byte-wise as far as it reaches, and with the length
/// tells a key of up to eight bytes whole. Most keys are that short: they compare, sort and find
/// their str as integers.
struct KeyCode {
    uint64_t head = 0;
    uint32_t length = 0;
    uint32_t hash = 0;  ///< of all the bytes, best in its high bits: the key cache's slot
};

// Spreads a key's bits into the high bits of the hash.
constexpr uint64_t kHashMultiplier = 0x9E3779B97F4A7C15u;

inline KeyCode keyCode(std::string_view key) {
    KeyCode k;
    k.length = static_cast<uint32_t>(key.size());
    const size_t n = std::min(key.size(), kHeadBytes);
    for (size_t i = 0; i < n; ++i) k.head = k.head << 8 | static_cast<unsigned char>(key[i]);
    if (n != 0) k.head <<= 8 * (kHeadBytes - n);
    uint64_t tail = 0;  // FNV-1a over the bytes beyond the head
    if (key.size() > kHeadBytes) {
        tail = 14695981039346656037u;
        for (size_t i = kHeadBytes; i < key.size(); ++i)
            tail = (tail ^ static_cast<unsigned char>(key[i])) * 1099511628211u;
    }
    const uint64_t mixed = (k.head ^ tail ^ k.length) * kHashMultiplier;
    k.hash = static_cast<uint32_t>(mixed >> 32);
    return k;
}

/// The code of a C string key (null reads as empty) and its text: the head and the length in one
/// pass over the short keys most are.
inline std::string_view cKey(const char* name, KeyCode& code) {
    if (name == nullptr) name = "";
    uint64_t head = 0;
    size_t n = 0;
    for (; n < kHeadBytes && name[n] != '\0'; ++n)
        head = head << 8 | static_cast<unsigned char>(name[n]);
    if (n < kHeadBytes) {
        if (n != 0) head <<= 8 * (kHeadBytes - n);
        code.head = head;
        code.length = static_cast<uint32_t>(n);
        code.hash = static_cast<uint32_t>(((head ^ n) * kHashMultiplier) >> 32);
        return {name, n};
    }
    const std::string_view key(name, kHeadBytes + std::strlen(name + kHeadBytes));
    code = keyCode(key);
    return key;
}

/// The text of a key of up to eight bytes, from its head.
inline std::string_view headText(const KeyCode& k, char (&buffer)[kHeadBytes]) {
    for (size_t i = 0; i < kHeadBytes; ++i)
        buffer[i] = static_cast<char>(k.head >> (8 * (kHeadBytes - 1 - i)));
    return {buffer, k.length};
}

/// The key strs of one reading, so that the keys every record repeats are made and hashed once.
/// Direct mapped by the key's hash: a key takes the slot from an older one of the same slot. Only
/// ASCII strs are kept, so that bytes compare equal exactly when the strs do. A slot is read only
/// once filled, so that making the cache clears no more than a bit per slot.
class KeyCache {
public:
    KeyCache() = default;
    ~KeyCache() {
        for (size_t i = 0; i < used_; ++i) Py_DECREF(slots_[filled_[i]].str);
    }
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;

    /// A new reference to the str of `key`, whose code is `code`; null when a Python error is
    /// pending.
    PyObject* get(std::string_view key, const KeyCode& code) {
        if (key.size() > kLongestKey) return newText(key);
        const size_t index = code.hash >> (32 - kSlotBits);
        Slot& slot = slots_[index];
        const uint64_t bit = uint64_t{1} << (index % 64);
        const bool full = (inUse_[index / 64] & bit) != 0;
        if (full && slot.head == code.head && slot.length == code.length &&
            (code.length <= kHeadBytes || sameTail(slot.str, key)))
            return Py_NewRef(slot.str);
        PyObject* str = newText(key);
        if (str != nullptr && PyUnicode_IS_ASCII(str)) {
            if (full) {
                Py_DECREF(slot.str);
            } else {
                inUse_[index / 64] |= bit;
                filled_[used_++] = static_cast<uint8_t>(index);
            }
            slot.str = Py_NewRef(str);
            slot.head = code.head;
            slot.length = code.length;
        }
        return str;
    }

private:
    static constexpr unsigned kSlotBits = 8;
    static constexpr size_t kSlots = size_t{1} << kSlotBits;
    static constexpr size_t kLongestKey = 32;

    struct Slot {
        PyObject* str;
        uint64_t head;
        uint32_t length;
    };

    static bool sameTail(PyObject* str, std::string_view key) {
        const auto* data = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(str));
        return std::memcmp(data + kHeadBytes, key.data() + kHeadBytes, key.size() - kHeadBytes) ==
               0;
    }

    Slot slots_[kSlots];  // left uninitialised: read only where inUse_ says filled
    uint64_t inUse_[kSlots / 64] = {};
    uint8_t filled_[kSlots];  // the first used_ of them
    size_t used_ = 0;
};

}  // namespace convert
