// The yardstick for the message's properties and its body: plain pybind11 bindings of the same
// shapes as the module's (what each property takes and gives), with nothing behind them but a
// member. A property of the message that costs what its counterpart here costs adds nothing to the
// binding library's own dispatch and conversions. The JSON and MessagePack bodies make the
// message's own codec calls, so that only where the encoded bytes are kept differs.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace {

/// A codec's callable, imported at first use and kept for the life of the process, as the message
/// keeps its codecs; the interpreter lock guards the slot.
struct Codec {
    const char* package;
    const char* attribute;
    PyObject* callable = nullptr;
};

Codec jsonLoads{"orjson", "loads"};
Codec jsonDumps{"orjson", "dumps"};
Codec msgpackLoads{"msgpack", "loads"};
Codec msgpackDumps{"msgpack", "dumps"};

py::handle fill(Codec& codec) {
    if (codec.callable == nullptr)
        codec.callable =
            py::object(py::module_::import(codec.package).attr(codec.attribute)).release().ptr();
    return codec.callable;
}

py::object steal(PyObject* obj) {
    if (obj == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(obj);
}

py::object callOne(py::handle callable, py::handle arg) {
    return steal(PyObject_CallOneArg(callable.ptr(), arg.ptr()));
}

/// The keyword names of msgpack.loads(data, raw=False), made once.
PyObject* rawKwnames() {
    static PyObject* names = py::make_tuple("raw").release().ptr();
    return names;
}

// Unscoped enumerations with fixed codes, as the message's delivery mode and destination type are.
enum Mode : uint32_t { Direct = 0x00, Persistent = 0x10, NonPersistent = 0x20 };
enum Kind { Null = -1, Topic = 0, Queue = 1 };

// A destination: a name it owns and a kind, handed out by copy and taken by const reference.
struct Dest {
    std::string dest;
    Kind dest_type;
    Dest(const std::string& name, Kind type) : dest(name), dest_type(type) {}
};

struct State {
    uint32_t cos = 1;
    bool reply = false;
    Mode mode = Direct;
    std::string contentType;
    Dest dest{"", Null};
    std::string body;
};

// One heap allocation per object, as a message holds one handle of the library's.
class Floor {
public:
    Floor() : s_(std::make_unique<State>()) {}

    uint32_t getCos() const { return s_->cos; }
    void setCos(uint32_t cos) { s_->cos = cos; }
    bool isReply() const { return s_->reply; }
    void setReply(bool reply) { s_->reply = reply; }
    std::string getContentType() const { return s_->contentType; }
    void setContentType(const std::string& type) { s_->contentType = type; }
    Mode getMode() const { return s_->mode; }
    void setMode(Mode mode) { s_->mode = mode; }
    Dest getDest() const { return s_->dest; }
    void setDest(const Dest& dest) { s_->dest = dest; }

    // The body is copied in and out, and a new body replaces the old storage rather than reusing
    // it, as a message's attachment is replaced.
    py::bytes getBody() const { return py::bytes(s_->body.data(), s_->body.size()); }
    void setBody(const py::bytes& body) {
        const auto view = static_cast<std::string_view>(body);
        s_->body = std::string(view);
    }

    // The codecs are called as the message calls them; the encoding is kept in the body's member
    // and the content type in its own, where the message keeps both in the library.
    py::dict getJson() const { return callOne(fill(jsonLoads), getBody()); }
    void setJson(const py::dict& value) { setEncoded(callOne(fill(jsonDumps), value), "json"); }
    py::dict getMsgpack() const {
        const py::bytes body = getBody();
        PyObject* args[] = {nullptr, body.ptr(), Py_False};
        return steal(PyObject_Vectorcall(fill(msgpackLoads).ptr(), args + 1,
                                         1 | PY_VECTORCALL_ARGUMENTS_OFFSET, rawKwnames()));
    }
    void setMsgpack(const py::dict& value) {
        setEncoded(callOne(fill(msgpackDumps), value), "msgpack");
    }

private:
    void setEncoded(const py::object& encoded, const char* contentType) {
        const py::bytes body = encoded;
        s_->contentType = contentType;
        setBody(body);
    }

    std::unique_ptr<State> s_;
};

}  // namespace

PYBIND11_MODULE(_tolvex_floor, m) {
    m.doc() = "Plain pybind11 bindings of the message's shapes: the floor its properties meet.";

    py::enum_<Kind>(m, "Kind", py::arithmetic())
        .value("Null", Null)
        .value("Topic", Topic)
        .value("Queue", Queue);
    py::enum_<Mode>(m, "Mode", py::arithmetic())
        .value("Direct", Direct)
        .value("Persistent", Persistent)
        .value("NonPersistent", NonPersistent);

    py::class_<Dest>(m, "Dest")
        .def(py::init<const std::string&, Kind>(), py::arg("dest"), py::arg("dest_type") = Topic)
        .def_readwrite("dest", &Dest::dest)
        .def_readwrite("dest_type", &Dest::dest_type);

    py::class_<Floor>(m, "Floor")
        .def(py::init<>())
        .def_property("cos", &Floor::getCos, &Floor::setCos)
        .def_property("is_reply", &Floor::isReply, &Floor::setReply)
        .def_property("content_type", &Floor::getContentType, &Floor::setContentType)
        .def_property("delivery_mode", &Floor::getMode, &Floor::setMode)
        .def_property("dest", &Floor::getDest, &Floor::setDest)
        .def_property("body", &Floor::getBody, &Floor::setBody)
        .def_property("json", &Floor::getJson, &Floor::setJson)
        .def_property("msgpack", &Floor::getMsgpack, &Floor::setMsgpack);
}
