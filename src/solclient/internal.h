// The objects behind the handles of the in-process messaging library, and what its units share.
//
// Behaviour callers may rely on, beyond the public header:
// - Handles carry a magic number checked on every call; freeing or closing clears it, so a stale
//   handle is usually refused (reading freed memory cannot be made safe in general).
// - Every failure stores subCode = the returned code, responseCode = 0 and errorStr =
//   "<operation>: <reason>" in the calling thread's last-error record, except a failure for lack
//   of memory: SOLCLIENT_FAIL with subCode SOLCLIENT_SUBCODE_OUT_OF_MEMORY. SOLCLIENT_NOT_FOUND is
//   recorded the same way; SOLCLIENT_EOS is not a failure and is not recorded. Success leaves the
//   record as it was.
// - SOLCLIENT_FAIL changes nothing, out-arguments included. SOLCLIENT_NOT_FOUND stores an empty
//   value: a null pointer for text and map getters, null and 0 for the attachment pointer,
//   SOLCLIENT_NULL_DESTINATION and "" for destinations. getBinaryAttachmentMap is the exception: it
//   returns SOLCLIENT_NOT_FOUND without an attachment and SOLCLIENT_FAIL for bytes that are no
//   valid map, and leaves *map_p untouched in both cases.
// - Booleans are stored as zero or nonzero; the is*() getters and BOOL fields read back 0 or 1.
// - getNextField hands out the same view for the same nested field on every visit (after rewinds
//   and later adds too), rewound each time it is handed out. Views are freed with the container
//   they were read from; the first walk may allocate them, later walks do not allocate.
// - Map and stream handles accept any readable container as addContainer's source except the
//   target itself; getStringPtr works on any map handle and refuses streams. getStringPtr goes by
//   the latest field of the name: SOLCLIENT_NOT_FOUND when no field has it, SOLCLIENT_FAIL (and
//   nothing stored) when that field is no string.
// - solClient_msg_dump returns SOLCLIENT_OK when the whole text fit and SOLCLIENT_FAIL when it was
//   truncated; size 0 writes nothing and counts as truncated.
// - solClientTest_failNextAlloc(null) arms the switch with a default text; its failure records
//   subCode SOLCLIENT_FAIL. solClientTest_failAllocation(n) fails the n-th allocation of any
//   library operation from then on, as lack of memory; every allocation site counts once.
//
// The user-property map holds each name once:
// - An add of a name that is present replaces that field's value; adds to other containers append
//   (maps in caller memory may hold a name twice). Every add is all-or-nothing.
// - A replacement writes into the field's own space when it fits: a value of the same type and
//   size (fixed-size values, byte arrays and nested containers of the same length), or a string
//   no longer than the stored one. Such a string keeps the stored length; its text is followed by
//   its NUL and zero filler, and inside this map a string's text ends at its first NUL (readers:
//   getStringPtr, getNextField, whose length is then text bytes + 1, and the dump). So a field's
//   space grows only to the longest value it has held, and the common case (the same name, a
//   string no longer than before) allocates nothing.
// - Any other replacement retires the old field and appends the new one. A retired field keeps
//   its bytes, so text and nested views lent from it earlier stay valid and read the old value;
//   every reader skips it (kRetiredMark on its type code). Retired nested-container fields keep
//   their place in the ordinals of the views, so a field slot always yields the same view.
// - Before appending, a retired field of the same name and type whose space fits (nested
//   containers: the same length) is revived in place instead and the live one retired: a name
//   alternating between types or between a short and a long value never grows the map. A message's
//   size depends on what it holds, not on how often it was written.
// - A view of a nested field reads the field's current bytes: writing over the field (in place or
//   by revival) re-points the view, and the views read from it, to the new content (a view whose
//   field is gone reads as empty).
// - The map starts with max(64, min(size hint, 64 KiB)) bytes and grows geometrically up to
//   4 GiB - 1, only when an append does not fit. Earlier buffers are kept until the message is
//   freed, so pointers and nested views read from the map stay valid across later adds; text lent
//   before a growth reads the value it had then.
// - Where the map's bytes leave it (the source of addContainer or setBinaryAttachmentContainer)
//   they are compacted into a valid encoding: no retired fields, strings at their exact length.
//   Only a map that holds retired fields or filler (Container::loose) is compacted.
// - Handles are not thread-safe; distinct messages and containers may be used from distinct
//   threads at once (the library holds no global lock; counters are relaxed atomics).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "solclient/encoding.h"
#include "vendor/solClient.h"

namespace solclient {

// --- Allocation failures (error.cpp) -------------------------------------------------------------

/// Counts one allocation about to be made; true when the armed failure falls on it. Called right
/// before every allocation site of the library.
bool injectedFailure() noexcept;

/// The same for sites inside a try block: throws std::bad_alloc when the failure falls on it.
inline void mayAllocate() {
    if (injectedFailure()) throw std::bad_alloc();
}

/// Counts the allocation a vector or string makes when it must hold n elements (none when its
/// capacity suffices).
template <typename V>
void mayGrow(const V& v, size_t n) {
    if (n > v.capacity()) mayAllocate();
}

constexpr uint32_t kMessageMagic = 0x4D534731;    // "MSG1"
constexpr uint32_t kContainerMagic = 0x434E5431;  // "CNT1"

/// Who owns a container handle and whether it may be written.
enum class Role : uint8_t {
    Caller,      ///< made by createMap/createStream over caller memory; writable, caller closes it
    UserProps,   ///< the message's user-property map; writable and growable, lent
    Nested,      ///< a nested container read from another; read-only, lent
    Attachment,  ///< a view over attachment bytes; read-only, caller closes it
};

/// Immutable bytes shared by a message and the attachment views read from it. The count and the
/// bytes live in one block, so storing an attachment allocates once.
// One by-value assignment serves for copy and move.
class SharedBytes {  // NOLINT(cppcoreguidelines-special-member-functions)
public:
    SharedBytes() noexcept = default;
    /// `size` bytes left uninitialised; empty when there is no memory for them.
    static SharedBytes allocate(size_t size) noexcept {
        SharedBytes out;
        if (injectedFailure()) return out;
        if (void* block = std::malloc(sizeof(Header) + size)) out.header_ = new (block) Header;
        return out;
    }
    /// A copy of `size` bytes; empty when there is no memory for it.
    static SharedBytes copyOf(const void* bytes, size_t size) noexcept {
        SharedBytes out = allocate(size);
        if (out) std::memcpy(out.get(), bytes, size);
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
            header_->~Header();
            std::free(header_);
        }
    }

