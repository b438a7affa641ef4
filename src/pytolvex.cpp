#include "pytolvex.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "map2dict.h"
#include "pyhelpers.h"

namespace py = pybind11;
using pyhelpers::steal;

// --- The codec cache -----------------------------------------------------------------------------

namespace {

struct CodecSlot {
    const char* package;
    const char* attribute;
    std::atomic<PyObject*> callable{nullptr};
};

CodecSlot j_loads{"orjson", "loads"};
CodecSlot j_dumps{"orjson", "dumps"};
CodecSlot msgp_loads{"msgpack", "loads"};
CodecSlot msgp_dumps{"msgpack", "dumps"};

// Fills a process-wide slot once. Making the value may let other threads run (an import does),
// so a thread never waits for another's fill: each makes the value itself, the first store wins
// and a later one drops its own reference. The slot's reference lives as long as the process.
template <typename Make>
py::handle once(std::atomic<PyObject*>& slot, Make make) {
    if (PyObject* cached = slot.load(std::memory_order_acquire)) return cached;
    PyObject* fresh = make().release().ptr();
    PyObject* expected = nullptr;
    if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    Py_DECREF(fresh);
    return expected;
}

py::handle fill(CodecSlot& slot) {
    return once(slot.callable, [&slot] {
        return py::object(py::module_::import(slot.package).attr(slot.attribute));
    });
}

py::object callOne(py::handle callable, py::handle arg) {
    return steal(PyObject_CallOneArg(callable.ptr(), arg.ptr()));
}

// The keyword names of msgpack.loads(data, raw=False), made once like a codec slot's callable.
std::atomic<PyObject*> rawKeyword{nullptr};

PyObject* rawKwnames() {
    return once(rawKeyword, [] { return py::object(py::make_tuple("raw")); }).ptr();
}

// A dict is taken as it is; anything else goes through dict(value).
py::dict asDict(py::object value) {
    if (PyDict_Check(value.ptr())) return py::reinterpret_steal<py::dict>(value.release());
    PyObject* made = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), value.ptr());
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(made);
}

py::bytes copyBytes(const Bytes& body) {
    PyObject* copy = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(body.data),
                                               static_cast<Py_ssize_t>(body.length));
    if (!copy) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(copy);
}

/// A store the library refused for lack of memory raises MemoryError. A message whose allocation
/// failed has no handle and can store nothing: its stores fail the same way. Other refusals are
/// not reported, as the library's codes never are.
void stored(solClient_returnCode_t rc, const Tolvex& msg) {
    if (rc == SOLCLIENT_OK) return;
    if (msg.ptr() == nullptr ||
        solClient_getLastErrorInfo()->subCode == SOLCLIENT_SUBCODE_OUT_OF_MEMORY) {
        PyErr_NoMemory();
        throw py::error_already_set();
    }
}

/// The library stores C strings: a NUL would silently cut the text short. `what` names the text
/// (the property, as the type errors do).
void requireNoNul(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos)
        throw py::value_error(std::string("embedded null character in ") + what);
}

/// A map handle fetched for one reading, closed when the reading ends.
class FetchedMap {
public:
    explicit FetchedMap(const Tolvex& msg) {
        const solClient_returnCode_t rc = solClient_msg_getBinaryAttachmentMap(msg.ptr(), &map_);
        // An attachment that is no map reads as an empty map; memory running out is an error.
        if (rc != SOLCLIENT_OK &&
            solClient_getLastErrorInfo()->subCode == SOLCLIENT_SUBCODE_OUT_OF_MEMORY)
            throw std::bad_alloc();
    }
    ~FetchedMap() {
        if (map_) solClient_container_closeMapStream(&map_);
    }
    FetchedMap(const FetchedMap&) = delete;
    FetchedMap& operator=(const FetchedMap&) = delete;
    solClient_opaqueContainer_pt get() const { return map_; }

private:
    solClient_opaqueContainer_pt map_ = nullptr;
};

void checkBodySize(Py_ssize_t size) {
    if (static_cast<uint64_t>(size) > std::numeric_limits<uint32_t>::max()) {
        throw py::value_error("a body of " + std::to_string(size) +
                              " bytes is too large: the limit is 4294967295 bytes");
    }
}

/// A user-property value is a string field: its text and terminator take a 32-bit length.
void checkContentType(const std::string& contentType) {
    requireNoNul(contentType, "content_type");
    if (contentType.size() >= std::numeric_limits<uint32_t>::max()) {
        throw py::value_error("a content type of " + std::to_string(contentType.size()) +
                              " bytes is too large: the limit is 4294967294 bytes");
    }
}

}  // namespace

