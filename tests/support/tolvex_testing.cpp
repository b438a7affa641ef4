// The test-only module `_tolvex_testing`: operations that Python cannot reach through `tolvex`, and
// fixtures built over the messaging library. Never installed.
//
// Containers are described in Python as lists of (name, type_code, value) tuples: name is None
// inside streams, the value of a map (14) or stream (15) is such a list again, a string (10) takes
// str or bytes (bytes may hold any text, valid UTF-8 or not), a null (16) ignores its value.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pybind11/pybind11.h>

#include "map2dict.h"
#include "pytolvex.h"
#include "solclient/testing.h"
#include "vendor/solClient.h"

namespace py = pybind11;

namespace {

// --- Library handles -----------------------------------------------------------------------------

/// Memory for fixture containers. Lazily zeroed pages, so generous sizes cost nothing.
constexpr size_t kFixtureSize = size_t{1} << 24;

// Turns a library return code into a C++ exception, which pybind11 hands to Python. OK returns
// quietly. A failure whose last-error sub-code is out of memory becomes std::bad_alloc, which
// Python sees as MemoryError. Any other failure becomes a runtime_error carrying `what` and the
// library's error text. Only the library's error record is read, so it must still describe the
// call whose code was passed in.
void check(solClient_returnCode_t rc, const char* what) {
    if (rc == SOLCLIENT_OK) return;
    if (solClient_getLastErrorInfo()->subCode == SOLCLIENT_SUBCODE_OUT_OF_MEMORY)
        throw std::bad_alloc();
    throw std::runtime_error(std::string(what) + ": " + solClient_getLastErrorInfo()->errorStr);
}

// Deleter for memory from calloc, so the unique_ptr releases it with free.
struct FreeMemory {
    void operator()(char* p) const { std::free(p); }
};

/// A map or stream in memory of its own, closed when it goes.
class OwnedContainer {
public:
    // calloc hands out zeroed memory, so these creates never add to the dirty_creates probe. If
    // the create fails, the throw skips the destructor, but mem_ is already constructed and still
    // frees the memory.
    OwnedContainer(bool isMap, size_t size) : mem_(static_cast<char*>(std::calloc(size, 1))) {
        if (!mem_) throw std::bad_alloc();
        check(isMap ? solClient_container_createMap(&handle_, mem_.get(), size)
                    : solClient_container_createStream(&handle_, mem_.get(), size),
              "create container");
    }
    // The destructor body runs before members are destroyed, so the handle is closed while mem_
    // still holds its memory. mem_ is freed afterwards.
    ~OwnedContainer() { solClient_container_closeMapStream(&handle_); }
    OwnedContainer(const OwnedContainer&) = delete;
    OwnedContainer& operator=(const OwnedContainer&) = delete;
    solClient_opaqueContainer_pt get() const { return handle_; }

private:
    std::unique_ptr<char, FreeMemory> mem_;
    solClient_opaqueContainer_pt handle_ = nullptr;
};

/// A message, freed when it goes.
class OwnedMessage {
public:
    // If allocation fails, check throws from the constructor, so the destructor never runs and no
    // free is attempted.
    OwnedMessage() { check(solClient_msg_alloc(&msg_), "alloc message"); }
    ~OwnedMessage() { solClient_msg_free(&msg_); }
    OwnedMessage(const OwnedMessage&) = delete;
    OwnedMessage& operator=(const OwnedMessage&) = delete;
    solClient_opaqueMsg_pt get() const { return msg_; }

private:
    solClient_opaqueMsg_pt msg_ = nullptr;
};

/// A map handle fetched from a message, closed when it goes.
class FetchedMap {
public:
    // A failed fetch becomes a ValueError with the library's text, since for these fixtures it
    // means the attachment is not a map. The throw skips the destructor, so no handle is closed.
    explicit FetchedMap(solClient_opaqueMsg_pt msg) {
        if (solClient_msg_getBinaryAttachmentMap(msg, &handle_) != SOLCLIENT_OK)
            throw py::value_error(std::string("attachment is no map: ") +
                                  solClient_getLastErrorInfo()->errorStr);
    }
    ~FetchedMap() { solClient_container_closeMapStream(&handle_); }
    FetchedMap(const FetchedMap&) = delete;
    FetchedMap& operator=(const FetchedMap&) = delete;
    solClient_opaqueContainer_pt get() const { return handle_; }

private:
    solClient_opaqueContainer_pt handle_ = nullptr;
};

// --- Building containers from descriptions -------------------------------------------------------

void build(solClient_opaqueContainer_pt c, const py::handle& fields);

/// Memory enough for a container of the described fields: each field's name and value and 16
/// bytes, 64 for the container. Sized to the content, since a library may touch all it is given.
size_t roomFor(const py::handle& fields) {
    // Worked example: [("k", INT32, 5)] needs 64 + 16 + 1 + 8 = 89 bytes. [("s", STRING, "abc")]
    // needs 64 + 16 + 1 + 3 = 84 bytes.
    size_t room = 64;
    for (const py::handle item : fields) {
        const auto entry = py::cast<py::tuple>(item);
        if (entry.size() != 3) throw py::value_error("a field is (name, type_code, value)");
        // An unnamed stream field costs only the 16 bytes.
        room += 16 + (entry[0].is_none() ? 0 : py::cast<std::string>(entry[0]).size());
        const auto code = py::cast<int>(entry[1]);
        const py::object value = entry[2];
        // A nested description is counted recursively, including its own 64 bytes.
        if (code == SOLCLIENT_MAP || code == SOLCLIENT_STREAM) {
            room += roomFor(value);
        } else if ((code == SOLCLIENT_STRING || code == SOLCLIENT_BYTEARRAY) && !value.is_none()) {
            room += py::cast<std::string>(value).size();
        } else {
            // Scalars, nulls and a None string value are each counted as 8 bytes.
            room += 8;
        }
    }
    return room;
}

// Adds one described field to c. A tuple of the wrong length or an unknown type code raises
// ValueError before anything is added.
void addField(solClient_opaqueContainer_pt c, const py::handle& item) {
    const auto entry = py::cast<py::tuple>(item);
    if (entry.size() != 3) throw py::value_error("a field is (name, type_code, value)");
    // nameText keeps the converted name alive until the add returns, so `name` stays valid. A None
    // name becomes a null pointer, as stream fields use.
    std::optional<std::string> nameText;
    if (!entry[0].is_none()) nameText = py::cast<std::string>(entry[0]);
    const char* name = nameText ? nameText->c_str() : nullptr;
    const auto code = py::cast<int>(entry[1]);
    const py::object value = entry[2];
    solClient_returnCode_t rc = SOLCLIENT_OK;
    switch (code) {
        case SOLCLIENT_BOOL:
            // pybind11's integer casts reject values that do not fit the C type, for example 256
            // for uint8_t. Such a value fails the cast here, before the library is called.
            rc = solClient_container_addBoolean(c, py::cast<uint8_t>(value), name);
            break;
        case SOLCLIENT_UINT8:
            rc = solClient_container_addUint8(c, py::cast<uint8_t>(value), name);
            break;
        case SOLCLIENT_INT8:
            rc = solClient_container_addInt8(c, py::cast<int8_t>(value), name);
            break;
        case SOLCLIENT_UINT16:
            rc = solClient_container_addUint16(c, py::cast<uint16_t>(value), name);
            break;
        case SOLCLIENT_INT16:
            rc = solClient_container_addInt16(c, py::cast<int16_t>(value), name);
            break;
        case SOLCLIENT_UINT32:
            rc = solClient_container_addUint32(c, py::cast<uint32_t>(value), name);
            break;
        case SOLCLIENT_INT32:
            rc = solClient_container_addInt32(c, py::cast<int32_t>(value), name);
            break;
        case SOLCLIENT_UINT64:
            rc = solClient_container_addUint64(c, py::cast<uint64_t>(value), name);
            break;
        case SOLCLIENT_INT64:
            rc = solClient_container_addInt64(c, py::cast<int64_t>(value), name);
            break;
        case SOLCLIENT_WCHAR:
            rc = solClient_container_addWchar(c, py::cast<uint16_t>(value), name);
            break;
        case SOLCLIENT_STRING: {
            // str and bytes both cast to std::string, and the add gets the NUL-terminated text.
            const auto text = py::cast<std::string>(value);
            rc = solClient_container_addString(c, text.c_str(), name);
            break;
        }
        case SOLCLIENT_BYTEARRAY: {
            const auto data = py::cast<std::string>(value);
            // Byte arrays pass pointer and length, so zero bytes inside the value are kept.
            rc = solClient_container_addByteArray(c, reinterpret_cast<const uint8_t*>(data.data()),
                                                  static_cast<uint32_t>(data.size()), name);
            break;
        }
        case SOLCLIENT_FLOAT:
            rc = solClient_container_addFloat(c, py::cast<float>(value), name);
            break;
        case SOLCLIENT_DOUBLE:
            rc = solClient_container_addDouble(c, py::cast<double>(value), name);
            break;
        case SOLCLIENT_MAP:
        case SOLCLIENT_STREAM: {
            // The sub-container gets its own memory, sized by roomFor, and is filled completely
            // before it is added. It is closed when this case block ends, after the add.
            const OwnedContainer sub(code == SOLCLIENT_MAP, roomFor(value));
            build(sub.get(), value);
            rc = solClient_container_addContainer(c, sub.get(), name);
            break;
        }
        case SOLCLIENT_NULL: rc = solClient_container_addNull(c, name); break;
        default: throw py::value_error("no such type code: " + std::to_string(code));
    }
    // One check covers every case, so any failed add raises with the text "add field".
    check(rc, "add field");
}

void build(solClient_opaqueContainer_pt c, const py::handle& fields) {
    // Fields are added in list order. An exception stops at the failing field and leaves the
    // earlier fields in c.
    for (const py::handle item : fields) addField(c, item);
}

// --- Describing containers -----------------------------------------------------------------------

py::object text(const char* p) {
    // A null name, as stream fields have, becomes None.
    if (p == nullptr) return py::none();
    PyObject* s =
        PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(std::strlen(p)), "surrogateescape");
    if (s == nullptr) throw py::error_already_set();
    // Stolen because PyUnicode_DecodeUTF8 returns a new reference.
    return py::reinterpret_steal<py::object>(s);
}

