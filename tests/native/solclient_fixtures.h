// What the tests of the in-process messaging library share: holders that release what they hold,
// the last error, a reader of every field, raw encodings and one case of each field type.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "solclient/testing.h"
#include "vendor/solClient.h"

namespace solclient_test {

using Handle = solClient_opaqueContainer_pt;
using Rc = solClient_returnCode_t;

inline constexpr char kSentinelText[] = "sentinel";
inline void* const kSentinelHandle = reinterpret_cast<void*>(0x5E5E);

inline std::string lastError() { return solClient_getLastErrorInfo()->errorStr; }
inline void clearLastError() { solClient_getLastErrorInfo()->errorStr[0] = '\0'; }

/// Expects the last error to name the operation.
#define EXPECT_ERROR_NAMES(op) \
    EXPECT_EQ(lastError().rfind(std::string(op) + ": ", 0), 0u) << lastError()

/// A failure as any library answers it: a code neither OK nor not-found, and a text in the last
/// error, which the caller cleared before the call.
inline ::testing::AssertionResult isFailure(Rc rc) {
    if (rc == SOLCLIENT_OK || rc == SOLCLIENT_NOT_FOUND)
        return ::testing::AssertionFailure() << "answered " << rc << ", not a failure";
    if (lastError().empty())
        return ::testing::AssertionFailure() << "failed with " << rc << " but recorded no text";
    return ::testing::AssertionSuccess();
}

/// Expects the call to fail (see isFailure); the last error is cleared before it.
#define EXPECT_FAILS(call)            \
    do {                              \
        clearLastError();             \
        EXPECT_TRUE(isFailure(call)); \
    } while (false)

/// The calling thread's last-error record as it is.
inline std::string errorRecord() {
    const solClient_errorInfo* e = solClient_getLastErrorInfo();
    return std::to_string(e->subCode) + "/" + std::to_string(e->responseCode) + "/" + e->errorStr;
}

/// getNextField that tells the end of a reading from a failure: the end is any code but OK that
/// leaves the last-error record as it was, where a failure records its text.
inline Rc nextField(Handle c, solClient_field* f, const char** name, bool* end) {
    solClient_errorInfo_pt e = solClient_getLastErrorInfo();
    std::snprintf(e->errorStr, sizeof e->errorStr, "before the reading");
    const std::string before = errorRecord();
    const Rc rc = solClient_container_getNextField(c, f, sizeof *f, name);
    *end = rc != SOLCLIENT_OK && errorRecord() == before;
    return rc;
}

/// A message freed at scope end.
struct Msg {
    solClient_opaqueMsg_pt h = nullptr;
    Msg() { EXPECT_EQ(solClient_msg_alloc(&h), SOLCLIENT_OK); }
    ~Msg() {
        if (h != nullptr) solClient_msg_free(&h);
    }
    Msg(const Msg&) = delete;
    Msg& operator=(const Msg&) = delete;
    std::string dump() const {
        std::vector<char> buf(1 << 16);
        EXPECT_EQ(solClient_msg_dump(h, buf.data(), buf.size()), SOLCLIENT_OK);
        return buf.data();
    }
};

/// n bytes of v, lowest first: the encoding's numbers are little-endian on every host.
inline std::string le(uint64_t v, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
    return out;
}
/// The number whose n bytes at p are lowest first.
inline uint64_t fromLe(const char* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return v;
}

/// A map or stream over its own memory, closed at scope end.
struct Box {
    std::vector<char> mem;
    Handle h = nullptr;
    explicit Box(bool map, size_t size = 4096) : mem(size, '\x77') {
        Rc rc = map ? solClient_container_createMap(&h, mem.data(), mem.size())
                    : solClient_container_createStream(&h, mem.data(), mem.size());
        EXPECT_EQ(rc, SOLCLIENT_OK);
    }
    ~Box() {
        if (h != nullptr) solClient_container_closeMapStream(&h);
    }
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;
    uint32_t used() const { return static_cast<uint32_t>(fromLe(mem.data() + 1, 4)); }
    /// The encoding, as far as its length says (never past the memory).
    std::string bytes() const {
        return std::string(mem.data(), std::min<size_t>(used(), mem.size()));
    }
};

struct Read {
    solClient_field f;
    const char* name;
};

/// Every field from the start to the end of the reading.
inline std::vector<Read> readAll(Handle c) {
    std::vector<Read> out;
    EXPECT_EQ(solClient_container_rewind(c), SOLCLIENT_OK);
    for (;;) {
        Read r{};
        r.name = "unset";
        bool end = false;
        const Rc rc = nextField(c, &r.f, &r.name, &end);
        if (end) break;
        EXPECT_EQ(rc, SOLCLIENT_OK) << lastError();
        if (rc != SOLCLIENT_OK) break;
        out.push_back(r);
    }
    return out;
}

// --- Raw encodings -------------------------------------------------------------------------------

inline std::string u16(uint16_t v) { return le(v, 2); }
inline std::string u32(uint32_t v) { return le(v, 4); }
inline std::string encoded(char kind, const std::string& body) {
    return kind + u32(static_cast<uint32_t>(5 + body.size())) + body;
}
inline std::string mapOf(const std::string& body) { return encoded('\xD1', body); }
inline std::string named(uint8_t type, const std::string& name, const std::string& value) {
    return static_cast<char>(type) + u16(static_cast<uint16_t>(name.size())) + name + '\0' + value;
}

// --- Field types ---------------------------------------------------------------------------------

inline constexpr uint8_t kBytes[] = {0, 1, 0, 255, 0};

struct FieldCase {
    const char* label;
    solClient_fieldType type;
    uint32_t length;
    std::function<Rc(Handle, const char*)> add;
    std::function<void(const solClient_field&)> check;
};

inline const std::vector<FieldCase>& fieldCases() {
    static const std::vector<FieldCase> cases = {
        {"bool", SOLCLIENT_BOOL, 1,
         [](Handle c, const char* n) { return solClient_container_addBoolean(c, 7, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.boolean, 1); }},
        {"uint8", SOLCLIENT_UINT8, 1,
         [](Handle c, const char* n) { return solClient_container_addUint8(c, 250, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.uint8, 250); }},
        {"int8", SOLCLIENT_INT8, 1,
         [](Handle c, const char* n) { return solClient_container_addInt8(c, INT8_MIN, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.int8, INT8_MIN); }},
        {"uint16", SOLCLIENT_UINT16, 2,
         [](Handle c, const char* n) { return solClient_container_addUint16(c, 65535, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.uint16, 65535); }},
        {"int16", SOLCLIENT_INT16, 2,
         [](Handle c, const char* n) { return solClient_container_addInt16(c, INT16_MIN, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.int16, INT16_MIN); }},
        {"uint32", SOLCLIENT_UINT32, 4,
         [](Handle c, const char* n) { return solClient_container_addUint32(c, 4000000000u, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.uint32, 4000000000u); }},
        {"int32", SOLCLIENT_INT32, 4,
         [](Handle c, const char* n) { return solClient_container_addInt32(c, INT32_MIN, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.int32, INT32_MIN); }},
        {"uint64", SOLCLIENT_UINT64, 8,
         [](Handle c, const char* n) { return solClient_container_addUint64(c, UINT64_MAX, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.uint64, UINT64_MAX); }},
        {"int64", SOLCLIENT_INT64, 8,
         [](Handle c, const char* n) { return solClient_container_addInt64(c, INT64_MIN, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.int64, INT64_MIN); }},
        {"wchar", SOLCLIENT_WCHAR, 2,
         [](Handle c, const char* n) { return solClient_container_addWchar(c, 0x20AC, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.wchar, 0x20AC); }},
        {"float", SOLCLIENT_FLOAT, 4,
         [](Handle c, const char* n) { return solClient_container_addFloat(c, -FLT_MAX, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.float32, -FLT_MAX); }},
        {"double", SOLCLIENT_DOUBLE, 8,
         [](Handle c, const char* n) { return solClient_container_addDouble(c, 0.1, n); },
         [](const solClient_field& f) { EXPECT_EQ(f.value.float64, 0.1); }},
        {"string", SOLCLIENT_STRING, 7,
         [](Handle c, const char* n) {
             return solClient_container_addString(c, "h\xC3\xA9llo", n);
         },
         [](const solClient_field& f) { EXPECT_STREQ(f.value.string, "h\xC3\xA9llo"); }},
        {"empty string", SOLCLIENT_STRING, 1,
         [](Handle c, const char* n) { return solClient_container_addString(c, "", n); },
         [](const solClient_field& f) { EXPECT_STREQ(f.value.string, ""); }},
        {"bytearray", SOLCLIENT_BYTEARRAY, 5,
         [](Handle c, const char* n) {
             return solClient_container_addByteArray(c, kBytes, sizeof kBytes, n);
         },
         [](const solClient_field& f) {
             EXPECT_EQ(std::memcmp(f.value.bytearray, kBytes, sizeof kBytes), 0);
         }},
        {"empty bytearray", SOLCLIENT_BYTEARRAY, 0,
         [](Handle c, const char* n) { return solClient_container_addByteArray(c, nullptr, 0, n); },
         [](const solClient_field&) {}},
        {"null", SOLCLIENT_NULL, 0,
         [](Handle c, const char* n) { return solClient_container_addNull(c, n); },
         [](const solClient_field&) {}},
    };
    return cases;
}

// --- User properties and comparisons -------------------------------------------------------------

/// The message's user-property map, made on first use.
inline Handle userProps(const Msg& msg) {
    Handle h = nullptr;
    EXPECT_EQ(solClient_msg_createUserPropertyMap(msg.h, &h, 0), SOLCLIENT_OK);
    return h;
}

/// Every field, nested ones included, as a reader sees it: to compare two containers.
inline std::string describe(Handle c) {
    std::string out;
    for (const Read& r : readAll(c)) {
        const solClient_field& f = r.f;
        out += std::to_string(f.type) + ":" + (r.name != nullptr ? r.name : "-") + "/" +
               std::to_string(f.length) + "=";
        switch (f.type) {
            case SOLCLIENT_STRING: out += std::string(f.value.string) + "'"; break;
            case SOLCLIENT_BYTEARRAY:
                out.append(reinterpret_cast<const char*>(f.value.bytearray), f.length);
                break;
            case SOLCLIENT_MAP:
            case SOLCLIENT_STREAM: out += "{" + describe(f.value.map) + "}"; break;
            default: out.append(reinterpret_cast<const char*>(&f.value), f.length); break;
        }
        out += ";";
    }
    return out;
}

}  // namespace solclient_test