py::handle get_json_loadsf() { return fill(j_loads); }
py::handle get_json_dumpsf() { return fill(j_dumps); }
py::handle get_msgpack_loadsf() { return fill(msgp_loads); }
py::handle get_msgpack_dumpsf() { return fill(msgp_dumps); }

// --- Construction and forwarding ----------------------------------------------------------------

PyTolvex::PyTolvex() = default;
PyTolvex::PyTolvex(void* handle) : msg(handle) {}
PyTolvex::PyTolvex(const std::string& destination, const nlohmann::json& body,
                   const std::string& kind)
    : msg(destination, body, kind, false, Direct) {}
PyTolvex::PyTolvex(Tolvex& other) : msg(std::move(other)) {}

std::string PyTolvex::dump() { return msg.dump(); }
void* PyTolvex::ptr() { return msg.ptr(); }

Destination PyTolvex::getDestination() { return msg.getDestination(); }
void PyTolvex::setDestination(const Destination& dest) {
    requireNoNul(dest.dest, "dest");
    stored(msg.setDestination(dest), msg);
}
Destination PyTolvex::getReplyToDestination() { return msg.getReplyToDestination(); }
void PyTolvex::setReplyToDestination(const Destination& dest) {
    requireNoNul(dest.dest, "reply2");
    stored(msg.setReplyToDestination(dest), msg);
}
bool PyTolvex::isReply() { return msg.isReply(); }
void PyTolvex::setAsReply(bool reply) { stored(msg.setAsReply(reply), msg); }
bool PyTolvex::isRequest() { return msg.isRequest(); }
bool PyTolvex::isP2P() { return msg.isP2P(); }
DeliveryMode PyTolvex::getDeliveryMode() { return msg.getDeliveryMode(); }
void PyTolvex::setDeliveryMode(DeliveryMode mode) { stored(msg.setDeliveryMode(mode), msg); }
std::string PyTolvex::getContentType() { return msg.getContentType(); }
void PyTolvex::setContentType(const std::string& contentType) {
    checkContentType(contentType);
    stored(msg.setContentType(contentType), msg);
}
bool PyTolvex::isElidingEligible() { return msg.isElidingEligible(); }
void PyTolvex::setElidingEligible(bool elide) { stored(msg.setElidingEligible(elide), msg); }
unsigned int PyTolvex::getCOS() { return msg.getCOS(); }
void PyTolvex::setCOS(unsigned int cos) { stored(msg.setCOS(cos), msg); }
std::string PyTolvex::getCorrlationId() { return msg.getCorrlationId(); }
void PyTolvex::setCorrlationId(const std::string& id) { msg.setCorrlationId(id); }
void PyTolvex::setDeliveryToOne(bool dto) { msg.setDeliveryToOne(dto); }

// --- Bodies --------------------------------------------------------------------------------------

py::bytes PyTolvex::getBinaryAttachment() { return copyBytes(msg.getBinaryAttachment()); }

void PyTolvex::setBinaryAttachment(const py::bytes& body) {
    const Py_ssize_t size = PyBytes_GET_SIZE(body.ptr());
    checkBodySize(size);
    stored(msg.setBinaryAttachment(PyBytes_AS_STRING(body.ptr()), static_cast<unsigned long>(size)),
           msg);
}

py::dict PyTolvex::getJsonBody() {
    return asDict(callOne(get_json_loadsf(), getBinaryAttachment()));
}

void PyTolvex::setJsonBody(const py::dict& body) {
    setEncodedBody(callOne(get_json_dumpsf(), body), content::kJson);
}

py::dict PyTolvex::getMsgpackBody() {
    const py::handle loads = get_msgpack_loadsf();
    const py::bytes body = getBinaryAttachment();
    PyObject* args[] = {nullptr, body.ptr(), Py_False};
    py::object decoded = steal(PyObject_Vectorcall(
        loads.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, rawKwnames()));
    // Arrays and strings have no keys of their own: they are wrapped under "content".
    if (PySequence_Check(decoded.ptr())) {
        py::dict wrapped;
        wrapped["content"] = std::move(decoded);
        return wrapped;
    }
    return asDict(std::move(decoded));
}

void PyTolvex::setMsgpackBody(const py::dict& body) {
    setEncodedBody(callOne(get_msgpack_dumpsf(), body), content::kMsgpack);
}