/// What a container holds, as a description (strings as str, byte arrays as bytes).
py::list describe(solClient_opaqueContainer_pt c, bool isMap) {
    py::list out;
    // Any answer but OK ends a reading; one for lack of memory is this reading's own only when
    // the record said nothing of the kind before (an end leaves the record as it was).
    if (solClient_getLastErrorInfo()->subCode == SOLCLIENT_SUBCODE_OUT_OF_MEMORY)
        solClient_container_rewind(nullptr);
    // Rewinding starts the reading at the first field, whatever earlier readings of the same
    // handle left behind.
    solClient_container_rewind(c);
    solClient_field f{};
    const char* name = nullptr;
    for (;;) {
        const solClient_returnCode_t rc =
            solClient_container_getNextField(c, &f, sizeof f, isMap ? &name : nullptr);
        // Any non-OK code counts as the end of the container, except out of memory, which raises
        // MemoryError.
        if (rc != SOLCLIENT_OK) {
            if (solClient_getLastErrorInfo()->subCode == SOLCLIENT_SUBCODE_OUT_OF_MEMORY)
                throw std::bad_alloc();
            break;
        }
        const auto& v = f.value;
        py::object value;
        switch (f.type) {
            // Booleans come out as int, so the description matches one written with 0 or 1.
            case SOLCLIENT_BOOL: value = py::int_(v.boolean); break;
            case SOLCLIENT_UINT8: value = py::int_(v.uint8); break;
            case SOLCLIENT_INT8: value = py::int_(v.int8); break;
            case SOLCLIENT_UINT16: value = py::int_(v.uint16); break;
            case SOLCLIENT_INT16: value = py::int_(v.int16); break;
            case SOLCLIENT_UINT32: value = py::int_(v.uint32); break;
            case SOLCLIENT_INT32: value = py::int_(v.int32); break;
            case SOLCLIENT_UINT64: value = py::int_(v.uint64); break;
            case SOLCLIENT_INT64: value = py::int_(v.int64); break;
            case SOLCLIENT_WCHAR: value = py::int_(v.wchar); break;
            case SOLCLIENT_STRING: value = text(v.string); break;
            case SOLCLIENT_BYTEARRAY:
                // The length comes from f.length rather than a terminator, so zero bytes inside
                // are kept.
                value = py::bytes(reinterpret_cast<const char*>(v.bytearray), f.length);
                break;
            case SOLCLIENT_FLOAT: value = py::float_(v.float32); break;
            case SOLCLIENT_DOUBLE: value = py::float_(v.float64); break;
            // Nested containers are described recursively. For the type codes that build accepts,
            // the output can be passed back to build unchanged.
            case SOLCLIENT_MAP: value = describe(v.map, true); break;
            case SOLCLIENT_STREAM: value = describe(v.stream, false); break;
            // Unknown type codes keep their code but get None as their value.
            default: value = py::none(); break;
        }
        out.append(
            py::make_tuple(isMap ? text(name) : py::none(), static_cast<int>(f.type), value));
        // The record is cleared so no value from this field carries into the next read.
        f = solClient_field{};
    }
    return out;
}

