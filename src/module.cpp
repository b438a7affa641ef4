// The module tolvex: its registrations, in their order. Enumerations come first, since the
// Destination constructor's default and the Tolvex signatures are converted through them.
#include <cstddef>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "pytolvex.h"

namespace py = pybind11;

namespace {

// A member equals whatever its integer value equals (a plain int or float, a member of the other
// enumeration), whichever operand stands on the left: Python reflects the comparison to the
// member's own method when the int cannot answer.
template <typename E>
void compareByValue(py::enum_<E>& e) {
    e.attr("__eq__") = py::cpp_function(
        [](const py::object& self, const py::object& other) {
            return !other.is_none() && py::int_(self).equal(other);
        },
        py::name("__eq__"), py::is_method(e), py::arg("other"), py::pos_only());
    e.attr("__ne__") = py::cpp_function(
        [](const py::object& self, const py::object& other) {
            return other.is_none() || !py::int_(self).equal(other);
        },
        py::name("__ne__"), py::is_method(e), py::arg("other"), py::pos_only());
}

// A property whose getter and setter carry its name: pybind11 leaves them unnamed, and its messages
// would read "(): incompatible function arguments" and "property '' of 'Tolvex' object has no
// setter". Without a setter the property is read-only. def_property marks both as methods; marking
// them when they are made would wrap each in an instance method, a second call on every access.
template <typename Class, typename Getter, typename Setter = std::nullptr_t>
void property(py::class_<Class>& cls, const char* name, Getter get, Setter set = nullptr) {
    py::cpp_function fset;
    if constexpr (!std::is_same_v<Setter, std::nullptr_t>) {
        fset = py::cpp_function(py::method_adaptor<Class>(set), py::name(name), py::is_setter());
    }
    cls.def_property(name, py::cpp_function(py::method_adaptor<Class>(get), py::name(name)), fset,
                     py::return_value_policy::reference_internal);
}

// A data member as a read-write property.
template <typename Class, typename T>
void member(py::class_<Class>& cls, const char* name, T Class::* field) {
    property(
        cls, name, [field](const Class& self) -> const T& { return self.*field; },
        [field](Class& self, const T& value) { self.*field = value; });
}

// Python lets __class__ be reassigned between classes whose objects it takes for alike, and it
// takes the objects of all these classes for alike; their C++ values differ, so an object of one
// class would then be read as another's. Python refuses the assignment between classes that free
// their objects differently: each class gets a free function of its own.
template <int Class>
void freeObject(void* self) {
    if (PyType_IS_GC(Py_TYPE(static_cast<PyObject*>(self)))) {
        PyObject_GC_Del(self);
    } else {
        PyObject_Free(self);
    }
}

template <int Class>
py::custom_type_setup ownFree() {
    return py::custom_type_setup(
        [](PyHeapTypeObject* heap) { heap->ht_type.tp_free = &freeObject<Class>; });
}

// The binding library's common base allocates an object for any class and ends the process when
// no C++ class stands behind it: the base itself, which copyreg calls when an object is pickled
// with protocol 0 or 1. Such a class is refused with TypeError instead.
PyObject* newObject(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    if (py::detail::all_type_info(type).empty()) {
        PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
        return nullptr;
    }
    return py::detail::pybind11_object_new(type, args, kwargs);
}

}  // namespace

PYBIND11_MODULE(tolvex, m) {
    m.doc() = "\n\n  ";
    reinterpret_cast<PyTypeObject*>(py::detail::get_internals().instance_base)->tp_new = newObject;

    py::enum_<solClient_destinationType> destinationType(
        m, "DestinationType", py::arithmetic(), "Solace Msg DestinationType", ownFree<0>());
    destinationType.value("Null", SOLCLIENT_NULL_DESTINATION, "Null")
        .value("Topic", SOLCLIENT_TOPIC_DESTINATION, "Topic")
        .value("Queue", SOLCLIENT_QUEUE_DESTINATION, "Queue")
        .value("TopicTemp", SOLCLIENT_TOPIC_TEMP_DESTINATION, "TopicTemp")
        .value("QueueTemp", SOLCLIENT_QUEUE_TEMP_DESTINATION, "QueueTemp")
        .export_values();
    compareByValue(destinationType);

    py::enum_<DeliveryMode> deliveryMode(m, "DeliveryMode", py::arithmetic(),
                                         "Solace Msg DeliveryMode", ownFree<1>());
    deliveryMode.value("Direct", Direct, "Direct")
        .value("Persistent", Persistent, "Persistent")
        .value("NonPersistent", NonPersistent, "NonPersistent")
        .export_values();
    compareByValue(deliveryMode);

    py::class_<Destination> destination(m, "Destination", ownFree<2>());
    destination.def(py::init<const std::string&, solClient_destinationType>(), py::arg("dest"),
                    py::arg("dest_type") = SOLCLIENT_TOPIC_DESTINATION);
    member(destination, "dest_type", &Destination::dest_type);
    member(destination, "dest", &Destination::dest);

    py::class_<PyTolvex> tolvex(m, "Tolvex", ownFree<3>());
    // The dump is the library's own text, cut at its size limit: bytes that are no UTF-8 (a cut
    // through a character among them) show escaped rather than fail the repr.
    tolvex.def(py::init<>()).def("__repr__", [](PyTolvex& msg) {
        const std::string text = msg.dump();
        PyObject* str = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                             "backslashreplace");
        if (str == nullptr) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(str);
    });
    property(tolvex, "dest", &PyTolvex::getDestination, &PyTolvex::setDestination);
    property(tolvex, "reply2", &PyTolvex::getReplyToDestination, &PyTolvex::setReplyToDestination);
    property(tolvex, "is_reply", &PyTolvex::isReply, &PyTolvex::setAsReply);
    property(tolvex, "is_request", &PyTolvex::isRequest);
    property(tolvex, "is_p2p", &PyTolvex::isP2P);
    property(tolvex, "delivery_mode", &PyTolvex::getDeliveryMode, &PyTolvex::setDeliveryMode);
    property(tolvex, "content_type", &PyTolvex::getContentType, &PyTolvex::setContentType);
    property(tolvex, "elide", &PyTolvex::isElidingEligible, &PyTolvex::setElidingEligible);
    property(tolvex, "cos", &PyTolvex::getCOS, &PyTolvex::setCOS);
    property(tolvex, "json", &PyTolvex::getJsonBody, &PyTolvex::setJsonBody);
    property(tolvex, "msgpack", &PyTolvex::getMsgpackBody, &PyTolvex::setMsgpackBody);
    property(tolvex, "body", &PyTolvex::getBinaryAttachment, &PyTolvex::setBinaryAttachment);
}