// The message changes only once the encoding is known good; the buffer is handed over uncopied.
void PyTolvex::setEncodedBody(const py::object& encoded, std::string_view contentType) {
    const py::bytes body = encoded;
    const Py_ssize_t size = PyBytes_GET_SIZE(body.ptr());
    checkBodySize(size);
    stored(msg.setContentType(std::string(contentType)), msg);
    stored(msg.setBinaryAttachment(PyBytes_AS_STRING(body.ptr()), static_cast<unsigned long>(size)),
           msg);
}

// --- The whole message as one dict ---------------------------------------------------------------

namespace {

// Stack area for a "bytes/json" map; larger texts take an exact heap block.
constexpr size_t kMapAreaSize = 32768;

// The whole-message conversions let the interpreter lock go for their native work only when it is
// long: taking the lock back costs a thread switch whenever another thread wants it, which is more
// than the native work on a short body. Holding it throughout is always safe: the native work
// takes no lock of its own and calls no Python code. In bytes of the attachment or JSON text.
constexpr size_t kReleaseLockFrom = 65536;

/// Lets the interpreter lock go for native work on `bytes` bytes, when that work is long.
class LockReleasedIfLong {
public:
    explicit LockReleasedIfLong(size_t bytes) {
        if (bytes >= kReleaseLockFrom) release_.emplace();
    }

private:
    std::optional<py::gil_scoped_release> release_;
};

}  // namespace

py::dict PyTolvex::to_dict() {
    py::dict result;
    BodyKind kind = BodyKind::None;
    // A handle of its own, closed once the dict is made: the dict holds copies, and a message
    // that is read after every write would otherwise keep each replaced attachment alive.
    std::optional<FetchedMap> map;
    std::optional<MapReading> reading;
    {
        const LockReleasedIfLong release(msg.getBinaryAttachment().length);
        kind = msg.bodyKind();
        if (kind == BodyKind::Map || kind == BodyKind::BytesJson) {
            map.emplace(msg);
            reading.emplace(map->get());
        }
    }
    switch (kind) {
        case BodyKind::Log: result["LOG"] = getBinaryAttachment(); return result;
        case BodyKind::Json: return getJsonBody();
        case BodyKind::Msgpack: return getMsgpackBody();
        case BodyKind::None:
        case BodyKind::Map:
        case BodyKind::BytesJson: break;
    }
    if (!reading) return result;  // no body this conversion reads
    reading->into(result);
    // The JSON text is decoded straight from the dict's value: no copy but the str.
    py::object text;
    const bool found = reading->hasBytesKey() &&
                       withBytesString(result, [&text](std::string_view, std::string_view value) {
                           text = steal(PyUnicode_DecodeUTF8(
                               value.data(), static_cast<Py_ssize_t>(value.size()), "strict"));
                       });
    if (!found) {
        if (kind == BodyKind::Map) return result;
        text = steal(PyUnicode_FromStringAndSize("", 0));  // the decoder's error for no text
    }
    return asDict(callOne(get_json_loadsf(), text));
}

void PyTolvex::from_dict(const py::dict& dict, const std::string& kind) {
    checkContentType(kind);
    stored(msg.setContentType(kind), msg);
    if (kind == content::kJson) {
        setJsonBody(dict);
    } else if (kind == content::kMsgpack) {
        setMsgpackBody(dict);
    } else if (kind == content::kBytesJson) {
        char area[kMapAreaSize] = {};
        const py::bytes encoded = callOne(get_json_dumpsf(), dict);
        const std::string text(PyBytes_AS_STRING(encoded.ptr()),
                               static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
        requireNoNul(text, "the JSON text");
        solClient_returnCode_t rc = SOLCLIENT_OK;
        {
            const LockReleasedIfLong release(text.size());
            // A map the message is building (a native caller's, in its own buffer) takes the
            // field and stays held. Otherwise the body gets a map of its own in this call's
            // storage, closed before the storage goes.
            const bool ownMap = !msg.buildsMap();
            const size_t size = text.size() + kBytesEntryOverhead;
            std::unique_ptr<char[]> block;
            char* storage = area;
            if (ownMap && size > kMapAreaSize) {
                block = std::make_unique<char[]>(size);  // zeroed
                storage = block.get();
            }
            // Made apart from the add, so that a refusal of either keeps its own record.
            if (ownMap) rc = msg.createContainerMap(storage, size);
            if (rc == SOLCLIENT_OK)
                rc = msg.addContainerString(storage, size, content::kBytesJson, text);
            if (rc == SOLCLIENT_OK) rc = msg.attachmentContainerMap();
            if (ownMap) msg.releaseContainer();
        }
        stored(rc, msg);
    }
}