// Runs the module's own map reading: sol2map fills a FieldMap from the handle, then map2dict turns
// it into a dict. The handle stays owned by the caller.
py::dict readMapHandle(solClient_opaqueContainer_pt map) {
    FieldMap fmap;
    sol2map(fmap, map);
    py::dict dict;
    map2dict(dict, "", fmap);
    return dict;
}

// The attachment is copied into a Python bytes object at once, so the result no longer depends on
// the message once the message is freed.
py::bytes attachmentOf(solClient_opaqueMsg_pt msg) {
    void* buf = nullptr;
    uint32_t size = 0;
    check(solClient_msg_getBinaryAttachmentPtr(msg, &buf, &size), "attachment");
    return py::bytes(static_cast<const char*>(buf), size);
}

/// The pending exception of a failed conversion, as an object.
py::object caught() {
    // Must be called from inside a catch block, because it rethrows the exception being handled.
    // error_already_set yields the Python exception already raised. pybind11 builtin exceptions
    // are set as the Python error and fetched back as an object. Any other exception type leaves
    // caught() and propagates.
    try {
        throw;
    } catch (py::error_already_set& e) {
        return e.value();
    } catch (py::builtin_exception& e) {
        e.set_error();
        return py::error_already_set().value();
    }
}

// --- Registrations -------------------------------------------------------------------------------

