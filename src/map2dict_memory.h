// The working memory of the conversions: the scratch a reading keeps its nested maps' fields in,
// and the zero-filled memory nested containers are written in. Both are kept per thread from one
// conversion to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "map2dict_keys.h"
#include "vendor/solClient.h"

namespace convert {

/// What a container takes besides its fields, about: its header and the library's bookkeeping.
constexpr size_t kContainerOverhead = 64;

/// The memory to give a container whose content is expected to take `want` bytes: a power of two
/// from 256 bytes up to 64 KiB (the sizes the thread keeps for reuse), `want` itself beyond. A
/// library may use every byte of the memory it is given, so all of it is cleared for every
/// container: memory sized to the content keeps that cost to the content's.
size_t blockSize(size_t want) noexcept;

/// The first memory for a nested container expected to hold `items` fields of about `perItem`
/// bytes each. Only a guess, for the library's encoding is its own: a container that outgrows it
/// moves into larger memory.
size_t firstSize(size_t items, size_t perItem) noexcept;

/// A field of a reading: its type and value (texts and containers point into the container read).
/// Kept small, for a long list's elements pass through memory twice. `aux` is a map field's key
/// among the reading's keys. A container's entry names its node in `value.uint64` once read.
struct Entry {
    /// The first 8 bytes of the field's value, where every member the reading uses lies.
    union Value {
        solClient_bool_t boolean;
        uint8_t uint8;
        int8_t int8;
        uint16_t uint16;
        int16_t int16;
        uint32_t uint32;
        int32_t int32;
        uint64_t uint64;
        int64_t int64;
        uint16_t wchar;
        const char* string;
        float float32;
        double float64;
        solClient_opaqueContainer_pt map;
        solClient_opaqueContainer_pt stream;
    } value;
    solClient_fieldType type;
    uint32_t aux;
};

/// A map field's key: a key of up to eight bytes is whole in its code, a longer one's bytes lie
/// in the reading's key bytes from `at` on.
struct Key {
    KeyCode code;
    uint32_t at;
};

/// A container read: its fields are the entries from `first` on (a map's in key order, each key
/// once), and a stream makes a list of `items` elements with the streams in it flattened.
struct Node {
    uint32_t first;
    uint32_t count;
    uint32_t items;
};

/// Room for one reading: the fields of every container it reads, their keys and the containers.
struct Scratch {
    std::vector<Entry> entries;
    std::vector<Key> keys;
    std::string keyBytes;
    std::vector<Node> nodes;
    /// The containers met, each with the container it lies in, as places among the entries.
    std::vector<std::pair<size_t, size_t>> containers;
};

/// The thread's spare scratch, or a new one when a reading on this thread holds it already.
std::unique_ptr<Scratch> takeScratch();
/// Keeps `s`, emptied, as the thread's spare, unless one is kept already or `s` grew large.
void giveScratch(std::unique_ptr<Scratch> s) noexcept;

/// Zero-filled memory for a nested container, as the library's create operations expect: every
/// byte of it is zero, whatever the library wrote into memory it had before. Blocks of the first
/// sizes come from the thread's pool and go back to it; grown ones, of any size, from the system.
class Memory {
public:
    Memory() = default;
    explicit Memory(size_t size);
    Memory(Memory&& other) noexcept { take(other); }
    Memory& operator=(Memory&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    ~Memory() { release(); }

    char* get() const { return p_; }

private:
    void take(Memory& other) noexcept {
        p_ = other.p_;
        size_ = other.size_;
        other.p_ = nullptr;
        other.size_ = 0;
    }
    void release() noexcept;

    char* p_ = nullptr;
    size_t size_ = 0;
};

}  // namespace convert
