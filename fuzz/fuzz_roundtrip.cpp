// Structure-aware: the input drives a sequence of adds (every add of the library, nested maps and
// streams included) into caller memory of an input-chosen size, or into a message's growable
// user-property map. A model keeps what each add should have done; the container is then read back
// directly and through a message attachment and must match the model exactly.
//
// The user-property map holds each name once with its latest value (in no promised order). Its
// adds also re-add text and nested views read from the map itself, and some run under an
// allocation failure, after which the map must read as before. Views read from it during the adds
// must stay readable to the end; text lent from it must read a value once written under its name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_common.h"
#include "solclient/testing.h"

namespace {

constexpr size_t kHeader = 5;  // kind byte and 32-bit total length
constexpr int kMaxDepth = 3;

struct Node;

struct ModelField {
    solClient_fieldType type;
    std::string name;           // maps only
    std::string value;          // the value's bytes as read back (text without its NUL)
    std::shared_ptr<Node> sub;  // maps and streams
};

struct Node {
    bool isMap = true;
    bool unordered = false;  // a user-property map: each name once, in no promised order
    std::vector<ModelField> fields;
    size_t used = kHeader;  // bytes of the encoding (a user-property map: as it leaves the message)
};

/// Bytes one field takes in a container, by the library's documented encoding.
size_t encodedSize(bool inMap, const ModelField& f) {
    size_t n = 1 + (inMap ? 2 + f.name.size() + 1 : 0);
    switch (f.type) {
        case SOLCLIENT_STRING: return n + 4 + f.value.size() + 1;
        case SOLCLIENT_BYTEARRAY: return n + 4 + f.value.size();
        case SOLCLIENT_MAP:
        case SOLCLIENT_STREAM: return n + f.sub->used;
        default: return n + f.value.size();
    }
}

template <typename T>
std::string bytesOf(T v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

/// A container in memory of exactly the chosen size (ASan sees any write past it), or the lent
/// user-property map of a message.
struct Built {
    std::unique_ptr<char[]> mem;
    size_t capacity = 0;  // 0: grows without bound (user-property map)
    bool props = false;   // the user-property map
    solClient_opaqueContainer_pt handle = nullptr;
    Node model;
    // Text lent by getStringPtr during the adds, with the name it was read under and the value it
    // had then (in caller memory: what it must still read at the end).
    struct Lent {
        const char* text;
        std::string name, value;
    };
    std::vector<Lent> lent;
    // User-property map: every string value written under each name, and views read from it.
    std::map<std::string, std::set<std::string>> written;
    std::vector<solClient_opaqueContainer_pt> views;
};

/// A container read back into a model: what a view held when it was copied.
Node readNode(solClient_opaqueContainer_pt c, bool isMap) {
    Node node;
    node.isMap = isMap;
    FUZZ_CHECK(solClient_container_rewind(c) == SOLCLIENT_OK);
    for (;;) {
        solClient_field f;
        const char* name = nullptr;
        const solClient_returnCode_t rc = solClient_container_getNextField(c, &f, sizeof f, &name);
        if (rc == SOLCLIENT_EOS) break;
        FUZZ_CHECK(rc == SOLCLIENT_OK);
        ModelField m;
        m.type = f.type;
        if (isMap) m.name = name;
        switch (f.type) {
            case SOLCLIENT_STRING: m.value.assign(f.value.string, f.length - 1); break;
            case SOLCLIENT_BYTEARRAY:
                m.value.assign(reinterpret_cast<const char*>(f.value.bytearray), f.length);
                break;
            case SOLCLIENT_MAP:
            case SOLCLIENT_STREAM:
                m.sub = std::make_shared<Node>(readNode(f.value.map, f.type == SOLCLIENT_MAP));
                break;
            default: m.value.assign(reinterpret_cast<const char*>(&f.value), f.length); break;
        }
        node.used += encodedSize(isMap, m);
        node.fields.push_back(std::move(m));
    }
    return node;
}

/// Reads a view to its end, whatever it now holds: it must stay readable.
void drain(solClient_opaqueContainer_pt root) {
    std::vector<solClient_opaqueContainer_pt> stack{root};
    FUZZ_CHECK(solClient_container_rewind(root) == SOLCLIENT_OK);
    while (!stack.empty()) {
        solClient_field f;
        const solClient_returnCode_t rc =
            solClient_container_getNextField(stack.back(), &f, sizeof f, nullptr);
        if (rc == SOLCLIENT_EOS) {
            stack.pop_back();
            continue;
        }
        FUZZ_CHECK(rc == SOLCLIENT_OK);
        if (f.type == SOLCLIENT_STRING) FUZZ_CHECK(std::strlen(f.value.string) + 1 == f.length);
        if (f.type == SOLCLIENT_MAP || f.type == SOLCLIENT_STREAM) stack.push_back(f.value.map);
    }
}

void compare(solClient_opaqueContainer_pt c, const Node& model);

class Driver {
public:
    explicit Driver(FuzzedDataProvider& in) : in_(in) {}

    /// Names from now on are often one of a few (see propName).
    void useFewNames() { fewNames_ = true; }

    /// Adds input-chosen fields to `b` until the input or the op budget runs out.
    void fill(Built& b, int depth) {
        const int ops = in_.ConsumeIntegralInRange(0, depth == 0 ? 48 : 12);
        for (int i = 0; i < ops && in_.remaining_bytes() > 0; ++i) {
            if (b.props) {
                const int op = in_.ConsumeIntegralInRange(0, 9);
                if (op == 0 && holdViews(b)) continue;
                if (op == 1 && addLentText(b)) continue;
                if (op == 2 && addNestedView(b)) continue;
            }
            addOne(b, depth);
        }
    }

    /// A caller-memory container of input-chosen kind and size, filled; null when too small.
    std::unique_ptr<Built> make(bool isMap, int depth) {
        auto b = std::make_unique<Built>();
        b->model.isMap = isMap;
        b->capacity = in_.ConsumeIntegralInRange<size_t>(0, depth == 0 ? 2048 : 512);
        b->mem.reset(new char[b->capacity + 1]);  // +1: new char[0] gives no usable pointer
        std::memset(b->mem.get(), 0xA5, b->capacity + 1);
        const solClient_returnCode_t rc =
            isMap ? solClient_container_createMap(&b->handle, b->mem.get(), b->capacity)
                  : solClient_container_createStream(&b->handle, b->mem.get(), b->capacity);
        if (b->capacity < kHeader) {
            FUZZ_CHECK(rc == SOLCLIENT_FAIL && b->handle == nullptr);
            return nullptr;
        }
        FUZZ_CHECK(rc == SOLCLIENT_OK && b->handle != nullptr);
        checkHeader(*b);
        fill(*b, depth);
        return b;
    }

private:
    void checkHeader(const Built& b) {
        if (b.capacity == 0) return;
        const auto* p = reinterpret_cast<const unsigned char*>(b.mem.get());
        FUZZ_CHECK(p[0] == (b.model.isMap ? 0xD1 : 0xD2));
        // Lengths are encoded lowest byte first on every host.
        const uint32_t total = p[1] | p[2] << 8 | p[3] << 16 | uint32_t{p[4]} << 24;
        FUZZ_CHECK(total == b.model.used);
        FUZZ_CHECK(static_cast<unsigned char>(b.mem[b.capacity]) == 0xA5);  // nothing past the end
    }

    std::string text() {
        std::string s = in_.ConsumeRandomLengthString(40);
        return s.substr(0, std::strlen(s.c_str()));  // a C string ends at its first NUL
    }

    /// Records a successful add in the model: appended, or in a user-property map replacing the
    /// field of that name.
    void commit(Built& b, ModelField f) {
        const bool inMap = b.model.isMap;
        b.model.used += encodedSize(inMap, f);
        if (b.props) {
            if (f.type == SOLCLIENT_STRING) b.written[f.name].insert(f.value);
            for (auto it = b.model.fields.begin(); it != b.model.fields.end(); ++it) {
                if (it->name != f.name) continue;
                b.model.used -= encodedSize(inMap, *it);
                b.model.fields.erase(it);
                break;
            }
        }
        b.model.fields.push_back(std::move(f));
        const ModelField& added = b.model.fields.back();
        if (inMap && added.type == SOLCLIENT_STRING) {
            const char* lent = nullptr;
            FUZZ_CHECK(solClient_container_getStringPtr(b.handle, &lent, added.name.c_str()) ==
                       SOLCLIENT_OK);
            FUZZ_CHECK(lent != nullptr && added.value == lent);
            b.lent.push_back({lent, added.name, added.value});
        }
    }

    /// A name for the user-property map and the containers added to it: often one of a few, so
    /// that adds replace and nested containers of one length but other content are common.
    std::string propName() {
        if (in_.ConsumeBool())
            return std::string(1, static_cast<char>('a' + in_.ConsumeIntegralInRange(0, 3)));
        return text();
    }

    /// Walks the user-property map, keeping every view read from it.
    bool holdViews(Built& b) {
        fuzz::walk(b.handle, true, [&](const solClient_field& f, const char*, size_t) {
            if (f.type == SOLCLIENT_MAP || f.type == SOLCLIENT_STREAM)
                b.views.push_back(f.value.map);
        });
        return true;
    }

    /// Adds, under some name, text lent earlier from the map itself.
    bool addLentText(Built& b) {
        if (b.lent.empty()) return false;
        const Built::Lent& l = b.lent[in_.ConsumeIntegralInRange<size_t>(0, b.lent.size() - 1)];
        ModelField f;
        f.type = SOLCLIENT_STRING;
        f.name = propName();
        f.value = l.text;
        FUZZ_CHECK(solClient_container_addString(b.handle, l.text, f.name.c_str()) == SOLCLIENT_OK);
        commit(b, std::move(f));
        return true;
    }

    /// Adds, under some name, a nested container read from the map itself.
    bool addNestedView(Built& b) {
        std::vector<std::pair<solClient_opaqueContainer_pt, bool>> nested;
        fuzz::walk(b.handle, true, [&](const solClient_field& f, const char*, size_t) {
            if (f.type == SOLCLIENT_MAP || f.type == SOLCLIENT_STREAM)
                nested.emplace_back(f.value.map, f.type == SOLCLIENT_MAP);
        });
        if (nested.empty()) return false;
        const auto [view, isMap] = nested[in_.ConsumeIntegralInRange<size_t>(0, nested.size() - 1)];
        ModelField f;
        f.type = isMap ? SOLCLIENT_MAP : SOLCLIENT_STREAM;
        f.name = propName();
        f.sub = std::make_shared<Node>(readNode(view, isMap));
        FUZZ_CHECK(solClient_container_addContainer(b.handle, view, f.name.c_str()) ==
                   SOLCLIENT_OK);
        commit(b, std::move(f));
        return true;
    }

    void addOne(Built& b, int depth) {
        const bool inMap = b.model.isMap;
        // Maps need a name (a null one is refused); streams ignore whatever is given.
        std::optional<std::string> name;
        if (!in_.ConsumeBool() || !inMap) name = fewNames_ ? propName() : text();
        if (inMap && in_.ConsumeIntegralInRange(0, 15) == 0) name.reset();
        const char* n = name ? name->c_str() : nullptr;

        ModelField f;
        f.type = static_cast<solClient_fieldType>(in_.ConsumeIntegralInRange(0, 16));
        if (inMap && name) f.name = *name;
        // Some adds to the user-property map run with one of their first allocations failing.
        const int64_t failAt =
            b.props && in_.ConsumeIntegralInRange(0, 7) == 0 ? in_.ConsumeIntegralInRange(1, 3) : 0;
        const bool nested = f.type == SOLCLIENT_MAP || f.type == SOLCLIENT_STREAM;
        if (failAt != 0 && !nested) solClientTest_failAllocation(failAt);
        solClient_opaqueContainer_pt c = b.handle;
        std::unique_ptr<Built> sub;
        solClient_returnCode_t rc = SOLCLIENT_FAIL;
        switch (f.type) {
            case SOLCLIENT_BOOL: {
                const auto v = in_.ConsumeIntegral<uint8_t>();
                f.value = bytesOf<uint8_t>(v != 0);  // stored as 0 or 1
                rc = solClient_container_addBoolean(c, v, n);
                break;
            }
            case SOLCLIENT_UINT8: {
                const auto v = in_.ConsumeIntegral<uint8_t>();
                f.value = bytesOf(v);
                rc = solClient_container_addUint8(c, v, n);
                break;
            }
            case SOLCLIENT_INT8: {
                const auto v = in_.ConsumeIntegral<int8_t>();
                f.value = bytesOf(v);
                rc = solClient_container_addInt8(c, v, n);
                break;
            }
            case SOLCLIENT_UINT16: {
                const auto v = in_.ConsumeIntegral<uint16_t>();
                f.value = bytesOf(v);
                rc = solClient_container_addUint16(c, v, n);
                break;
            }
            case SOLCLIENT_INT16: {
                const auto v = in_.ConsumeIntegral<int16_t>();
                f.value = bytesOf(v);
                rc = solClient_container_addInt16(c, v, n);
                break;
            }
            case SOLCLIENT_UINT32: {
                const auto v = in_.ConsumeIntegral<uint32_t>();
                f.value = bytesOf(v);
                rc = solClient_container_addUint32(c, v, n);
                break;
            }
            case SOLCLIENT_INT32: {
                const auto v = in_.ConsumeIntegral<int32_t>();
                f.value = bytesOf(v);
                rc = solClient_container_addInt32(c, v, n);
                break;
            }
            case SOLCLIENT_UINT64: {
                const auto v = in_.ConsumeIntegral<uint64_t>();
                f.value = bytesOf(v);
                rc = solClient_container_addUint64(c, v, n);
                break;
            }
            case SOLCLIENT_INT64: {
                const auto v = in_.ConsumeIntegral<int64_t>();
                f.value = bytesOf(v);
                rc = solClient_container_addInt64(c, v, n);
                break;
            }
            case SOLCLIENT_WCHAR: {
                const auto v = in_.ConsumeIntegral<uint16_t>();
                f.value = bytesOf(v);
                rc = solClient_container_addWchar(c, v, n);
                break;
            }
            case SOLCLIENT_FLOAT: {
                // Any bit pattern, NaN payloads included, must come back unchanged.
                const auto bits = in_.ConsumeIntegral<uint32_t>();
                float v;
                std::memcpy(&v, &bits, sizeof v);
                f.value = bytesOf(bits);
                rc = solClient_container_addFloat(c, v, n);
                break;
            }
            case SOLCLIENT_DOUBLE: {
                const auto bits = in_.ConsumeIntegral<uint64_t>();
                double v;
                std::memcpy(&v, &bits, sizeof v);
                f.value = bytesOf(bits);
                rc = solClient_container_addDouble(c, v, n);
                break;
            }
            case SOLCLIENT_STRING:
                f.value = text();
                rc = solClient_container_addString(c, f.value.c_str(), n);
                break;
            case SOLCLIENT_BYTEARRAY:
                f.value = in_.ConsumeRandomLengthString(64);  // any bytes, NULs included
                rc = solClient_container_addByteArray(
                    c, reinterpret_cast<const uint8_t*>(f.value.data()),
                    static_cast<uint32_t>(f.value.size()), n);
                break;
            case SOLCLIENT_MAP:
            case SOLCLIENT_STREAM:
                if (depth >= kMaxDepth) return;
                sub = make(f.type == SOLCLIENT_MAP, depth + 1);
                if (!sub) return;
                f.sub = std::make_shared<Node>(std::move(sub->model));
                // Armed only now: making the sub-container allocates too.
                if (failAt != 0) solClientTest_failAllocation(failAt);
                rc = solClient_container_addContainer(c, sub->handle, n);
                // The copy is complete: the sub-container and its memory may go at once.
                FUZZ_CHECK(solClient_container_closeMapStream(&sub->handle) == SOLCLIENT_OK);
                sub.reset();
                break;
            case SOLCLIENT_NULL: rc = solClient_container_addNull(c, n); break;
        }
        const int64_t left = failAt != 0 ? solClientTest_failAllocation(0) : 0;
        const size_t need = encodedSize(inMap, f);
        const bool fits = b.capacity == 0 || b.model.used + need <= b.capacity;
        const bool expectOk = (!inMap || name.has_value()) && fits;
        if (expectOk && failAt != 0 && left == 0) {
            // The failure fell on this add: refused for lack of memory, the map unchanged.
            FUZZ_CHECK(rc == SOLCLIENT_FAIL);
            FUZZ_CHECK(solClient_getLastErrorInfo()->subCode == SOLCLIENT_SUBCODE_OUT_OF_MEMORY);
            compare(b.handle, b.model);
            return;
        }
        FUZZ_CHECK((rc == SOLCLIENT_OK) == expectOk);
        if (expectOk) commit(b, std::move(f));
        checkHeader(b);
    }

    FuzzedDataProvider& in_;
    bool fewNames_ = false;
};

/// Compares one field read back with its model, nested containers included.
void checkField(const solClient_field& f, const ModelField& m) {
    FUZZ_CHECK(f.type == m.type);
    switch (m.type) {
        case SOLCLIENT_STRING:
            FUZZ_CHECK(f.length == m.value.size() + 1);
            FUZZ_CHECK(f.value.string != nullptr && m.value == f.value.string);
            break;
        case SOLCLIENT_BYTEARRAY:
            FUZZ_CHECK(f.length == m.value.size());
            FUZZ_CHECK(m.value.empty() ||
                       std::memcmp(f.value.bytearray, m.value.data(), m.value.size()) == 0);
            break;
        case SOLCLIENT_MAP:
        case SOLCLIENT_STREAM: {
            FUZZ_CHECK(f.length == m.sub->used);
            solClient_opaqueContainer_pt view = f.value.map;
            compare(view, *m.sub);
            // Nested views are read-only and belong to their parent.
            FUZZ_CHECK(solClient_container_addNull(view, "x") == SOLCLIENT_FAIL);
            FUZZ_CHECK(solClient_container_closeMapStream(&view) == SOLCLIENT_FAIL);
            FUZZ_CHECK(view == f.value.map);
            break;
        }
        default:
            FUZZ_CHECK(f.length == m.value.size());
            FUZZ_CHECK(std::memcmp(&f.value, m.value.data(), m.value.size()) == 0);
            break;
    }
}

/// Reads the container and compares it with the model, field by field (a user-property map: each
/// name once, in any order), nested ones included.
void compare(solClient_opaqueContainer_pt c, const Node& model) {
    FUZZ_CHECK(solClient_container_rewind(c) == SOLCLIENT_OK);
    std::set<std::string> seen;
    for (size_t i = 0; i < model.fields.size(); ++i) {
        solClient_field f;
        std::memset(&f, 0x5A, sizeof f);
        const char* name = reinterpret_cast<const char*>(&f);  // any non-null: must be overwritten
        FUZZ_CHECK(solClient_container_getNextField(c, &f, sizeof f, &name) == SOLCLIENT_OK);
        if (!model.isMap) {
            FUZZ_CHECK(name == nullptr);
            checkField(f, model.fields[i]);
            continue;
        }
        FUZZ_CHECK(name != nullptr);
        const ModelField* m = &model.fields[i];
        if (model.unordered) {
            FUZZ_CHECK(seen.insert(name).second);
            m = nullptr;
            for (const ModelField& candidate : model.fields)
                if (candidate.name == name) m = &candidate;
            FUZZ_CHECK(m != nullptr);
        }
        FUZZ_CHECK(m->name == name);
        checkField(f, *m);
    }
    solClient_field f{};
    FUZZ_CHECK(solClient_container_getNextField(c, &f, sizeof f, nullptr) == SOLCLIENT_EOS);
    FUZZ_CHECK(solClient_container_getNextField(c, &f, sizeof f, nullptr) == SOLCLIENT_EOS);
}

/// getStringPtr goes by the latest field of each name: its text when it is a string, a refusal
/// that stores nothing when it is not.
void compareLookups(solClient_opaqueContainer_pt map, const Node& model) {
    static const char sentinel[] = "sentinel";
    for (const ModelField& m : model.fields) {
        const ModelField* latest = nullptr;
        for (const ModelField& other : model.fields)
            if (other.name == m.name) latest = &other;
        const char* value = sentinel;
        const solClient_returnCode_t rc =
            solClient_container_getStringPtr(map, &value, m.name.c_str());
        if (latest->type == SOLCLIENT_STRING) {
            FUZZ_CHECK(rc == SOLCLIENT_OK && value != nullptr && latest->value == value);
        } else {
            FUZZ_CHECK(rc == SOLCLIENT_FAIL && value == sentinel);
        }
    }
    // Model names have at most 40 bytes.
    const std::string absent(41, 'z');
    const char* value = sentinel;
    FUZZ_CHECK(solClient_container_getStringPtr(map, &value, absent.c_str()) ==
               SOLCLIENT_NOT_FOUND);
    FUZZ_CHECK(value == nullptr);
}

/// The attachment made from the container holds its exact bytes and reads back the same.
void throughAttachment(solClient_opaqueContainer_pt c, const Node& model,
                       const char* expectedBytes) {
    solClient_opaqueMsg_pt msg = nullptr;
    FUZZ_CHECK(solClient_msg_alloc(&msg) == SOLCLIENT_OK);
    FUZZ_CHECK(solClient_msg_setBinaryAttachmentContainer(msg, c) == SOLCLIENT_OK);
    void* bytes = nullptr;
    uint32_t size = 0;
    FUZZ_CHECK(solClient_msg_getBinaryAttachmentPtr(msg, &bytes, &size) == SOLCLIENT_OK);
    FUZZ_CHECK(size == model.used);
    if (expectedBytes) FUZZ_CHECK(std::memcmp(bytes, expectedBytes, size) == 0);
    solClient_opaqueContainer_pt map = reinterpret_cast<solClient_opaqueContainer_pt>(&size);
    const solClient_returnCode_t rc = solClient_msg_getBinaryAttachmentMap(msg, &map);
    if (model.isMap) {
        FUZZ_CHECK(rc == SOLCLIENT_OK);
        FUZZ_CHECK(solClient_msg_free(&msg) == SOLCLIENT_OK);  // the view keeps the bytes
        compare(map, model);
        compare(map, model);  // a second reading is the same
        compareLookups(map, model);
        FUZZ_CHECK(solClient_container_closeMapStream(&map) == SOLCLIENT_OK);
    } else {
        FUZZ_CHECK(rc == SOLCLIENT_FAIL);  // a stream is no map
        FUZZ_CHECK(map == reinterpret_cast<solClient_opaqueContainer_pt>(&size));
        FUZZ_CHECK(solClient_msg_free(&msg) == SOLCLIENT_OK);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int64_t containersBefore = solClientTest_liveContainers();
    const int64_t messagesBefore = solClientTest_liveMessages();
    FuzzedDataProvider in(data, size);
    Driver driver(in);
    const int target = in.ConsumeIntegralInRange(0, 2);
    if (target < 2) {
        // Caller memory, a map or a stream.
        std::unique_ptr<Built> b = driver.make(target == 0, 0);
        if (b) {
            compare(b->handle, b->model);
            if (b->model.isMap) compareLookups(b->handle, b->model);
            throughAttachment(b->handle, b->model, b->mem.get());
            for (const Built::Lent& l : b->lent) FUZZ_CHECK(l.value == l.text);
            FUZZ_CHECK(solClient_container_closeMapStream(&b->handle) == SOLCLIENT_OK);
        }
    } else {
        // The user-property map: it grows, so no add is refused for room, and text lent earlier
        // stays valid across the growth and the replacements.
        solClient_opaqueMsg_pt msg = nullptr;
        FUZZ_CHECK(solClient_msg_alloc(&msg) == SOLCLIENT_OK);
        Built b;
        b.props = true;
        b.model.unordered = true;
        const auto hint = in.ConsumeIntegral<uint32_t>();
        FUZZ_CHECK(solClient_msg_createUserPropertyMap(msg, &b.handle, hint) == SOLCLIENT_OK);
        driver.useFewNames();
        driver.fill(b, 0);
        for (const Built::Lent& l : b.lent) FUZZ_CHECK(b.written[l.name].count(l.text) == 1);
        for (solClient_opaqueContainer_pt view : b.views) drain(view);
        solClient_opaqueContainer_pt again = nullptr;
        FUZZ_CHECK(solClient_msg_getUserPropertyMap(msg, &again) == SOLCLIENT_OK);
        FUZZ_CHECK(again == b.handle);
        FUZZ_CHECK(solClientTest_containerLength(b.handle) >= static_cast<int64_t>(b.model.used));
        compare(b.handle, b.model);
        compareLookups(b.handle, b.model);
        throughAttachment(b.handle, b.model, nullptr);
        // Copied into caller memory, it is a plain map there too.
        Node holder;
        ModelField nested;
        nested.type = SOLCLIENT_MAP;
        nested.name = "props";
        nested.sub = std::make_shared<Node>(b.model);
        holder.used += encodedSize(true, nested);
        holder.fields.push_back(nested);
        std::vector<char> mem(holder.used);
        solClient_opaqueContainer_pt copy = nullptr;
        FUZZ_CHECK(solClient_container_createMap(&copy, mem.data(), mem.size()) == SOLCLIENT_OK);
        FUZZ_CHECK(solClient_container_addContainer(copy, b.handle, "props") == SOLCLIENT_OK);
        throughAttachment(copy, holder, mem.data());
        FUZZ_CHECK(solClient_container_closeMapStream(&copy) == SOLCLIENT_OK);
        FUZZ_CHECK(solClient_container_closeMapStream(&again) == SOLCLIENT_FAIL);  // lent
        std::vector<char> dump(1 << 16);
        FUZZ_CHECK(solClient_msg_dump(msg, dump.data(), dump.size()) == SOLCLIENT_OK);
        const std::string count =
            "User Property Map:      " + std::to_string(b.model.fields.size()) +
            (b.model.fields.size() == 1 ? " field\n" : " fields\n");
        FUZZ_CHECK(std::strstr(dump.data(), count.c_str()) != nullptr);
        FUZZ_CHECK(solClient_msg_free(&msg) == SOLCLIENT_OK);
    }
    FUZZ_CHECK(solClientTest_liveContainers() == containersBefore);
    FUZZ_CHECK(solClientTest_liveMessages() == messagesBefore);
    return 0;
}
