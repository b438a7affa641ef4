#include "map2dict_memory.h"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define TOLVEX_MAP_PAGES 1
#else
#define TOLVEX_MAP_PAGES 0
#endif

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace convert {

// --- Scratch -------------------------------------------------------------------------------------

namespace {

// A thread's scratch is kept from one reading to the next, unless it grew beyond these.
constexpr size_t kKeptEntries = size_t{1} << 18;
constexpr size_t kKeptKeyBytes = 65536;
thread_local std::unique_ptr<Scratch> spareScratch;

}  // namespace

std::unique_ptr<Scratch> takeScratch() {
    std::unique_ptr<Scratch> s = std::move(spareScratch);
    if (!s) s = std::make_unique<Scratch>();
    return s;
}

void giveScratch(std::unique_ptr<Scratch> s) noexcept {
    if (spareScratch || s->entries.capacity() > kKeptEntries || s->keys.capacity() > kKeptEntries ||
        s->nodes.capacity() > kKeptEntries || s->containers.capacity() > kKeptEntries ||
        s->keyBytes.capacity() > kKeptKeyBytes)
        return;
    s->entries.clear();
    s->keys.clear();
    s->keyBytes.clear();
    s->nodes.clear();
    s->containers.clear();
    spareScratch = std::move(s);
}

// --- Container memory ----------------------------------------------------------------------------

// Most nested containers take a block of one of the two first sizes, and a writing takes and gives
// back many of them: each thread keeps the blocks it gave back for its next containers rather than
// asking the system for fresh ones every time.

namespace {

// Blocks of each first size a thread keeps; any beyond go back to the system.
constexpr size_t kKeptBlocks = 16;
// The first sizes: the powers of two from 2^kSmallestBits to 2^kLargestBits bytes.
constexpr unsigned kSmallestBits = 8;
constexpr unsigned kLargestBits = 16;

/// Zero-filled memory straight from the system. Pages are taken from it where it has them: they
/// cost nothing until written, so a nesting deep enough to end in RecursionError commits only
/// the bytes the library wrote rather than a whole block at every level.
char* systemBlock(size_t size) {
#if TOLVEX_MAP_PAGES
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#else
    void* p = std::calloc(size, 1);
    if (p == nullptr) throw std::bad_alloc();
#endif
    return static_cast<char*>(p);
}

void freeSystemBlock(char* p, size_t size) noexcept {
#if TOLVEX_MAP_PAGES
    munmap(p, size);
#else
    static_cast<void>(size);
    std::free(p);
#endif
}

/// The blocks of the first sizes a thread gave back, all zero-filled, one list per size. A library
/// may use every byte of the memory it is given (its own bookkeeping included), so a block is
/// cleared whole before it is kept. The last block given back is the first taken, so a writing
/// keeps using the few blocks still in the caches.
///
/// Trivially destructible, so that it is one plain thread-local record, still readable while the
/// thread ends; the blocks it keeps then go back to the system (see PoolReaper).
class BlockPool {
public:
    static constexpr size_t kClasses = kLargestBits - kSmallestBits + 1;

    /// Which first size `size` is; kClasses when none.
    static size_t classOf(size_t size) {
        // Only powers of two in range have a class: one bit set, at or above the smallest.
        if ((size & (size - 1)) != 0 || size < sizeOf(0) || size > sizeOf(kClasses - 1))
            return kClasses;
        size_t c = 0;
        while (sizeOf(c) != size) ++c;
        return c;
    }
    static constexpr size_t sizeOf(size_t c) { return size_t{1} << (kSmallestBits + c); }

    char* take(size_t c) {
        if (count_[c] != 0) return kept_[c][--count_[c]];
        return systemBlock(sizeOf(c));
    }

    void give(size_t c, char* p) noexcept {
        if (closed_ || count_[c] == kKeptBlocks) {
            freeSystemBlock(p, sizeOf(c));
            return;
        }
        if (!reaperArmed_) armReaper();
        std::memset(p, 0, sizeOf(c));
        kept_[c][count_[c]++] = p;
    }

    /// At thread exit: frees what is kept, and keeps nothing from then on.
    void close() noexcept {
        for (size_t c = 0; c < kClasses; ++c) {
            for (size_t i = 0; i < count_[c]; ++i) freeSystemBlock(kept_[c][i], sizeOf(c));
            count_[c] = 0;
        }
        closed_ = true;
    }

private:
    void armReaper() noexcept;

    char* kept_[kClasses][kKeptBlocks] = {};
    size_t count_[kClasses] = {};
    bool reaperArmed_ = false;
    bool closed_ = false;
};

// Constant-initialised: each access is one thread-local lookup with no first-use check.
thread_local BlockPool pool;

/// Closes the thread's pool when the thread ends. Made on the thread's first kept block, which is
/// when its destructor is registered.
struct PoolReaper {
    PoolReaper() = default;
    ~PoolReaper() { pool.close(); }
    PoolReaper(const PoolReaper&) = delete;
    PoolReaper& operator=(const PoolReaper&) = delete;
    bool armed = false;
};

thread_local PoolReaper reaper;

void BlockPool::armReaper() noexcept {
    reaper.armed = true;
    reaperArmed_ = true;
}

}  // namespace

size_t blockSize(size_t want) noexcept {
    constexpr size_t kLargest = size_t{1} << kLargestBits;
    if (want > kLargest) return want;
    size_t size = size_t{1} << kSmallestBits;
    while (size < want) size <<= 1;
    return size;
}

size_t firstSize(size_t items, size_t perItem) noexcept {
    // Encoded lengths are 32-bit: no container is larger than that.
    constexpr size_t kMost = 0xFFFFFFFFu;
    return blockSize(items < kMost / perItem ? kContainerOverhead + items * perItem : kMost);
}

Memory::Memory(size_t size) : size_(size) {
    const size_t c = BlockPool::classOf(size);
    if (c != BlockPool::kClasses) {
        p_ = pool.take(c);
        return;
    }
    p_ = static_cast<char*>(std::calloc(size, 1));
    if (p_ == nullptr) throw std::bad_alloc();
}

void Memory::release() noexcept {
    if (p_ == nullptr) return;
    const size_t c = BlockPool::classOf(size_);
    if (c == BlockPool::kClasses)
        std::free(p_);
    else
        pool.give(c, p_);
    p_ = nullptr;
}

}  // namespace convert
