// The objects behind the handles of the in-process messaging library, and what its units share.
//
// The library comes in two builds that differ only where the operations' contract leaves a choice
// (choices.h, one table each). The default build gives the behaviour described below. The
// contract-only build (TOLVEX_CONTRACT_LIBRARY) keeps every promise of the contract and chooses
// otherwise where it may, so that a caller relying on more than the contract fails against it:
// - getNextField after the last field answers a code other than OK, not-found and
//   SOLCLIENT_EOS, which varies from container to container, and leaves the last-error record as
//   it was. Failures answer assorted codes (never OK or not-found; SOLCLIENT_FAIL among them) and
//   record subcodes other than the code, never SOLCLIENT_SUBCODE_OUT_OF_MEMORY, lack of memory
//   included; not-found answers SOLCLIENT_NOT_FOUND with a subcode of its own. Every failure
//   records its text, as in the default build.
// - Nothing is written over in place: each header text and attachment set goes to new memory, a
//   user property rewritten goes to another region of the map (see below), and every
//   getBinaryAttachmentMap handle reads a copy of the attachment of its own. What the library
//   frees is overwritten with a pattern first.
// - createMap and createStream use the whole memory given: the encoding from its start, 8 bytes
//   of bookkeeping at its far end (an add or a reading refuses to go on once the caller wrote
//   over them), and a non-zero pattern in between. They need room for both.
// - The user-property map starts at 16 bytes whatever the hint, and the dump is worded and laid
//   out otherwise (one "label = value" line per header field, 32 bytes of attachment in hex).
// - The encoding of containers and attachments is the same in both builds.
//
// Behaviour callers may rely on in the default build, beyond the public header:
// - Handles carry a magic number checked on every call; freeing or closing clears it, so a stale
//   handle is usually refused (reading freed memory cannot be made safe in general).
// - Every failure stores subCode = the returned code (SOLCLIENT_FAIL), responseCode = 0 and
//   errorStr = "<operation>: <reason>" in the calling thread's last-error record, except a failure
//   for lack of memory: SOLCLIENT_FAIL with subCode SOLCLIENT_SUBCODE_OUT_OF_MEMORY.
//   SOLCLIENT_NOT_FOUND is recorded the same way; SOLCLIENT_EOS is not a failure and is not
//   recorded. Success leaves the record as it was. A not-found answer stores the parts of its text
//   and solClient_getLastErrorInfo() writes errorStr from them when called, reading exactly as if
//   it had been written at once; a record pointer kept from an earlier call shows the new subCode
//   at once but the new text only after the next call.
// - A failure changes nothing, out-arguments included. SOLCLIENT_NOT_FOUND stores an empty
//   value: a null pointer for text and map getters, null and 0 for the attachment pointer,
//   SOLCLIENT_NULL_DESTINATION and "" for destinations. getBinaryAttachmentMap is the exception: it
//   returns SOLCLIENT_NOT_FOUND without an attachment and fails for bytes that are no valid map,
//   and leaves *map_p untouched in both cases.
// - Booleans are stored as zero or nonzero; the is*() getters and BOOL fields read back 0 or 1.
// - A header text is written over the one held when it fits there (texts under 16 bytes live in
//   the message), else in new memory.
// - The attachment is written over its own block when no attachment view holds it and the new
//   body fills between half and all of the block (no allocation); otherwise it gets a new block of
//   its size. A pointer lent by getBinaryAttachmentPtr is valid while the attachment is unchanged,
//   so it may then read the new body. An attachment view keeps its bytes, unchanged, until closed.
// - getBinaryAttachmentMap checks every byte of the attachment once, completely, before it lends
//   anything; the views then read those bytes without checking them again.
// - getNextField hands out the same view for the same nested field on every visit (after rewinds
//   and later adds too), rewound each time it is handed out. Views are freed with the container
//   they were read from; the first walk may allocate them, later walks do not allocate.
// - Map and stream handles accept any readable container as addContainer's source except the
//   target itself; getStringPtr works on any map handle and refuses streams. getStringPtr goes by
//   the latest field of the name: SOLCLIENT_NOT_FOUND when no field has it, a failure (and
//   nothing stored) when that field is no string.
// - solClient_msg_dump returns SOLCLIENT_OK when the whole text fit and fails when it was
//   truncated; size 0 writes nothing and counts as truncated.
// - solClientTest_failNextAlloc(null) arms the switch with a default text; its failure records
//   subCode SOLCLIENT_FAIL. solClientTest_failAllocation(n) fails the n-th allocation of any
//   library operation from then on, as lack of memory; every allocation site counts once.
//
// The user-property map holds each name once (both builds, but where the default build writes in
// place):
// - An add of a name that is present replaces that field's value; adds to other containers append
//   (maps in caller memory may hold a name twice). Every add is all-or-nothing.
// - Default build: a replacement writes into the field's own space when it fits: a value of the
//   same type and size (fixed-size values, byte arrays and nested containers of the same length),
//   or a string no longer than the stored one. Such a string keeps the stored length; its text is
//   followed by its NUL and zero filler, and inside this map a string's text ends at its first NUL
//   (readers: getStringPtr, getNextField, whose length is then text bytes + 1, and the dump). The
//   common case (the same name, a string no longer than before) allocates nothing. When the name
//   is the one last looked up or written (a write keeps a name only where that needs no
//   allocation), the field is found without a search: a content type set and read over and over
//   costs the same in any map. The contract-only build never writes over the live field.
// - Any other replacement retires the old field and places the new one elsewhere. A retired
//   field keeps its bytes, so text and nested views lent from it earlier stay valid and read the
//   old value until its room is taken again; every reader skips it (kRetiredMark on its type
//   code). Retired nested-container fields keep their place in the ordinals of the views, so a
//   field slot always yields the same view.
// - A placement takes a region: a field and the pads after it (enc::kPadCode), which hold what the
//   value leaves of the region; a string takes its region whole as filler. The new value goes to
//   the first retired region of its name and class (strings, nested containers, the rest) that
//   it fits (a value that is no string fills it exactly or leaves room for a pad), else it is
//   appended in a region of up to twice its size and twice the name's largest region of its
//   class. So text lent from a string always reads a string written under its name, and a
//   placement keeps the count of nested fields before every later one (the views' ordinals).
//   Regions never merge or split, so a name's regions grow geometrically: whatever the order of
//   writes (growing, shrinking, alternating), the map holds a small multiple of the longest value
//   each name held, and a name alternating between values never grows it.
// - A view of a nested field reads the field's current bytes: writing over the field (in place or
//   by placement in its region) re-points the view, and the views read from it, to the new content
//   (a view whose field is gone reads as empty).
// - The map starts with max(64, min(size hint, 64 KiB)) bytes and grows geometrically up to
//   4 GiB - 1, only when an append does not fit. Earlier buffers are kept until the message is
//   freed, so pointers and nested views read from the map stay valid across later adds; text lent
//   before a growth reads the value it had then. The byte after the capacity of each buffer stays
//   0, so text read from anywhere in it ends inside it, whatever took its room since.
// - Where the map's bytes leave it (the source of addContainer or setBinaryAttachmentContainer)
//   they are compacted into a valid encoding: no retired fields or pads, strings at their exact
//   length. Only a map that holds retired fields, pads or filler (Container::loose) is compacted.
// - Handles are not thread-safe; distinct messages and containers may be used from distinct
//   threads at once (the library holds no global lock; counters are relaxed atomics).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "solclient/choices.h"
#include "solclient/encoding.h"
#include "vendor/solClient.h"