void bindContainerConversions(py::module_& m) {
    m.def(
        "read_map",
        [](const py::list& fields) {
            // kFixtureSize is 1 << 24, i.e. 16777216 bytes. The zeroed pages cost nothing until
            // they are touched.
            const OwnedContainer map(true, kFixtureSize);
            build(map.get(), fields);
            return readMapHandle(map.get());
        },
        "Builds the described map and reads it into a dict.");
    m.def(
        "count_map",
        [](const py::list& fields) {
            const OwnedContainer map(true, kFixtureSize);
            build(map.get(), fields);
            FieldMap fmap;
            // Returns sol2map's own result, so the count is whatever the reading reports.
            return sol2map(fmap, map.get());
        },
        "The number of distinct keys the map reading finds in the described map.");
    m.def(
        "read_maps_into_one",
        [](const py::list& first, const py::list& second) {
            // The first map's memory is closed and overwritten before the second reading, as a
            // caller reusing its buffers would.
            FieldMap fmap;
            // 4096 zeroed bytes outside any OwnedContainer, so this memory can be closed and
            // overwritten partway through the call.
            std::vector<char> memory(4096);
            solClient_opaqueContainer_pt map = nullptr;
            check(solClient_container_createMap(&map, memory.data(), memory.size()), "create map");
            build(map, first);
            sol2map(fmap, map);
            solClient_container_closeMapStream(&map);
            // After this fill every byte reads 'X'. Any key that fmap still pointed at here would
            // appear as X's in the entries.
            std::fill(memory.begin(), memory.end(), 'X');
            const OwnedContainer next(true, kFixtureSize);
            build(next.get(), second);
            sol2map(fmap, next.get());
            py::list entries;
            for (const auto& entry : fmap)
                entries.append(py::make_tuple(py::bytes(entry.first), entry.second.value.int64));
            return entries;
        },
        "(key, 64-bit value) of each entry of one field map that two map readings fill in turn.");
    m.def(
        "read_stream",
        [](const py::list& fields) {
            const OwnedContainer stream(false, kFixtureSize);
            build(stream.get(), fields);
            py::list list;
            stream2list(list, stream.get());
            return list;
        },
        "Builds the described stream and reads it into a list.");
    m.def(
        "read_field",
        [](const py::object& key, int type, bool inList) -> py::object {
            // A record no container yields: all-zero value, any type code (null text, null
            // handles).
            solClient_field field{};
            // Any integer is stored as the type, including codes no container produces.
            field.type = static_cast<solClient_fieldType>(type);
            if (inList) {
                py::list list;
                // The list path never looks at key.
                field2list(list, field);
                return list;
            }
            py::dict dict;
            // key is cast to str only on the dict path.
            field2dict(dict, py::cast<std::string>(key).c_str(), field);
            return dict;
        },
        py::arg("key"), py::arg("type"), py::arg("in_list") = false,
        "Converts a field record of the given type with an all-zero value.");
    m.def(
        "read_attachment_map",
        [](const py::bytes& data) {
            // The attachment is taken from this copy of the Python bytes.
            const std::string bytes = data;
            const OwnedMessage msg;
            check(solClient_msg_setBinaryAttachment(msg.get(), bytes.data(),
                                                    static_cast<uint32_t>(bytes.size())),
                  "set attachment");
            // map is declared after msg, so it is closed before the message is freed.
            const FetchedMap map(msg.get());
            return readMapHandle(map.get());
        },
        "Reads encoded map bytes, as a message attachment, into a dict.");
    m.def(
        "encode_map",
        [](const py::list& fields) {
            // Sized by roomFor rather than kFixtureSize, so the container's memory matches its
            // content.
            const OwnedContainer map(true, roomFor(fields));
            build(map.get(), fields);
            const OwnedMessage msg;
            check(solClient_msg_setBinaryAttachmentContainer(msg.get(), map.get()),
                  "set attachment container");
            // The bytes are copied out before either object goes. msg is declared later, so it is
            // freed before the map is closed.
            return attachmentOf(msg.get());
        },
        "The encoded bytes of the described map (for message bodies).");
    m.def(
        "nested_map_bytes",
        [](size_t depth, bool streams) {
            // A map holding one container under "a", which holds one container, and so on `depth`
            // levels down to an empty one: maps (each under "a") or streams. Written directly in
            // the encoding because the library's adds would copy each level once per level above.
            const uint8_t kind = streams ? 0xD2 : 0xD1;
            const uint8_t type = streams ? SOLCLIENT_STREAM : SOLCLIENT_MAP;
            const size_t namedField = 1 + 2 + 1 + 1;  // type, name length, "a", NUL
            const size_t field = streams ? 1 : namedField;
            // Each header is 1 kind byte plus 4 length bytes, which is the 5. For maps, depth 1
            // gives 5 + 5 + 10 - 5 = 15, and depth 2 gives 25. For streams, depth 2 gives 5 + 5 +
            // 2 * 6 - 1 = 21. Depth 0 is just the outer header.
            const size_t total = depth == 0 ? 5 : 5 + namedField + depth * (5 + field) - field;
            std::string out;
            out.reserve(total);
            // Appends one kind byte and the length as four bytes.
            auto header = [&out](uint8_t k, size_t length) {
                out += static_cast<char>(k);
                // The length is little-endian whatever the host: lowest byte first.
                for (int shift = 0; shift < 32; shift += 8)
                    out += static_cast<char>(static_cast<uint32_t>(length) >> shift & 0xFF);
            };
            // Appends the type byte, the three given bytes and a NUL, 5 bytes in all, matching
            // namedField.
            auto named = [&out](uint8_t t) {
                out += static_cast<char>(t);
                out.append(
                    "\x01\x00"
                    "a",
                    3);
                out += '\0';
            };
            // The outer length is the whole output, header included.
            header(0xD1, total);
            // With depth 0 the result is a single 5-byte header.
            if (depth == 0) return py::bytes(out);
            named(type);
            for (size_t level = 1; level <= depth; ++level) {
                // Every level ends at the end of the output, so each length is what remains to be
                // written, counting the header itself. Maps at depth 2: 25 - 10 = 15 at level 1,
                // and 5 at level 2.
                header(kind, total - out.size());
                // The deepest level is empty: no field follows its header.
                if (level == depth) break;
                // Stream entries carry no name, only the type byte.
                if (streams) {
                    out += static_cast<char>(type);
                } else {
                    named(type);
                }
            }
            // Checks the written bytes against the size computed for them.
            if (out.size() != total) throw std::logic_error("nested_map_bytes: size mismatch");
            return py::bytes(out);
        },
        py::arg("depth"), py::arg("streams") = false,
        "Encoded bytes of a map with containers nested `depth` deep under the key 'a'.");
    m.def(
        "write_dict",
        [](const py::dict& d, size_t size) {
            // The caller's size lets tests give a map too little room for the dict.
            const OwnedContainer map(true, size);
            dict2container(map.get(), d);
            return describe(map.get(), true);
        },
        py::arg("d"), py::arg("size") = kFixtureSize,
        "Writes the dict into a map of `size` bytes and describes what the map holds.");
    m.def(
        "dict2container_bench",
        [](const py::dict& d, size_t size) {
            const OwnedContainer map(true, size);
            // Nothing is described, so only the write and the close are timed.
            dict2container(map.get(), d);
        },
        py::arg("d"), py::arg("size") = kFixtureSize,
        "Writes the dict into a map of `size` bytes and closes it, describing nothing (for "
        "timing).");
    m.def(
        "write_dict_partial",
        [](const py::dict& d, size_t size) {
            const OwnedContainer map(true, size);
            py::object error = py::none();
            try {
                // If the write fails, the map still holds whatever was written before the failure,
                // and describe shows it. Exceptions that caught() does not handle end the call
                // instead.
                dict2container(map.get(), d);
            } catch (...) {
                error = caught();
            }
            return py::make_tuple(error, describe(map.get(), true));
        },
        py::arg("d"), py::arg("size") = kFixtureSize,
        "Like write_dict, but returns (exception or None, description) to show what was kept.");
    m.def(
        "round_trip",
        [](const py::dict& d) {
            const OwnedContainer map(true, kFixtureSize);
            // Uses the same write and read paths as write_dict and read_map, so the result shows
            // what survives both.
            dict2container(map.get(), d);
            return readMapHandle(map.get());
        },
        "Writes the dict into a map and reads the map back.");
    m.def(
        "get_bytes_string",
        [](const py::dict& d) {
            const BytesEntry e = getBytesString(d);
            // Key and value are returned as bytes, so text that is not UTF-8 survives.
            return py::make_tuple(e.size, py::bytes(e.key), py::bytes(e.value));
        },
        "(size, key, value) of the first entry whose key begins with 'bytes'.");
    m.def("starts_with", [](const py::bytes& s, const py::bytes& prefix) {
        // Both arguments are converted to std::string with their full length, so zero bytes count.
        return startsWith(std::string(s), std::string(prefix));
    });
}

