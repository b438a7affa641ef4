#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "solclient/internal.h"
#include "solclient/testing.h"

namespace solclient {

std::atomic<int64_t> liveMessages{0};
std::atomic<int64_t> liveContainers{0};
std::atomic<int64_t> dirtyCreates{0};
std::atomic<bool> countingDirtyCreates{false};
std::atomic<uint32_t> containerSerials{0};
unsigned char emptyBytes[1] = {0};

namespace {

/// Longest part of a name a not-found text quotes.
constexpr size_t kQuotedNameBytes = 64;

/// The calling thread's last error. A not-found answer stores its parts only; the text is made
/// when the record is asked for.
struct ThreadError {
    solClient_errorInfo info{};
    const char* pendingOp = nullptr;  ///< set while the text waits to be formatted
    const char* pendingReason = nullptr;
    bool pendingQuoted = false;
    size_t pendingNameLength = 0;
    char pendingName[kQuotedNameBytes] = {};
};
thread_local ThreadError lastError;
/// Failures of the calling thread so far: each picks its codes by its serial number.
thread_local uint32_t failureSerial = 0;

// The allocation-failure switch. The setter writes the text, then arms the flag with release; the
// one alloc that disarms it reads the text after an acquire. Characters are atomics so that two
// setters racing (tests never do) only mix their texts instead of being undefined behaviour.
std::atomic<bool> allocFailArmed{false};
std::atomic<char> allocFailText[sizeof(solClient_errorInfo::errorStr)];

// Allocations left until the armed one fails; 0: none armed. Any thread counts it down.
std::atomic<int64_t> allocCountdown{0};

/// Joins texts into a record's text, cut to its room and always terminated.
class TextBuilder {
public:
    explicit TextBuilder(char (&out)[sizeof(solClient_errorInfo::errorStr)]) : out_(out) {
        out_[0] = '\0';
    }
    TextBuilder& add(const char* text) { return add(text, std::strlen(text)); }
    TextBuilder& add(const char* text, size_t n) {
        const size_t room = sizeof(solClient_errorInfo::errorStr) - 1 - at_;
        if (n > room) n = room;
        std::memcpy(out_ + at_, text, n);
        at_ += n;
        out_[at_] = '\0';
        return *this;
    }

private:
    char* out_;
    size_t at_ = 0;
};

void record(int32_t subCode, const char* op, const char* fmt, va_list ap) noexcept {
    lastError.pendingOp = nullptr;
    solClient_errorInfo& e = lastError.info;
    e.subCode = subCode;
    e.responseCode = 0;
    constexpr size_t cap = sizeof e.errorStr;
    int n = std::snprintf(e.errorStr, cap, "%s: ", op);
    if (n > 0 && static_cast<size_t>(n) < cap)
        std::vsnprintf(e.errorStr + n, cap - static_cast<size_t>(n), fmt, ap);
}

}  // namespace

solClient_returnCode_t fail(const char* op, const char* fmt, ...) noexcept {
    const uint32_t serial = failureSerial++;
    va_list ap;
    va_start(ap, fmt);
    record(Choices::failureSubCode(serial), op, fmt, ap);
    va_end(ap);
    return Choices::failureCode(serial);
}

solClient_returnCode_t outOfMemory(const char* op, const char* fmt, ...) noexcept {
    const uint32_t serial = failureSerial++;
    va_list ap;
    va_start(ap, fmt);
    record(Choices::outOfMemorySubCode(serial), op, fmt, ap);
    va_end(ap);
    return Choices::failureCode(serial);
}

solClient_returnCode_t notFound(const char* op, const char* reason, const char* name,
                                size_t nameLength) noexcept {
    ThreadError& t = lastError;
    t.info.subCode = Choices::notFoundSubCode;
    t.info.responseCode = 0;
    t.pendingOp = op;
    t.pendingReason = reason;
    t.pendingQuoted = name != nullptr;
    if (name != nullptr) {
        // Copied now: the caller's name need not outlive the call.
        t.pendingNameLength = nameLength < kQuotedNameBytes ? nameLength : kQuotedNameBytes;
        std::memcpy(t.pendingName, name, t.pendingNameLength);
    }
    return SOLCLIENT_NOT_FOUND;
}

bool injectedFailure() noexcept {
    int64_t left = allocCountdown.load(std::memory_order_relaxed);
    while (left > 0) {
        if (allocCountdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return left == 1;
    }
    return false;
}

solClient_returnCode_t takeAllocFailure() noexcept {
    if (!allocFailArmed.load(std::memory_order_relaxed) ||
        !allocFailArmed.exchange(false, std::memory_order_acq_rel))
        return SOLCLIENT_OK;
    const uint32_t serial = failureSerial++;
    lastError.pendingOp = nullptr;
    solClient_errorInfo& e = lastError.info;
    e.subCode = Choices::failureSubCode(serial);
    e.responseCode = 0;
    for (size_t i = 0; i < sizeof e.errorStr; ++i)
        e.errorStr[i] = allocFailText[i].load(std::memory_order_relaxed);
    return Choices::failureCode(serial);
}

}  // namespace solclient

using namespace solclient;

extern "C" {

SOLCLIENT_API solClient_errorInfo_pt solClient_getLastErrorInfo(void) {
    ThreadError& t = lastError;
    if (t.pendingOp != nullptr) {
        // Readers ask for the record after most calls that answer not found: joined by hand,
        // which costs a tenth of formatting it.
        TextBuilder text(t.info.errorStr);
        text.add(t.pendingOp).add(": ").add(t.pendingReason);
        if (t.pendingQuoted)
            text.add("'").add(t.pendingName, strnlen(t.pendingName, t.pendingNameLength)).add("'");
        t.pendingOp = nullptr;
    }
    return &t.info;
}

SOLCLIENT_API void solClientTest_failNextAlloc(const char* errorText) {
    const char* text = errorText != nullptr ? errorText : "solClient_msg_alloc: allocation failure";
    constexpr size_t cap = sizeof(solClient_errorInfo::errorStr);
    size_t i = 0;
    for (; i + 1 < cap && text[i] != '\0'; ++i)
        allocFailText[i].store(text[i], std::memory_order_relaxed);
    allocFailText[i].store('\0', std::memory_order_relaxed);
    allocFailArmed.store(true, std::memory_order_release);
}

SOLCLIENT_API int64_t solClientTest_failAllocation(int64_t n) {
    return allocCountdown.exchange(n > 0 ? n : 0, std::memory_order_relaxed);
}

SOLCLIENT_API int64_t solClientTest_liveMessages(void) {
    return liveMessages.load(std::memory_order_relaxed);
}

SOLCLIENT_API int64_t solClientTest_liveContainers(void) {
    return liveContainers.load(std::memory_order_relaxed);
}

}  // extern "C"
