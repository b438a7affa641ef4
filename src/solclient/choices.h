// What the in-process library chooses where the operations' contract leaves it free: one table
// per build, picked in one place below. The default build's table gives the behaviour internal.h
// describes. The contract-only build (TOLVEX_CONTRACT_LIBRARY) chooses otherwise everywhere it may,
// adversarially where it can, so that a caller relying on more than the contract fails against it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vendor/solClient.h"

namespace solclient {

/// The message dump's wording and layout.
struct DumpStyle {
    const char* labelFormat;  ///< prints a label (one %s) before its value
    const char* labels[11];   ///< by DumpLabel
    char quote;               ///< around texts; escaped inside them
    const char* countFormat;  ///< the user properties' count (%zu), then countOne or countMany
    const char* countOne;
    const char* countMany;
    const char* keyPrefix;     ///< before a user property's quoted name
    const char* typeFormat;    ///< after it: its type name (one %s)
    const char* lengthFormat;  ///< the attachment's length (one %u)
    uint32_t hexBytes;         ///< attachment bytes shown
    uint32_t hexPerLine;       ///< of them on one line
    const char* offsetFormat;  ///< starts a line of them (one %x)
    const char* byteFormat;    ///< one byte of them (one %x)
    bool hexText;              ///< whether a line ends with the bytes as text
    const char* moreFormat;    ///< the count of bytes not shown (one %u)
};

/// Labels of the dump, in the order its lines come.
enum DumpLabel {
    kDestinationLabel,
    kReplyToLabel,
    kCorrelationIdLabel,
    kDeliveryModeLabel,
    kClassOfServiceLabel,
    kReplyLabel,
    kElidingLabel,
    kDeliverToOneLabel,
    kContentTypeLabel,
    kUserPropertiesLabel,
    kAttachmentLabel,
};

/// The default build: the codes of the public header, memory reused where a value fits, nothing
/// written to caller memory beyond the encoding.
struct DefaultChoices {
    /// What getNextField answers after the last field of the container with this serial number.
    static constexpr int32_t endCode(uint32_t) noexcept { return SOLCLIENT_EOS; }
    /// What the failure with this serial number (per thread) answers, and the subcode it records.
    static constexpr int32_t failureCode(uint32_t) noexcept { return SOLCLIENT_FAIL; }
    static constexpr int32_t failureSubCode(uint32_t) noexcept { return SOLCLIENT_FAIL; }
    static constexpr int32_t outOfMemorySubCode(uint32_t) noexcept {
        return SOLCLIENT_SUBCODE_OUT_OF_MEMORY;
    }
    static constexpr int32_t notFoundSubCode = SOLCLIENT_NOT_FOUND;
    /// Whether a new value is written over the memory of the one it replaces when it fits there
    /// (header texts, the attachment, user properties).
    static constexpr bool writeInPlace = true;
    /// Whether attachment views share the message's bytes (else each holds a copy of its own).
    static constexpr bool shareAttachment = true;
    /// Header texts this long (NUL included) live inside the message.
    static constexpr size_t inlineText = 16;
    /// Written over memory the library frees; 0: left as it was.
    static constexpr uint8_t scrubByte = 0;
    /// Bookkeeping kept at the far end of create's memory, and the byte the rest of the memory past
    /// the encoding is filled with (0: left as it was).
    static constexpr size_t createReserve = 0;
    static constexpr uint8_t fillByte = 0;
    /// The user-property map's first buffer: the size hint within these bounds.
    static constexpr size_t propsMinBytes = 64;
    static constexpr size_t propsMaxInitialBytes = size_t{64} * 1024;
    static constexpr DumpStyle dump{
        "%-24s",
        {"Destination:", "ReplyTo:", "Correlation Id:", "Delivery Mode:", "Class Of Service:",
         "Reply Message:", "Eliding Eligible:", "Deliver To One:", "HTTP Content Type:",
         "User Property Map:", "Binary Attachment:"},
        '\'',
        "%zu field%s",
        "",
        "s",
        "  Key ",
        " (%s): ",
        "len=%u",
        64,
        16,
        "  %04x:",
        " %02x",
        true,
        "  ... %u more bytes\n"};
};

/// The contract-only build: other codes, varying ones, and memory that moves and gets dirty.
struct ContractChoices {
    // None of them 0 (OK) or 5 (not found), nor the end code 6; failures may answer anything else.
    static constexpr int32_t kEndCodes[] = {7, -1, 3, 42, -6, 1, 9, 2};
    static constexpr int32_t kFailureCodes[] = {-1, 7, 2, -2, 6, 11, 1, 99, 3, -9, 4, 13};
    // Never the out-of-memory subcode, nor any code a failure answers.
    static constexpr int32_t kSubCodes[] = {1001, 17, -23, 33, 404, 71, 64};
    template <typename T, size_t N>
    static constexpr T pick(const T (&table)[N], uint32_t i) noexcept {
        return table[i % N];
    }

