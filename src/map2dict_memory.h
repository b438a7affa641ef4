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

/// A field of a reading. A map's name is read once: a key of up to eight bytes is kept in its
/// code, a longer one copied into the reading's key bytes. A container's fields are entries of
/// their own, once it is read.
struct Entry {
    solClient_field field;
    KeyCode code;
    uint32_t keyAt;  ///< offset of a longer key in the key bytes
    uint32_t first;  ///< a container's: where its fields begin among the entries
    uint32_t count;  ///< a container's: how many fields it has (a map's, each key once)
    uint32_t items;  ///< a stream's: its list's length, with the streams in it flattened
};

/// Room for one reading: the entries of every container it reads, and the key bytes.
struct Scratch {
    std::vector<Entry> entries;
    std::string keys;
    /// The containers a reading has met: each one's entry and the entry of the one it lies in.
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
