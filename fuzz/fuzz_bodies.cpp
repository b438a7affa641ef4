// Arbitrary bytes as JSON and MessagePack bodies through the native readers and writers. A parse
// error is an expected nlohmann::json::exception; anything else escaping is a fault. What the
// readers give must write back and read back equal. Values of any depth reach the writers: bytes
// parsed as JSON text by the JSON library itself (which builds values without recursion), and
// values wrapped to just past the limit and to exactly it. Past the limit the writers refuse with
// the JSON library's exception and the message keeps what it held; within it the value round-trips.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/nesting.h"
#include "core/tolvex.h"
#include "fuzz_common.h"

using nlohmann::json;

namespace {

// The nesting the readers and writers accept: containers on one path.
using nesting::kMaxNesting;

// The harness runs nothing that recurses per level on values deeper than kMaxNesting: its own
// walks keep explicit stacks, and the JSON library's recursive parts (dump, to_msgpack, copies)
// only ever see values the writers accept.

// Containers on the deepest path from the root, empty ones included; a scalar has none.
size_t nestingOf(const json& root) {
    std::vector<std::pair<const json*, size_t>> todo{{&root, 0}};
    size_t deepest = 0;
    while (!todo.empty()) {
        const auto [j, above] = todo.back();
        todo.pop_back();
        if (!j->is_structured()) continue;
        if (above + 1 > deepest) deepest = above + 1;
        for (const json& child : *j) todo.emplace_back(&child, above + 1);
    }
    return deepest;
}

// Byte arrays and non-finite numbers have no JSON form (they dump as an object and as null).
bool lacksJsonForm(const json& root) {
    std::vector<const json*> todo{&root};
    while (!todo.empty()) {
        const json* j = todo.back();
        todo.pop_back();
        if (j->is_binary()) return true;
        if (j->is_number_float() && !std::isfinite(j->get<double>())) return true;
        if (j->is_structured())
            for (const json& child : *j) todo.push_back(&child);
    }
    return false;
}

// Equality in which NaN equals NaN: MessagePack carries NaN, and a NaN read back is the same value.
bool same(const json& a, const json& b) {
    std::vector<std::pair<const json*, const json*>> todo{{&a, &b}};
    while (!todo.empty()) {
        const auto [x, y] = todo.back();
        todo.pop_back();
        if (x->is_number_float() && y->is_number_float()) {
            const double u = x->get<double>(), v = y->get<double>();
            if (!((std::isnan(u) && std::isnan(v)) || u == v)) return false;
        } else if (x->is_array() && y->is_array()) {
            if (x->size() != y->size()) return false;
            for (size_t i = 0; i < x->size(); ++i) todo.emplace_back(&(*x)[i], &(*y)[i]);
        } else if (x->is_object() && y->is_object()) {
            if (x->size() != y->size()) return false;
            for (auto ix = x->begin(), iy = y->begin(); ix != x->end(); ++ix, ++iy) {
                if (ix.key() != iy.key()) return false;
                todo.emplace_back(&ix.value(), &iy.value());
            }
        } else if (x->is_structured() || y->is_structured() || *x != *y) {
            return false;  // scalars compare without recursion
        }
    }
    return true;
}

// One reading through the message: the parsed value, or false for an expected parse error.
template <typename Read>
bool readBody(Read&& read, json& out) {
    try {
        out = read();
        return true;
    } catch (const json::exception&) {
        return false;
    }
}

enum class Writer { Json, Msgpack };

// A writer on a message that already holds a content type and a body.
void checkWrite(const json& value, Writer writer) {
    static const std::string kHeld = "held body";
    Tolvex msg;
    FUZZ_CHECK(msg.setContentType("held/type") == SOLCLIENT_OK);
    FUZZ_CHECK(msg.setBinaryAttachment(kHeld) == SOLCLIENT_OK);
    const bool tooDeep = nestingOf(value) > kMaxNesting;
    try {
        const solClient_returnCode_t rc =
            writer == Writer::Json ? msg.setJsonBody(value) : msg.setMsgpackBody(value);
        FUZZ_CHECK(rc == SOLCLIENT_OK);
    } catch (const json::exception&) {
        // Values given here have a JSON form in valid UTF-8: depth is the only reason to refuse.
        FUZZ_CHECK(tooDeep);
        FUZZ_CHECK(msg.getContentType() == "held/type");
        FUZZ_CHECK(msg.getBinaryAttachmentString() == kHeld);
        return;
    }
    FUZZ_CHECK(!tooDeep);
    if (writer == Writer::Json) {
        FUZZ_CHECK(msg.getContentType() == "json");
        FUZZ_CHECK(same(msg.getJsonBody(), value));
    } else {
        FUZZ_CHECK(msg.getContentType() == "msgpack");
        FUZZ_CHECK(same(msg.getMsgpackBody(), value));
    }
}

// Wraps the value in arrays and objects (key "k") in turn until it nests just past the limit, then
// at exactly the limit. Wrapping and unwrapping move values, so nothing is copied level by level.
void checkAtTheLimit(json value, bool jsonToo) {
    size_t levels = 0;
    for (size_t n = nestingOf(value); n <= kMaxNesting; ++n, ++levels) {
        json outer = levels % 2 == 0 ? json::array() : json::object();
        if (outer.is_array()) {
            outer.push_back(std::move(value));
        } else {
            outer["k"] = std::move(value);
        }
        value = std::move(outer);
    }
    auto writeBoth = [&] {
        if (jsonToo) checkWrite(value, Writer::Json);
        checkWrite(value, Writer::Msgpack);
    };
    writeBoth();
    if (levels == 0) return;  // the value itself was past the limit
    json inner = std::move(value.is_array() ? value[0] : value["k"]);
    value = std::move(inner);
    writeBoth();
}

// Wrapping to the limit costs a thousand levels whatever the input: one input length in four takes
// it, which the fuzzer's mutations reach for every kind of value.
bool atTheLimit(size_t size) { return size % 4 == 0; }

void jsonBody(const uint8_t* data, size_t size) {
    Tolvex msg;
    FUZZ_CHECK(msg.setContentType("json") == SOLCLIENT_OK);
    FUZZ_CHECK(msg.setBinaryAttachment(data, size) == SOLCLIENT_OK);
    json parsed;
    const bool read = readBody([&] { return msg.getJsonBody(); }, parsed);
    // The JSON library itself, no limit: the reader gives the same value when it is within it.
    json any = json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
    const bool valid = !any.is_discarded();
    FUZZ_CHECK(read == (valid && nestingOf(any) <= kMaxNesting));
    if (read) {
        FUZZ_CHECK(same(parsed, any));
        // Text parsed from JSON holds valid UTF-8 and finite numbers, so it always serialises.
        FUZZ_CHECK(same(json::parse(parsed.dump()), parsed));
    }
    if (!valid) return;
    checkWrite(any, Writer::Json);
    checkWrite(any, Writer::Msgpack);
    if (atTheLimit(size)) checkAtTheLimit(std::move(any), true);
}

void msgpackBody(const uint8_t* data, size_t size) {
    Tolvex msg;
    FUZZ_CHECK(msg.setContentType("msgpack") == SOLCLIENT_OK);
    FUZZ_CHECK(msg.setBinaryAttachment(data, size) == SOLCLIENT_OK);
    json decoded;
    if (!readBody([&] { return msg.getMsgpackBody(); }, decoded)) return;
    // The depth check counts every container, empty or not, as the writers do.
    FUZZ_CHECK(nestingOf(decoded) <= kMaxNesting);
    checkWrite(decoded, Writer::Msgpack);
    // As JSON too, when the value has a JSON form and its text is valid UTF-8 (else the strict
    // dump refuses with an exception).
    bool jsonForm = !lacksJsonForm(decoded) && nestingOf(decoded) <= kMaxNesting;
    if (jsonForm) {
        try {
            const std::string text = decoded.dump(-1, ' ', false, json::error_handler_t::strict);
            FUZZ_CHECK(same(json::parse(text), decoded));
        } catch (const json::type_error&) {
            jsonForm = false;  // text that is no UTF-8
        }
    }
    if (atTheLimit(size)) checkAtTheLimit(std::move(decoded), jsonForm);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    jsonBody(data, size);
    msgpackBody(data, size);
    return 0;
}
