// The working memory of the conversions: the scratch a reading keeps its nested maps' fields in,
// and the zero-filled memory nested containers are written in. Both are kept per thread from one
// conversion to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "map2dict_keys.h"
#include "vendor/solClient.h"

namespace convert {

// First memory given to a nested container; it grows (by copying into larger memory) on demand.
constexpr size_t kFirstMapSize = 8192;
constexpr size_t kFirstStreamSize = 65536;

/// A field of a nested map being read. The library's name is read once: a key of up to eight
/// bytes is kept in its code, a longer one copied into the reading's key bytes.
struct Entry {
    solClient_field field;
    KeyCode code;
    uint32_t keyAt;  ///< offset of a longer key in the key bytes
};

/// Room for the nested maps of one reading: each level appends its entries and key bytes and
/// takes them off again.
struct Scratch {
    std::vector<Entry> entries;
    std::string keys;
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