    unsigned char* get() const noexcept {
        return header_ != nullptr ? reinterpret_cast<unsigned char*>(header_ + 1) : nullptr;
    }
    explicit operator bool() const noexcept { return header_ != nullptr; }

private:
    // Aligned like any allocation, so the bytes after it are too.
    struct alignas(std::max_align_t) Header {
        std::atomic<size_t> refs{1};
    };
    Header* header_ = nullptr;
};

struct Container {
    uint32_t magic = kContainerMagic;
    uint8_t kind = enc::kMapKind;
    Role role = Role::Caller;
    unsigned char* base = nullptr;  ///< the container's header
    size_t capacity = 0;            ///< bytes writable from base (read-only: == used)
    size_t used = 0;                ///< bytes of the encoding, header included
    size_t cursor = enc::kHeaderSize;
    /// Nested-container fields before the cursor; in a tree: the index of the next field's view.
    size_t nestedOrdinal = 0;
    /// Views of nested fields, by ordinal among this container's nested-container fields (retired
    /// ones included). Made on first visit and handed out again on later visits; freed with this
    /// container. A nested field never moves; when its bytes are written over (user-property map
    /// only), its view is re-pointed to them.
    std::vector<Container*> children;
    /// Attachment: the views of every nested container at any depth, made with it in one block
    /// while its bytes are validated, in the order their fields occur (a container before its
    /// fields). The bytes never change, so no view is made later.
    std::vector<Container> tree;
    Container* views = nullptr;  ///< the tree this container belongs to, if any
    size_t firstChild = 0;       ///< in a tree: the index of the first nested field's view
    size_t subtreeEnd = 0;       ///< in a tree: the index just past the views under this one
    SharedBytes keep;            ///< Attachment: the bytes kept alive
    std::unique_ptr<unsigned char[]> own;                   ///< UserProps: the current buffer
    std::vector<std::unique_ptr<unsigned char[]>> retired;  ///< UserProps: earlier buffers
    /// UserProps: holds retired fields or string filler, so its bytes leave it only compacted.
    bool loose = false;
    /// Chains containers being freed or re-pointed, so neither needs allocation.
    Container* link = nullptr;
    /// UserProps: the last getStringPtr lookup, which the next one of the same name resumes.
    /// Dropped whenever a field is retired or revived (fields before `scanned` then change).
    struct Lookup {
        std::string name;
        size_t scanned = 0;  ///< offset up to which fields were searched; 0: no lookup kept
        size_t found = 0;    ///< offset of the latest matching field's value; 0: none
        uint8_t type = 0;    ///< that field's type code
    } lookup;

    bool isMap() const noexcept { return kind == enc::kMapKind; }
    bool writable() const noexcept { return role == Role::Caller || role == Role::UserProps; }
};

struct Destination {
    solClient_destinationType type;
    std::string name;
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
    std::optional<Destination> destination;
    std::optional<Destination> replyTo;
    std::optional<std::string> correlationId;
    std::optional<std::string> httpContentType;
    Container* userProps = nullptr;
    /// Immutable once set; shared with attachment views. Null for an empty attachment.
    SharedBytes attachment;
};

// --- Last error (error.cpp) ----------------------------------------------------------------------

/// Records rc with "<op>: <printf-formatted reason>" as the thread's last error; returns rc.
#if defined(__GNUC__)
#define SOLCLIENT_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define SOLCLIENT_PRINTF(f, a)
#endif
solClient_returnCode_t fail(solClient_returnCode_t rc, const char* op, const char* fmt,
                            ...) noexcept SOLCLIENT_PRINTF(3, 4);
/// Records a failure for lack of memory: SOLCLIENT_FAIL with subCode
/// SOLCLIENT_SUBCODE_OUT_OF_MEMORY and "<op>: <printf-formatted reason>"; returns SOLCLIENT_FAIL.
solClient_returnCode_t outOfMemory(const char* op, const char* fmt, ...) noexcept
    SOLCLIENT_PRINTF(2, 3);

/// Consumes the armed allocation failure, if any, recording its text; true when it was armed.
bool takeAllocFailure() noexcept;

extern std::atomic<int64_t> liveMessages;
extern std::atomic<int64_t> liveContainers;

// --- Handles -------------------------------------------------------------------------------------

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

/// Frees a container and every view under it, without recursion (views nest arbitrarily deep).
void destroyContainer(Container* c) noexcept;

/// Bytes of the container's encoding as it leaves it: the user-property map compacted.
size_t exportLength(const Container& c) noexcept;
/// Writes those exportLength(c) bytes to out, which must not overlap the container's bytes.
void exportBytes(const Container& c, unsigned char* out) noexcept;

/// The bytes lent for an empty attachment, so the pointer is never null when one is present.
extern unsigned char emptyBytes[1];

}  // namespace solclient