void bindLibraryProbes(py::module_& m) {
    // Each probe is the library's test function bound unchanged.
    m.def("live_containers", &solClientTest_liveContainers,
          "Container handles given out by the library and not yet closed.");
    m.def("live_messages", &solClientTest_liveMessages, "Messages allocated and not yet freed.");
    m.def("dirty_creates", &solClientTest_dirtyCreates,
          "Containers created so far over caller memory that was not all zero.");
    m.def("fail_allocation", &solClientTest_failAllocation, py::arg("n"),
          "Makes the n-th allocation of the library from now fail (1: the next; 0 disarms); "
          "returns the count that was left before the call.");
    m.def(
        "flush_stdout", [] { std::fflush(stdout); },
        "Flushes C stdio, where the conversions write their diagnostics.");
}

// The native-only operations of the message; `m` is a tolvex.Tolvex.
void bindWholeMessage(py::module_& m) {
    // Methods bound as module functions take the message as their first Python argument.
    m.def("to_dict", &PyTolvex::to_dict, "The whole message as one dict.");
    m.def("from_dict", &PyTolvex::from_dict,
          "Writes a dict as the body in the encoding `kind` names.");
    m.def("set_correlation_id", &PyTolvex::setCorrlationId);
    m.def("get_correlation_id", &PyTolvex::getCorrlationId);
    m.def("set_deliver_to_one", &PyTolvex::setDeliveryToOne);
    m.def("is_deliver_to_one",
          [](PyTolvex& msg) { return solClient_msg_isDeliverToOne(msg.ptr()) != 0; });
    m.def("set_http_content_type", [](PyTolvex& msg, const std::string& contentType) {
        // Returns the library's return code as is, without check.
        return solClient_msg_setHttpContentType(msg.ptr(), contentType.c_str());
    });
    m.def(
        "adopt",
        [] {
            solClient_opaqueMsg_pt handle = nullptr;
            // A failed allocation throws here, before PyTolvex exists, so nothing has to be freed.
            check(solClient_msg_alloc(&handle), "alloc");
            return PyTolvex(handle);
        },
        "A message allocated by the library and adopted, as a receive loop does.");
    m.def(
        "take_over",
        [](const std::string& destination) {
            Tolvex native;
            native.setDestination(Destination(destination, SOLCLIENT_QUEUE_DESTINATION));
            // native.ptr() is read after PyTolvex is built from native, so the flag reports
            // whether that construction left native without a handle.
            PyTolvex taken(native);
            return py::make_tuple(std::move(taken), native.ptr() == nullptr);
        },
        "A message taken over from a native one; also tells whether the native one was emptied.");
    m.def(
        "with_body",
        [](const std::string& destination, const std::string& jsonText, const std::string& kind) {
            // Invalid JSON text makes nlohmann::json::parse throw, which ends the call with an
            // exception.
            return PyTolvex(destination, nlohmann::json::parse(jsonText), kind);
        },
        "A complete outgoing message built natively.");
    m.def(
        "from_dict_into_a_map_being_built",
        [](const py::dict& dict, const std::string& kind) {
            // Declared before native and msg, so the buffer outlives both.
            char buffer[4096] = {};
            Tolvex native;
            // native starts a map in the buffer that already holds "first" = "kept" before
            // from_dict runs.
            check(native.addContainerString(buffer, sizeof buffer, "first", "kept"), "add");
            PyTolvex msg(native);
            msg.from_dict(dict, kind);
            py::dict fields;
            // An empty attachment returns an empty dict without fetching, since FetchedMap would
            // raise.
            if (py::len(msg.getBinaryAttachment()) == 0) return fields;
            const FetchedMap map(msg.ptr());
            FieldMap fmap;
            sol2map(fmap, map.get());
            // Unlike readMapHandle, which passes an empty string, this passes a null second
            // argument.
            map2dict(fields, nullptr, fmap);
            return fields;
        },
        "from_dict on a message whose native caller is building a map in its own buffer; returns "
        "the fields of the attachment's map afterwards.");
}

}  // namespace

PYBIND11_MODULE(_tolvex_testing, m) {
    m.doc() = "Test-only operations and fixtures of tolvex; never installed.";
    py::module_::import("tolvex");  // registers the message class that the operations take
    // Each group only defines functions under distinct names.
    bindContainerConversions(m);
    bindLibraryProbes(m);
    bindWholeMessage(m);
}
