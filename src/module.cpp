// The module tolvex: its registrations, in their order. Enumerations come first, since the
// Destination constructor's default and the Tolvex signatures are converted through them.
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

    py::class_<Destination>(m, "Destination", ownFree<2>())
        .def(py::init<const std::string&, solClient_destinationType>(), py::arg("dest"),
             py::arg("dest_type") = SOLCLIENT_TOPIC_DESTINATION)
        .def_readwrite("dest_type", &Destination::dest_type)
        .def_readwrite("dest", &Destination::dest);

    py::class_<PyTolvex>(m, "Tolvex", ownFree<3>())
        .def(py::init<>())
        .def("__repr__", &PyTolvex::dump)
        .def_property("dest", &PyTolvex::getDestination, &PyTolvex::setDestination)
        .def_property("reply2", &PyTolvex::getReplyToDestination, &PyTolvex::setReplyToDestination)
        .def_property("is_reply", &PyTolvex::isReply, &PyTolvex::setAsReply)
        .def_property_readonly("is_request", &PyTolvex::isRequest)
        .def_property_readonly("is_p2p", &PyTolvex::isP2P)
        .def_property("delivery_mode", &PyTolvex::getDeliveryMode, &PyTolvex::setDeliveryMode)
        .def_property("content_type", &PyTolvex::getContentType, &PyTolvex::setContentType)
        .def_property("elide", &PyTolvex::isElidingEligible, &PyTolvex::setElidingEligible)
        .def_property("cos", &PyTolvex::getCOS, &PyTolvex::setCOS)
        .def_property("json", &PyTolvex::getJsonBody, &PyTolvex::setJsonBody)
        .def_property("msgpack", &PyTolvex::getMsgpackBody, &PyTolvex::setMsgpackBody)
        .def_property("body", &PyTolvex::getBinaryAttachment, &PyTolvex::setBinaryAttachment);
}