namespace solclient {

// --- Allocation failures (error.cpp) -------------------------------------------------------------

// injectedFailure() (declared in encoding.h, whose stacks count their growth) is called right
// before every allocation site of the library.

/// injectedFailure() for sites inside a try block: throws std::bad_alloc when the failure falls on
/// it.
inline void mayAllocate() {
    if (injectedFailure()) throw std::bad_alloc();
}

/// Counts the allocation a vector or string makes when it must hold n elements (none when its
/// capacity suffices).
template <typename V>
void mayGrow(const V& v, size_t n) {
    if (n > v.capacity()) mayAllocate();
}

// --- Memory the library owns ---------------------------------------------------------------------

/// Overwrites n bytes the library is about to free, when the build chooses to: a reader that kept
/// a pointer past the life of what it pointed to then reads the pattern, not the old value.
inline void scrub(void* p, size_t n) noexcept {
    if (Choices::scrubByte != 0) std::memset(p, Choices::scrubByte, n);
}

/// Ends an object made with new and frees its memory, scrubbed in between.
template <typename T>
void dispose(T* p) noexcept {
    if (p == nullptr) return;
    p->~T();
    scrub(p, sizeof(T));
    ::operator delete(p);
}

/// Heap bytes owned by one holder and scrubbed when let go.
class Block {
public:
    Block() noexcept = default;
    /// `size` bytes, zero-filled when asked, else left uninitialised; empty when there is no
    /// memory for them (or the allocation-failure switch says so).
    static Block allocate(size_t size, bool zeroed = false) noexcept {
        Block out;
        if (injectedFailure()) return out;
        out.data_ = static_cast<unsigned char*>(zeroed ? std::calloc(size, 1) : std::malloc(size));
        if (out.data_ != nullptr) out.size_ = size;
        return out;
    }
    Block(Block&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Block& operator=(Block&& other) noexcept {
        Block gone(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() {
        if (data_ == nullptr) return;
        scrub(data_, size_);
        std::free(data_);
    }

    unsigned char* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }

private:
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

/// A text a message owns and lends, NUL-terminated; absent until first set. Short texts live
/// inside it (Choices::inlineText), longer ones in a block of their own.
class Text {
public:
    bool present() const noexcept { return present_; }
    /// The text lent to callers: valid while its holder lives and the text is not set again.
    const char* c_str() const noexcept {
        return heap_ ? reinterpret_cast<const char*>(heap_.data()) : inline_.data();
    }
    /// Copies n bytes of s, which may be this text's own. Written over the held text when the
    /// build writes in place and it fits, else into new memory. False, with nothing changed, when
    /// there is no memory for it.
    bool assign(const char* s, size_t n) noexcept {
        if (Choices::writeInPlace && n < room()) {
            char* to = heap_ ? reinterpret_cast<char*>(heap_.data()) : inline_.data();
            std::memmove(to, s, n);
            to[n] = '\0';
        } else {
            Block fresh = Block::allocate(n + 1);
            if (!fresh) return false;
            std::memcpy(fresh.data(), s, n);
            fresh.data()[n] = '\0';
            heap_ = std::move(fresh);
        }
        present_ = true;
        return true;
    }

private:
    size_t room() const noexcept { return heap_ ? heap_.size() : inline_.size(); }

    Block heap_;
    std::array<char, Choices::inlineText> inline_{};
    bool present_ = false;
};

/// Bytes shared by a message and the attachment views read from it. The count, the capacity and
/// the bytes live in one block, so storing an attachment allocates once. Shared bytes never change;
/// only a sole holder (no view keeps them) may write them again.
// One by-value assignment serves for copy and move.
class SharedBytes {  // NOLINT(cppcoreguidelines-special-member-functions)
public:
    SharedBytes() noexcept = default;
    /// `size` bytes left uninitialised; empty when there is no memory for them.
    static SharedBytes allocate(size_t size) noexcept {
        SharedBytes out;
        if (injectedFailure()) return out;
        if (void* block = std::malloc(sizeof(Header) + size))
            out.header_ = new (block) Header{size};
        return out;
    }
    SharedBytes(const SharedBytes& other) noexcept : header_(other.header_) {
        if (header_ != nullptr) header_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    SharedBytes(SharedBytes&& other) noexcept : header_(std::exchange(other.header_, nullptr)) {}
    SharedBytes& operator=(SharedBytes other) noexcept {
        std::swap(header_, other.header_);
        return *this;
    }
    ~SharedBytes() {
        if (header_ != nullptr && header_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            const size_t size = sizeof(Header) + header_->capacity;
            header_->~Header();
            scrub(header_, size);
            std::free(header_);
        }
    }

    unsigned char* get() const noexcept {
        return header_ != nullptr ? reinterpret_cast<unsigned char*>(header_ + 1) : nullptr;
    }
    explicit operator bool() const noexcept { return header_ != nullptr; }
    /// Bytes the block holds (at least what was last written to it).
    size_t capacity() const noexcept { return header_ != nullptr ? header_->capacity : 0; }
    /// True when this is the only holder. The acquire pairs with the release of a view closed on
    /// another thread: its reads are over before the bytes are written again.
    bool sole() const noexcept {
        return header_ != nullptr && header_->refs.load(std::memory_order_acquire) == 1;
    }

private:
    // Aligned like any allocation, so the bytes after it are too.
    struct alignas(std::max_align_t) Header {
        explicit Header(size_t cap) noexcept : capacity(cap) {}
        std::atomic<size_t> refs{1};
        size_t capacity;
    };
    Header* header_ = nullptr;
};

// --- Handles -------------------------------------------------------------------------------------

constexpr uint32_t kMessageMagic = 0x4D534731;    // "MSG1"
constexpr uint32_t kContainerMagic = 0x434E5431;  // "CNT1"

/// Who owns a container handle and whether it may be written.
enum class Role : uint8_t {
    Caller,      ///< made by createMap/createStream over caller memory; writable, caller closes it
    UserProps,   ///< the message's user-property map; writable and growable, lent
    Nested,      ///< a nested container read from another; read-only, lent
    Attachment,  ///< a view over attachment bytes; read-only, caller closes it
};

/// Serial numbers of the containers made so far, which pick their end codes.
extern std::atomic<uint32_t> containerSerials;

/// The end code of a container made now, or of the first of `count` made at once (the others take
/// the codes of the serial numbers after it).
inline uint32_t takeSerials(uint32_t count = 1) noexcept {
    return containerSerials.fetch_add(count, std::memory_order_relaxed);
}

/// What every handle of a map or stream holds. The views of an attachment's tree are plain
/// containers, made by the hundred in one block; the user-property map and the attachment view
/// carry more (UserPropsMap, AttachmentMap), told apart by the role.
struct Container {
    uint32_t magic = kContainerMagic;
    uint8_t kind = enc::kMapKind;
    Role role = Role::Caller;
    /// UserProps: holds retired fields or string filler, so its bytes leave it only compacted.
    bool loose = false;
    /// What getNextField answers after the last field.
    int32_t endCode = Choices::endCode(0);
    unsigned char* base = nullptr;  ///< the container's header
    size_t capacity = 0;            ///< bytes writable from base (read-only: == used)
    size_t used = 0;                ///< bytes of the encoding, header included
    size_t cursor = enc::kHeaderSize;
    /// Nested-container fields before the cursor; in a tree: the index of the next field's view.
    size_t nestedOrdinal = 0;
    Container* views = nullptr;  ///< the tree this container belongs to, if any
    size_t firstChild = 0;       ///< in a tree: the index of the first nested field's view
    size_t subtreeEnd = 0;       ///< in a tree: the index just past the views under this one
    /// Chains containers being freed or re-pointed, so neither needs allocation.
    Container* link = nullptr;
    /// Views of nested fields, by ordinal among this container's nested-container fields (retired
    /// ones included). Made on first visit and handed out again on later visits; freed with this
    /// container. A nested field never moves; when its bytes are written over (user-property map
    /// only), its view is re-pointed to them. Unused in a tree.
    std::vector<Container*> children;

    bool isMap() const noexcept { return kind == enc::kMapKind; }
    /// An attachment view or a view of its tree: bytes validated whole and kept unchanged, so they
    /// are read without checks.
    bool validated() const noexcept { return role == Role::Attachment || views != nullptr; }
    bool writable() const noexcept { return role == Role::Caller || role == Role::UserProps; }
};

/// The user-property map (Role::UserProps): bytes it owns and grows.
struct UserPropsMap : Container {
    /// The current buffer. Its last byte stays 0 and is no part of the capacity, so text read from
    /// anywhere in it ends inside it, whatever was written over the field it was read from.
    Block own;
    std::vector<Block> retired;  ///< earlier buffers
    /// The last lookup of a name (getStringPtr, or an add that searched every field), which the
    /// next one of the same name resumes. Dropped whenever a field is retired or revived (fields
    /// before `scanned` then change).
    struct Lookup {
        std::string name;
        size_t scanned = 0;  ///< offset up to which fields were searched; 0: no lookup kept
        size_t found = 0;    ///< offset of the latest matching field's value; 0: none
        uint8_t type = 0;    ///< that field's type code
    } lookup;
};

/// A view over attachment bytes (Role::Attachment).
struct AttachmentMap : Container {
    /// The views of every nested container at any depth, made with it in one block while its
    /// bytes are validated, in the order their fields occur (a container before its fields). The
    /// bytes never change, so no view is made later.
    std::vector<Container> tree;
    SharedBytes keep;  ///< the bytes kept alive
};

/// The user-property map behind a container whose role is UserProps.
inline UserPropsMap& userPropsOf(Container* c) noexcept { return *static_cast<UserPropsMap*>(c); }

struct Destination {
    solClient_destinationType type = SOLCLIENT_NULL_DESTINATION;
    Text name;  ///< present exactly when the destination is set
};

struct Message {
    uint32_t magic = kMessageMagic;
    uint32_t deliveryMode = SOLCLIENT_DELIVERY_MODE_DIRECT;
    uint32_t classOfService = 0;
    bool eliding = false;
    bool deliverToOne = false;
    bool reply = false;
    bool hasAttachment = false;
    uint32_t attachmentLength = 0;
    Destination destination;
    Destination replyTo;
    Text correlationId;
    Text httpContentType;
    UserPropsMap* userProps = nullptr;
    /// Shared with attachment views, which keep it unchanged; rewritten in place only while no view
    /// holds it. Null for an empty attachment.
    SharedBytes attachment;
};

// --- Last error (error.cpp) ----------------------------------------------------------------------

#if defined(__GNUC__)
#define SOLCLIENT_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define SOLCLIENT_PRINTF(f, a)
#endif
/// Records a failure with "<op>: <printf-formatted reason>" as the thread's last error; returns
/// the code it answers (Choices::failureCode).
solClient_returnCode_t fail(const char* op, const char* fmt, ...) noexcept SOLCLIENT_PRINTF(2, 3);
/// Records a failure for lack of memory, as fail() but with Choices::outOfMemorySubCode.
solClient_returnCode_t outOfMemory(const char* op, const char* fmt, ...) noexcept
    SOLCLIENT_PRINTF(2, 3);

/// Records SOLCLIENT_NOT_FOUND as fail() would, with "<op>: <reason>" followed, when name is given,
/// by its first 64 bytes in single quotes. reason must be static text: readers meet this answer
/// constantly, so the text is only formatted when solClient_getLastErrorInfo() is called.
solClient_returnCode_t notFound(const char* op, const char* reason, const char* name = nullptr,
                                size_t nameLength = 0) noexcept;

/// Consumes the armed allocation failure, if any, recording its text; returns the code the failing
/// alloc answers, or SOLCLIENT_OK when nothing was armed.
solClient_returnCode_t takeAllocFailure() noexcept;

extern std::atomic<int64_t> liveMessages;
extern std::atomic<int64_t> liveContainers;
extern std::atomic<int64_t> dirtyCreates;
/// Whether creates count dirty memory: once a test asked for the count.
extern std::atomic<bool> countingDirtyCreates;

// --- Resolving handles ---------------------------------------------------------------------------

inline Message* asMessage(void* h) noexcept {
    auto* m = static_cast<Message*>(h);
    return m != nullptr && m->magic == kMessageMagic ? m : nullptr;
}
inline Container* asContainer(void* h) noexcept {
    auto* c = static_cast<Container*>(h);
    return c != nullptr && c->magic == kContainerMagic ? c : nullptr;
}
inline const char* badMessage(const void* h) noexcept {
    return h == nullptr ? "null message handle" : "invalid message handle";
}
inline const char* badContainer(const void* h) noexcept {
    return h == nullptr ? "null container handle" : "invalid container handle";
}

// --- Containers (containers.cpp, fields.cpp, user_properties.cpp) -------------------------------

/// Frees a container and every view under it, without recursion (views nest arbitrarily deep).
void destroyContainer(Container* c) noexcept;

/// Null when the container may be read or written, else why not: a caller's memory whose
/// bookkeeping (Choices::createReserve) was written over while the container was open.
const char* callerMemoryChanged(const Container& c) noexcept;

/// Bytes of the container's encoding as it leaves it: the user-property map compacted.
size_t exportLength(const Container& c) noexcept;
/// Writes those exportLength(c) bytes to out, which must not overlap the container's bytes.
void exportBytes(const Container& c, unsigned char* out) noexcept;

/// The bytes lent for an empty attachment, so the pointer is never null when one is present.
extern unsigned char emptyBytes[1];

}  // namespace solclient