    static constexpr int32_t endCode(uint32_t serial) noexcept { return pick(kEndCodes, serial); }
    static constexpr int32_t failureCode(uint32_t serial) noexcept {
        return pick(kFailureCodes, serial);
    }
    static constexpr int32_t failureSubCode(uint32_t serial) noexcept {
        return pick(kSubCodes, serial * 5 + 2);
    }
    static constexpr int32_t outOfMemorySubCode(uint32_t serial) noexcept {
        return pick(kSubCodes, serial * 3 + 1);
    }
    static constexpr int32_t notFoundSubCode = 1005;
    static constexpr bool writeInPlace = false;
    static constexpr bool shareAttachment = false;
    static constexpr size_t inlineText = 0;
    static constexpr uint8_t scrubByte = 0xDB;
    static constexpr size_t createReserve = 8;
    static constexpr uint8_t fillByte = 0xA5;
    static constexpr size_t propsMinBytes = 16;
    static constexpr size_t propsMaxInitialBytes = 16;
    static constexpr DumpStyle dump{
        "%s = ",
        {"destination", "reply-to", "correlation-id", "delivery-mode", "class-of-service", "reply",
         "eliding-eligible", "deliver-to-one", "http-content-type", "user-properties",
         "attachment"},
        '"',
        "%zu propert%s",
        "y",
        "ies",
        "  ",
        " as %s = ",
        "%u bytes",
        32,
        8,
        "  +%03x ",
        "%02x",
        false,
        "  (%u bytes more)\n"};
};

#if TOLVEX_CONTRACT_LIBRARY
using Choices = ContractChoices;
#else
using Choices = DefaultChoices;
#endif

namespace detail {
template <size_t N>
constexpr bool noneOf(const int32_t (&table)[N], int32_t a, int32_t b, int32_t c) {
    for (int32_t v : table)
        if (v == a || v == b || v == c) return false;
    return true;
}
template <size_t N, size_t M>
constexpr bool disjoint(const int32_t (&a)[N], const int32_t (&b)[M]) {
    for (int32_t v : a)
        if (!noneOf(b, v, v, v)) return false;
    return true;
}
}  // namespace detail
static_assert(detail::noneOf(ContractChoices::kEndCodes, SOLCLIENT_OK, SOLCLIENT_NOT_FOUND,
                             SOLCLIENT_EOS));
static_assert(detail::noneOf(ContractChoices::kFailureCodes, SOLCLIENT_OK, SOLCLIENT_NOT_FOUND,
                             SOLCLIENT_OK));
static_assert(detail::noneOf(ContractChoices::kSubCodes, SOLCLIENT_SUBCODE_OUT_OF_MEMORY,
                             SOLCLIENT_NOT_FOUND, SOLCLIENT_EOS));
static_assert(detail::disjoint(ContractChoices::kSubCodes, ContractChoices::kFailureCodes));

}  // namespace solclient
