// Conversions between the messaging library's structured containers and Python objects.
//
// Reading builds Python objects straight from the C API (one creation per value, each reference
// held by a small owner); these are hot paths for maps of many thousand fields. Writing fills the
// caller's container directly and builds every nested container in memory of its own, which grows
// when the library refuses an add for lack of room; the memory of the usual sizes is kept per
// thread and serves container after container.
#include "map2dict.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/prefix.h"
#include "map2dict_keys.h"
#include "map2dict_memory.h"
#include "pyhelpers.h"

namespace py = pybind11;
using pyhelpers::steal;

namespace {

using namespace convert;  // NOLINT(google-build-using-namespace): the conversions' own helpers

// Log scrapers downstream match these numbers, so they stay fixed whatever the layout of the file.
constexpr int kDictDiagnosticNumber = 69;
constexpr int kListDiagnosticNumber = 131;

// Encoded lengths are 32-bit, so no container can be larger.
constexpr size_t kMaxContainerSize = 0xFFFFFFFFu;
// Room a field needs besides its name and value: type, lengths, terminators. An upper bound.
constexpr size_t kFieldOverhead = 16;
constexpr size_t kMaxNameLength = 0xFFFF;
// Entries a map reading makes room for at once.
constexpr size_t kFirstFieldMapSize = 16;
// Maps up to this many entries are sorted by insertion.
constexpr std::ptrdiff_t kInsertionSortLimit = 16;

/// One level of nesting in either direction. Deep input must end in RecursionError, not in a
/// stack overflow.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

/// After a refused library call: raises std::bad_alloc when the library says memory ran out, so
/// that a value lost for lack of memory is never passed over like an unsupported one. Libraries
/// that do not say so leave their refusals to the caller's other handling.
void throwIfOutOfMemory() {
    if (solClient_getLastErrorInfo()->subCode == SOLCLIENT_SUBCODE_OUT_OF_MEMORY)
        throw std::bad_alloc();
}

/// Begins a reading. Reading ends at the first non-OK answer, and the end of a container leaves the
/// last-error record as it was: a record that says memory ran out must then be this reading's own
/// failure, not one left from earlier. So a record that says so is replaced first, by the failure
/// of a call on a null handle (which fails, changes nothing and records its own text).
void beginReading() {
    if (solClient_getLastErrorInfo()->subCode == SOLCLIENT_SUBCODE_OUT_OF_MEMORY)
        solClient_container_rewind(nullptr);
}

// --- Reading -------------------------------------------------------------------------------------

/// What one reading shares: the scratch its fields are read into (the thread's spare one, or a
/// new one when a reading on this thread is using it already) and the key strs made so far.
class Reader {
public:
    Reader() : scratch_(takeScratch()) {}
    explicit Reader(std::unique_ptr<Scratch> s) : scratch_(std::move(s)) {}
    ~Reader() { giveScratch(std::move(scratch_)); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Scratch& scratch() { return *scratch_; }

    /// The text of a key; `buffer` holds a short one.
    std::string_view key(const Key& k, char (&buffer)[kHeadBytes]) const {
        if (k.code.length <= kHeadBytes) return headText(k.code, buffer);
        return {scratch_->keyBytes.data() + k.at, k.code.length};
    }

    KeyCache keys;

private:
    std::unique_ptr<Scratch> scratch_;
};

/// Takes what a reading appended to the scratch off again, however it ends.
class Level {
public:
    explicit Level(Scratch& s)
        : s_(s),
          entries_(s.entries.size()),
          keys_(s.keys.size()),
          keyBytes_(s.keyBytes.size()),
          nodes_(s.nodes.size()) {}
    ~Level() {
        s_.entries.resize(entries_);
        s_.keys.resize(keys_);
        s_.keyBytes.resize(keyBytes_);
        s_.nodes.resize(nodes_);
    }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

private:
    Scratch& s_;
    size_t entries_;
    size_t keys_;
    size_t keyBytes_;
    size_t nodes_;
};

/// Owns one reference to a Python object, if any. Raw where pybind11's handles would cost a call
/// per release on the hot paths.
class Ref {
public:
    Ref() = default;
    /// Takes a new reference; a null one means a Python error is pending.
    explicit Ref(PyObject* obj) : obj_(obj) {
        if (obj == nullptr) throw py::error_already_set();
    }
    ~Ref() {
        if (obj_ != nullptr) Py_DECREF(obj_);
    }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    PyObject* get() const { return obj_; }
    PyObject* release() { return std::exchange(obj_, nullptr); }

private:
    PyObject* obj_ = nullptr;
};

// New containers and bytes made by pybind11's own constructors, which fail as they always have.
Ref newDict() { return Ref(py::dict().release().ptr()); }

Ref textValue(const char* text, bool asBytes) {
    // A string field without text has no value to give, whichever type its key asks for.
    if (text == nullptr) return Ref(Py_NewRef(Py_None));
    const std::string_view view(text);
    if (asBytes) return Ref(py::bytes(view.data(), view.size()).release().ptr());
    return Ref(newText(view));
}

enum class Kind { Value, Map, Stream, Unsupported };

Kind kindOf(solClient_fieldType type) {
    switch (type) {
        case SOLCLIENT_MAP: return Kind::Map;
        case SOLCLIENT_STREAM: return Kind::Stream;
        // byte arrays, nulls and codes this system does not know
        case SOLCLIENT_BYTEARRAY:
        case SOLCLIENT_NULL: return Kind::Unsupported;
        default:
            return type >= SOLCLIENT_BOOL && type <= SOLCLIENT_DOUBLE ? Kind::Value
                                                                      : Kind::Unsupported;
    }
}

/// The value of an entry whose kind is Value.
Ref scalarValue(const Entry& e, bool textAsBytes) {
    const auto& v = e.value;
    switch (e.type) {
        case SOLCLIENT_BOOL: return Ref(PyLong_FromLong(v.boolean));
        case SOLCLIENT_UINT8: return Ref(PyLong_FromLong(v.uint8));
        case SOLCLIENT_INT8: return Ref(PyLong_FromLong(v.int8));
        case SOLCLIENT_UINT16: return Ref(PyLong_FromLong(v.uint16));
        case SOLCLIENT_INT16: return Ref(PyLong_FromLong(v.int16));
        case SOLCLIENT_UINT32: return Ref(PyLong_FromUnsignedLong(v.uint32));
        case SOLCLIENT_INT32: return Ref(PyLong_FromLong(v.int32));
        case SOLCLIENT_UINT64: return Ref(PyLong_FromUnsignedLongLong(v.uint64));
        case SOLCLIENT_INT64: return Ref(PyLong_FromLongLong(v.int64));
        // The character's own 16 bits: the first 32 bits of the value, read whole, put it in the
        // high half on a big-endian host.
        case SOLCLIENT_WCHAR: return Ref(PyLong_FromLong(v.wchar));
        case SOLCLIENT_STRING: return textValue(v.string, textAsBytes);
        case SOLCLIENT_FLOAT: return Ref(PyFloat_FromDouble(static_cast<double>(v.float32)));
        case SOLCLIENT_DOUBLE: return Ref(PyFloat_FromDouble(v.float64));
        default: throw std::logic_error("no scalar value");
    }
}

/// The next field of a container; false at its end, which is any answer but OK. A field the
/// library could not hand out for lack of memory is an error, not the end: a partial reading must
/// not pass for a whole one (see beginReading).
bool nextField(solClient_opaqueContainer_pt c, solClient_field& field, const char** name) {
    const solClient_returnCode_t rc =
        solClient_container_getNextField(c, &field, sizeof field, name);
    if (rc == SOLCLIENT_OK) return true;
    throwIfOutOfMemory();
    return false;
}

/// True when the key begins with "bytes" (its text as bytes, see scalarValue), from its code.
bool isBytesKey(const KeyCode& code) {
    static_assert(kBytesKeyPrefix.size() <= kHeadBytes, "the prefix lies in the head");
    constexpr unsigned kRest = 8 * (kHeadBytes - kBytesKeyPrefix.size());
    uint64_t prefix = 0;
    for (const char c : kBytesKeyPrefix) prefix = prefix << 8 | static_cast<unsigned char>(c);
    return code.length >= kBytesKeyPrefix.size() && code.head >> kRest == prefix;
}

/// Brings the entries from `first` to `last` into key order, each key once, and returns the new
/// end: sorted stably, so that of equal keys the latest comes last, and each run keeps only its
/// last. `order(a, b)` compares two entries' keys.
template <typename It, typename Order>
It orderEntries(It first, It last, Order order) {
    const auto before = [&](const auto& a, const auto& b) { return order(a, b) < 0; };
    // Small maps (most records) are sorted in place, without the buffer std::stable_sort
    // allocates.
    if (last - first <= kInsertionSortLimit) {
        for (auto it = first + 1; it < last; ++it) {
            if (!before(*it, *std::prev(it))) continue;
            auto entry = std::move(*it);
            auto hole = it;
            for (; hole != first && before(entry, *std::prev(hole)); --hole)
                *hole = std::move(*std::prev(hole));
            *hole = std::move(entry);
        }
    } else {
        std::stable_sort(first, last, before);
    }
    auto out = first;
    for (auto it = first; it != last; ++it) {
        if (out != first && order(*std::prev(out), *it) == 0) {
            *std::prev(out) = std::move(*it);
        } else if (out != it) {
            *out++ = std::move(*it);
        } else {
            ++out;
        }
    }
    return out;
}

/// Appends the map's fields to `fmap` and brings those from `from` on into key order, each key
/// once.
void collect(FieldMap& fmap, size_t from, solClient_opaqueContainer_pt container) {
    // Most maps are small: one block holds them.
    if (fmap.capacity() == 0) fmap.reserve(kFirstFieldMapSize);
    solClient_container_rewind(container);
    bool ordered = true;
    for (;;) {
        // Cleared each time, so that nothing of an earlier field shows where a library writes less.
        solClient_field field{};
        const char* name = nullptr;
        if (!nextField(container, field, &name)) break;
        fmap.emplace_back(name != nullptr ? name : "", field);
        // Maps written in key order need neither sorting nor merging.
        if (ordered && fmap.size() > from + 1)
            ordered = compareKeys(fmap[fmap.size() - 2].first, fmap.back().first) < 0;
    }
    if (ordered) return;
    const auto first = fmap.begin() + static_cast<std::ptrdiff_t>(from);
    const auto order = [](const auto& a, const auto& b) { return compareKeys(a.first, b.first); };
    fmap.erase(orderEntries(first, fmap.end(), order), fmap.end());
}

/// Orders two keys of the scratch: by their heads, and past equal heads by the bytes beyond,
/// which only keys longer than a head have.
int compareKeyOf(const Scratch& s, const Key& a, const Key& b) {
    if (a.code.head != b.code.head) return a.code.head < b.code.head ? -1 : 1;
    if (a.code.length <= kHeadBytes && b.code.length <= kHeadBytes) return 0;
    const auto beyond = [&s](const Key& k) {
        return k.code.length <= kHeadBytes ? std::string_view()
                                           : std::string_view(s.keyBytes.data() + k.at + kHeadBytes,
                                                              k.code.length - kHeadBytes);
    };
    return compareKeys(beyond(a), beyond(b));
}

Entry entryOf(const solClient_field& field) {
    static_assert(sizeof(Entry::Value) == 8, "a value is 8 bytes");
    Entry e;
    // Only what the reading uses: a wider load would also stall on the library's narrower stores.
    std::memcpy(&e.value, &field.value, sizeof e.value);
    e.type = field.type;
    e.aux = 0;
    return e;
}

/// The next field of a container as a new entry of the scratch; false at the container's end.
bool appendNext(Scratch& s, solClient_opaqueContainer_pt c, const char** name) {
    // Cleared each time, so that nothing of an earlier field shows where a library writes less.
    solClient_field field{};
    if (!nextField(c, field, name)) return false;
    s.entries.push_back(entryOf(field));
    return true;
}

/// Appends a map's fields to the scratch and brings them into key order, each key once.
void appendMap(Scratch& s, solClient_opaqueContainer_pt map) {
    const size_t from = s.entries.size();
    solClient_container_rewind(map);
    bool ordered = true;
    const char* name = nullptr;
    while (appendNext(s, map, &name)) {
        s.entries.back().aux = static_cast<uint32_t>(s.keys.size());
        Key& k = s.keys.emplace_back();
        const std::string_view key = cKey(name, k.code);
        if (key.size() > kHeadBytes) {
            k.at = static_cast<uint32_t>(s.keyBytes.size());
            s.keyBytes.append(key);
        }
        if (ordered && s.entries.size() > from + 1)
            ordered = compareKeyOf(s, s.keys[s.entries[s.entries.size() - 2].aux], k) < 0;
    }
    if (ordered) return;
    const auto first = s.entries.begin() + static_cast<std::ptrdiff_t>(from);
    const auto order = [&s](const Entry& a, const Entry& b) {
        return compareKeyOf(s, s.keys[a.aux], s.keys[b.aux]);
    };
    s.entries.erase(orderEntries(first, s.entries.end(), order), s.entries.end());
}

/// Appends a stream's elements to the scratch; returns how many of them make list elements of
/// their own (not the streams, whose elements are flattened in, nor the unsupported fields).
uint32_t appendStream(Scratch& s, solClient_opaqueContainer_pt stream) {
    solClient_container_rewind(stream);
    uint32_t items = 0;
    while (appendNext(s, stream, nullptr)) {
        const Kind kind = kindOf(s.entries.back().type);
        items += kind == Kind::Value || kind == Kind::Map ? 1 : 0;
    }
    return items;
}

const Node& nodeOf(const Scratch& s, const Entry& container) {
    return s.nodes[container.value.uint64];
}

/// The first step of a reading, which makes no Python object: reads the container of the entry
/// `root`, and every container nested in it, a level at a time, so that deep nesting takes no
/// stack. Each container's fields are appended to the scratch, and its node says where they lie
/// and how many list elements a stream makes once the streams nested in it are flattened into it.
/// Knowing every count before any Python object is made, lists are made at their final size.
void readContainers(Scratch& s, size_t root) {
    auto& containers = s.containers;
    containers.assign(1, {root, root});
    for (size_t next = 0; next < containers.size(); ++next) {
        const size_t at = containers[next].first;
        const Entry container = s.entries[at];
        const size_t first = s.entries.size();
        uint32_t items = 0;
        if (container.type == SOLCLIENT_MAP) {
            appendMap(s, container.value.map);
        } else {
            items = appendStream(s, container.value.stream);
        }
        // Read: the entry names its node from now on.
        s.entries[at].value.uint64 = s.nodes.size();
        s.nodes.push_back(Node{static_cast<uint32_t>(first),
                               static_cast<uint32_t>(s.entries.size() - first), items});
        for (size_t c = first; c < s.entries.size(); ++c) {
            const solClient_fieldType type = s.entries[c].type;
            if (type == SOLCLIENT_MAP || type == SOLCLIENT_STREAM) containers.emplace_back(c, at);
        }
    }
    // A stream's list takes the elements of the streams in it: nested containers were met after
    // theirs, so going backwards counts each before the one it lies in.
    for (size_t i = containers.size(); i-- > 1;) {
        const auto [at, in] = containers[i];
        if (s.entries[at].type == SOLCLIENT_STREAM && s.entries[in].type == SOLCLIENT_STREAM)
            s.nodes[s.entries[in].value.uint64].items += nodeOf(s, s.entries[at]).items;
    }
}

/// The entry of a field read by the caller (not from the scratch), with its container read.
const Entry& callerEntry(Scratch& s, const solClient_field& field) {
    const size_t at = s.entries.size();
    s.entries.push_back(entryOf(field));
    const Kind kind = kindOf(field.type);
    if (kind == Kind::Map || kind == Kind::Stream) {
        beginReading();
        readContainers(s, at);
    }
    return s.entries[at];
}

// The second step, with the interpreter lock held: the entries become Python objects.

Ref makeDict(Reader& r, const Entry& map);

void fillList(Reader& r, PyObject* list, Py_ssize_t& at, const Node& stream) {
    const RecursionGuard guard(" while converting a stream to a list");
    const Scratch& s = r.scratch();
    for (size_t c = stream.first; c < size_t{stream.first} + stream.count; ++c) {
        const Entry& e = s.entries[c];
        // What the writing makes of an int, the commonest element, goes first.
        if (e.type == SOLCLIENT_INT64) {
            PyList_SET_ITEM(list, at++, Ref(PyLong_FromLongLong(e.value.int64)).release());
            continue;
        }
        switch (kindOf(e.type)) {
            case Kind::Value: PyList_SET_ITEM(list, at++, scalarValue(e, false).release()); break;
            case Kind::Map: PyList_SET_ITEM(list, at++, makeDict(r, e).release()); break;
            case Kind::Stream:
                fillList(r, list, at, nodeOf(s, e));
                break;  // flattened into this list
            case Kind::Unsupported:
                std::printf("%s(%d): field: None, field_type: %d\n", __FILE__,
                            kListDiagnosticNumber, static_cast<int>(e.type));
                break;
        }
    }
}

Ref makeList(Reader& r, const Entry& stream) {
    const Node& node = nodeOf(r.scratch(), stream);
    // Every slot is filled before the list is handed out; one left empty when an error ends the
    // filling is only ever released.
    Ref list(PyList_New(static_cast<Py_ssize_t>(node.items)));
    Py_ssize_t at = 0;
    fillList(r, list.get(), at, node);
    return list;
}

void addEntry(Reader& r, PyObject* dict, const Entry& e, std::string_view key,
              const KeyCode& code) {
    const Kind kind = kindOf(e.type);
    if (kind == Kind::Unsupported) {
        std::printf("%s(%d): field: %.*s, field_type: %d\n", __FILE__, kDictDiagnosticNumber,
                    static_cast<int>(key.size()), key.data(), static_cast<int>(e.type));
        return;
    }
    const Ref name(r.keys.get(key, code));
    const Ref value = kind == Kind::Value ? scalarValue(e, isBytesKey(code))
                      : kind == Kind::Map ? makeDict(r, e)
                                          : makeList(r, e);
    if (PyDict_SetItem(dict, name.get(), value.get()) != 0) throw py::error_already_set();
}

void fillDict(Reader& r, PyObject* dict, const Node& map) {
    const Scratch& s = r.scratch();
    for (size_t c = map.first; c < size_t{map.first} + map.count; ++c) {
        const Entry& e = s.entries[c];
        const Key& k = s.keys[e.aux];
        char buffer[kHeadBytes];
        addEntry(r, dict, e, r.key(k, buffer), k.code);
    }
}

Ref makeDict(Reader& r, const Entry& map) {
    const RecursionGuard guard(" while converting a map to a dict");
    Ref dict = newDict();
    fillDict(r, dict.get(), nodeOf(r.scratch(), map));
    return dict;
}

/// Adds a field read by the caller to `dict` under `key`.
void addField(Reader& r, PyObject* dict, std::string_view key, const solClient_field& field) {
    Scratch& s = r.scratch();
    const Level level(s);
    addEntry(r, dict, callerEntry(s, field), key, keyCode(key));
}

// --- Writing -------------------------------------------------------------------------------------

/// A key or text value as the library takes it: borrowed from a str's cached UTF-8 form, or the
/// bytes of a bytes/bytearray. Other types (and a str that has no UTF-8 form) raise pybind11's
/// cast error, so the failures match pybind11's own string conversion.
class Text {
public:
    explicit Text(py::handle obj) {
        if (PyUnicode_Check(obj.ptr())) {
            // An ASCII str is its own UTF-8 form.
            if (PyUnicode_IS_COMPACT_ASCII(obj.ptr())) {
                data_ = static_cast<const char*>(PyUnicode_DATA(obj.ptr()));
                size_ = static_cast<size_t>(PyUnicode_GET_LENGTH(obj.ptr()));
                return;
            }
            Py_ssize_t n = 0;
            if (const char* p = PyUnicode_AsUTF8AndSize(obj.ptr(), &n)) {
                data_ = p;
                size_ = static_cast<size_t>(n);
                return;
            }
            PyErr_Clear();
        }
        if (PyBytes_Check(obj.ptr())) {
            data_ = PyBytes_AS_STRING(obj.ptr());
            size_ = static_cast<size_t>(PyBytes_GET_SIZE(obj.ptr()));
            return;
        }
        owned_ = py::cast<std::string>(obj);
        data_ = owned_.c_str();
        size_ = owned_.size();
    }
    ~Text() = default;
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;

    const char* c_str() const { return data_; }
    size_t size() const { return size_; }
    std::string str() const { return std::string(data_, size_); }

    /// The library stores C strings: a NUL would silently cut the text short.
    void requireNoNul() const {
        if (hasNul()) throw py::value_error("embedded null character");
    }

    /// A field name is a C string with a 16-bit length. Checked here so that every refusal the
    /// library gives afterwards means the container is full.
    void requireFieldName() const {
        requireNoNul();
        if (size_ > kMaxNameLength)
            throw py::value_error("key of " + std::to_string(size_) + " bytes is longer than " +
                                  std::to_string(kMaxNameLength));
    }

private:
    bool hasNul() const {
        // Keys and most texts are short: a plain loop beats a call to memchr.
        if (size_ > kShortText) return std::memchr(data_, 0, size_) != nullptr;
        unsigned char all = 1;
        for (size_t i = 0; i < size_; ++i) all &= data_[i] != 0 ? 1 : 0;
        return all == 0;
    }

    std::string owned_;
    const char* data_ = nullptr;
    size_t size_ = 0;
};

[[noreturn]] void throwNoRoom(const char* key) {
    if (key == nullptr) {
        PyErr_SetString(PyExc_BufferError, "container has no room for a stream element");
    } else {
        py::object name = steal(PyUnicode_DecodeUTF8(key, static_cast<Py_ssize_t>(std::strlen(key)),
                                                     "backslashreplace"));
        PyErr_Format(PyExc_BufferError, "container has no room for key '%U'", name.ptr());
    }
    throw py::error_already_set();
}

void reportUnsupported(const char* key) {
    // Inside a stream an element has no key; "None" stands in, as in the reading diagnostics.
    std::printf("Key: %s value type not support\n", key != nullptr ? key : "None");
    std::fflush(stdout);
}

solClient_opaqueContainer_pt createContainer(bool isMap, char* mem, size_t size) {
    solClient_opaqueContainer_pt h = nullptr;
    const solClient_returnCode_t rc = isMap ? solClient_container_createMap(&h, mem, size)
                                            : solClient_container_createStream(&h, mem, size);
    if (rc != SOLCLIENT_OK) {
        throwIfOutOfMemory();
        throw std::runtime_error(solClient_getLastErrorInfo()->errorStr);
    }
    return h;
}

solClient_returnCode_t copyField(solClient_opaqueContainer_pt to, const solClient_field& f,
                                 const char* name) {
    const auto& v = f.value;
    switch (f.type) {
        case SOLCLIENT_BOOL: return solClient_container_addBoolean(to, v.boolean, name);
        case SOLCLIENT_UINT8: return solClient_container_addUint8(to, v.uint8, name);
        case SOLCLIENT_INT8: return solClient_container_addInt8(to, v.int8, name);
        case SOLCLIENT_UINT16: return solClient_container_addUint16(to, v.uint16, name);
        case SOLCLIENT_INT16: return solClient_container_addInt16(to, v.int16, name);
        case SOLCLIENT_UINT32: return solClient_container_addUint32(to, v.uint32, name);
        case SOLCLIENT_INT32: return solClient_container_addInt32(to, v.int32, name);
        case SOLCLIENT_UINT64: return solClient_container_addUint64(to, v.uint64, name);
        case SOLCLIENT_INT64: return solClient_container_addInt64(to, v.int64, name);
        case SOLCLIENT_WCHAR: return solClient_container_addWchar(to, v.wchar, name);
        case SOLCLIENT_STRING: return solClient_container_addString(to, v.string, name);
        case SOLCLIENT_BYTEARRAY:
            return solClient_container_addByteArray(to, v.bytearray, f.length, name);
        case SOLCLIENT_FLOAT: return solClient_container_addFloat(to, v.float32, name);
        case SOLCLIENT_DOUBLE: return solClient_container_addDouble(to, v.float64, name);
        case SOLCLIENT_MAP: return solClient_container_addContainer(to, v.map, name);
        case SOLCLIENT_STREAM: return solClient_container_addContainer(to, v.stream, name);
        case SOLCLIENT_NULL: return solClient_container_addNull(to, name);
    }
    throw std::runtime_error("container holds a field of unknown type");
}

/// A container being written. The caller's container has fixed memory: an add it refuses is an
/// error naming the key. A nested container lives in memory of its own; when it refuses an add it
/// moves its fields into larger memory and the add is tried again, so a refusal never travels
/// further up than the container that refused.
///
/// Sizes come from an estimate of the content: each field counts its name and value bytes and
/// kFieldOverhead, a nested container what its own fields counted. That bounds what the usual
/// encodings take, but the library's encoding is its own, so the estimate only sizes memory; a
/// refusal is believed only once the memory is well beyond it.
class Sink {
public:
    explicit Sink(solClient_opaqueContainer_pt caller) : handle_(caller), caller_(true) {}
    /// A nested container, made at its first add (so that a chain of containers whose first
    /// element is the next container holds no memory on the way down), in memory of at least
    /// `size` bytes.
    Sink(bool isMap, size_t size) : size_(size), isMap_(isMap) {}
    ~Sink() {
        if (!caller_ && handle_ != nullptr) solClient_container_closeMapStream(&handle_);
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    /// The container; an empty one is made now if no field made it before.
    solClient_opaqueContainer_pt handle() {
        if (handle_ == nullptr && !caller_) create(0);
        return handle_;
    }
    /// The estimate of the fields added so far.
    size_t content() const { return content_; }

    /// Runs `tryAdd(handle)` until the library takes the field; `valueNeed` estimates the field's
    /// bytes besides its name. Names are checked beforehand, so a refusal means the container is
    /// full.
    template <typename Add>
    void add(const char* key, size_t valueNeed, Add&& tryAdd) {
        if (caller_) {  // fixed memory, and no estimate to keep
            if (tryAdd(handle_) == SOLCLIENT_OK) return;
            throwIfOutOfMemory();
            throwNoRoom(key);
        }
        const size_t need = (key != nullptr ? std::strlen(key) : 0) + valueNeed;
        if (handle_ == nullptr) create(need);
        if (tryAdd(handle_) == SOLCLIENT_OK) {
            content_ += need;
            return;
        }
        throwIfOutOfMemory();
        const size_t estimate = content_ + need + kContainerOverhead;
        for (;;) {
            grow(key, std::max(size_ * 2, estimate));
            if (tryAdd(handle_) == SOLCLIENT_OK) {
                content_ += need;
                return;
            }
            throwIfOutOfMemory();
            // Twice the estimate free and still refused: the refusal has another cause.
            if (size_ >= 2 * estimate)
                throw std::runtime_error(solClient_getLastErrorInfo()->errorStr);
        }
    }

private:
    void create(size_t firstNeed) {
        const size_t size = blockSize(std::max(size_, firstNeed + kContainerOverhead));
        Memory mem(size);
        handle_ = createContainer(isMap_, mem.get(), size);
        mem_ = std::move(mem);
        size_ = size;
    }

    /// Moves the fields into memory of at least `want` bytes, or more when they do not fit there.
    void grow(const char* key, size_t want) {
        size_t floor = size_;
        want = blockSize(want);
        for (;;) {
            want = std::min(want, kMaxContainerSize);
            if (want <= floor) throwNoRoom(key);
            Memory mem(want);
            solClient_opaqueContainer_pt h = createContainer(isMap_, mem.get(), want);
            bool copied = false;
            try {
                copied = copyInto(h);
            } catch (...) {
                solClient_container_closeMapStream(&h);  // before its memory goes
                throw;
            }
            if (copied) {
                solClient_container_closeMapStream(&handle_);
                handle_ = h;
                mem_ = std::move(mem);
                size_ = want;
                return;
            }
            solClient_container_closeMapStream(&h);
            floor = want;  // the content did not fit even there: aim higher
            want = blockSize(want * 2);
        }
    }

    bool copyInto(solClient_opaqueContainer_pt to) const {
        if (content_ == 0) return true;
        beginReading();
        solClient_container_rewind(handle_);
        solClient_field f{};
        const char* name = nullptr;
        while (nextField(handle_, f, isMap_ ? &name : nullptr)) {
            if (copyField(to, f, isMap_ ? name : nullptr) != SOLCLIENT_OK) {
                throwIfOutOfMemory();
                return false;
            }
        }
        return true;
    }

    solClient_opaqueContainer_pt handle_ = nullptr;
    Memory mem_;
    size_t size_ = 0;
    size_t content_ = 0;
    bool isMap_ = false;
    bool caller_ = false;
};

void writeItem(Sink& sink, const char* key, py::handle value);

void writeText(Sink& sink, const char* key, py::handle value) {
    const Text text(value);
    text.requireNoNul();
    sink.add(key, text.size() + kFieldOverhead,
             [&](auto c) { return solClient_container_addString(c, text.c_str(), key); });
}

void writeBool(Sink& sink, const char* key, PyObject* obj) {
    const solClient_bool_t b = obj == Py_True ? 1 : 0;
    sink.add(key, kFieldOverhead,
             [&](auto c) { return solClient_container_addBoolean(c, b, key); });
}

void writeInt(Sink& sink, const char* key, py::handle value) {
    PyObject* obj = value.ptr();
    int64_t n = 0;
    if (PyLong_CheckExact(obj) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
        n = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj));
    } else {
        int overflow = 0;
        n = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow != 0 || (n == -1 && PyErr_Occurred() != nullptr)) {
            PyErr_Clear();
            n = py::cast<int64_t>(value);  // raises pybind11's cast error, as the conversion does
        }
    }
    sink.add(key, 8 + kFieldOverhead,
             [&](auto c) { return solClient_container_addInt64(c, n, key); });
}

void writeFloat(Sink& sink, const char* key, PyObject* obj) {
    const double d = PyFloat_AS_DOUBLE(obj);
    sink.add(key, 8 + kFieldOverhead,
             [&](auto c) { return solClient_container_addDouble(c, d, key); });
}

void writeValue(Sink& sink, const char* key, py::handle value) {
    PyObject* obj = value.ptr();
    if (obj == nullptr) {
        reportUnsupported(key);
        return;
    }
    if (PyUnicode_Check(obj)) {
        writeText(sink, key, value);
    } else if (Py_IS_TYPE(obj, &PyBool_Type)) {
        writeBool(sink, key, obj);
    } else if (PyLong_Check(obj)) {
        writeInt(sink, key, value);
    } else if (PyFloat_Check(obj)) {
        writeFloat(sink, key, obj);
    } else if (PySequence_Check(obj) || PyDict_Check(obj)) {
        // written as a nested stream or map by the other converters
    } else {
        reportUnsupported(key);
    }
}

void addNested(Sink& sink, const char* key, Sink& sub) {
    solClient_opaqueContainer_pt content = sub.handle();
    sink.add(key, sub.content() + kFieldOverhead,
             [&](auto c) { return solClient_container_addContainer(c, content, key); });
}

void writeElements(Sink& stream, PyObject* obj) {
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        // Indexed as the list's own iterator does: the length is read again at every step, for
        // converting an element may run code that changes the list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
            const py::object element =
                py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(obj, i));
            writeItem(stream, nullptr, element);
        }
        return;
    }
    const py::object it = steal(PyObject_GetIter(obj));
    while (PyObject* next = PyIter_Next(it.ptr())) {
        const py::object element = py::reinterpret_steal<py::object>(next);
        writeItem(stream, nullptr, element);
    }
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
}

// What one element or entry of the usual kinds takes in a container, about: the guess that sizes a
// nested container's first memory.
constexpr size_t kStreamItemGuess = 16;
constexpr size_t kMapItemGuess = 32;

/// The element count of a sequence whose count needs no Python code to tell; 0 for the others.
size_t knownLength(PyObject* obj) {
    if (PyList_Check(obj) || PyTuple_Check(obj))
        return static_cast<size_t>(PySequence_Fast_GET_SIZE(obj));
    if (PyBytes_Check(obj)) return static_cast<size_t>(PyBytes_GET_SIZE(obj));
    if (PyByteArray_Check(obj)) return static_cast<size_t>(PyByteArray_GET_SIZE(obj));
    return 0;
}

void writeList(Sink& sink, const char* key, py::handle value) {
    PyObject* obj = value.ptr();
    if (obj == nullptr || !PySequence_Check(obj) || PyUnicode_Check(obj)) return;
    const RecursionGuard guard(" while converting a sequence to a stream");
    Sink stream(false, firstSize(knownLength(obj), kStreamItemGuess));
    writeElements(stream, obj);
    addNested(sink, key, stream);
}

void writeEntries(Sink& sink, py::handle dict) {
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(dict.ptr(), &pos, &k, &v)) {
        // Hold both: converting a value may run Python code that changes the dict.
        const py::object key = py::reinterpret_borrow<py::object>(k);
        const py::object value = py::reinterpret_borrow<py::object>(v);
        const Text name(key);
        name.requireFieldName();
        writeItem(sink, name.c_str(), value);
    }
}

void writeDict(Sink& sink, const char* key, py::handle value) {
    PyObject* obj = value.ptr();
    if (obj == nullptr || !PyDict_Check(obj)) return;
    const RecursionGuard guard(" while converting a dict to a map");
    Sink map(true, firstSize(static_cast<size_t>(PyDict_GET_SIZE(obj)), kMapItemGuess));
    writeEntries(map, value);
    addNested(sink, key, map);
}

void writeItem(Sink& sink, const char* key, py::handle value) {
    // Each built-in type takes one path. An object of another type may take several: an int
    // subclass that is also a sequence is written as both.
    if (PyObject* obj = value.ptr()) {
        const PyTypeObject* type = Py_TYPE(obj);
        if (type == &PyUnicode_Type) return writeText(sink, key, value);
        if (type == &PyLong_Type) return writeInt(sink, key, value);
        if (type == &PyFloat_Type) return writeFloat(sink, key, obj);
        if (type == &PyBool_Type) return writeBool(sink, key, obj);
        if (type == &PyDict_Type) return writeDict(sink, key, value);
        if (type == &PyList_Type || type == &PyTuple_Type) return writeList(sink, key, value);
    }
    writeValue(sink, key, value);
    writeList(sink, key, value);
    writeDict(sink, key, value);
}

}  // namespace

// --- Reading -------------------------------------------------------------------------------------

int32_t sol2map(FieldMap& fmap, solClient_opaqueContainer_pt container) {
    beginReading();
    collect(fmap, 0, container);
    return static_cast<int32_t>(fmap.size());
}

void map2dict(pybind11::dict& dict, const char* /*name*/, FieldMap& fmap) {
    Reader r;
    for (const auto& [key, field] : fmap) addField(r, dict.ptr(), key, field);
}

void field2dict(pybind11::dict& dict, const char* key, solClient_field& field) {
    Reader r;
    addField(r, dict.ptr(), key, field);
}

void stream2dict(pybind11::dict& dict, const char* key, solClient_opaqueContainer_pt stream) {
    solClient_field field{};
    field.type = SOLCLIENT_STREAM;
    field.value.stream = stream;
    field2dict(dict, key, field);
}

void field2list(pybind11::list& list, solClient_field& field) {
    Reader r;
    Scratch& s = r.scratch();
    const Level level(s);
    const Entry& e = callerEntry(s, field);
    Ref value;
    switch (kindOf(e.type)) {
        case Kind::Value: value = scalarValue(e, false); break;
        case Kind::Map: value = makeDict(r, e); break;
        case Kind::Stream: {
            // Its elements are appended one by one.
            const Ref items = makeList(r, e);
            if (PyList_SetSlice(list.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, items.get()) != 0)
                throw py::error_already_set();
            return;
        }
        case Kind::Unsupported:
            std::printf("%s(%d): field: None, field_type: %d\n", __FILE__, kListDiagnosticNumber,
                        static_cast<int>(e.type));
            return;
    }
    if (PyList_Append(list.ptr(), value.get()) != 0) throw py::error_already_set();
}

void stream2list(pybind11::list& list, solClient_opaqueContainer_pt stream) {
    solClient_field field{};
    field.type = SOLCLIENT_STREAM;
    field.value.stream = stream;
    field2list(list, field);
}

MapReading::MapReading(solClient_opaqueContainer_pt map) : scratch_(takeScratch()) {
    solClient_field field{};
    field.type = SOLCLIENT_MAP;
    field.value.map = map;
    const Scratch& s = *scratch_;
    const Node& root = nodeOf(s, callerEntry(*scratch_, field));
    for (size_t c = root.first; c < size_t{root.first} + root.count && !bytesKey_; ++c)
        bytesKey_ = isBytesKey(s.keys[s.entries[c].aux].code);
}

MapReading::~MapReading() {
    if (scratch_) giveScratch(std::move(scratch_));
}

void MapReading::into(pybind11::dict& dict) {
    Reader r(std::move(scratch_));
    fillDict(r, dict.ptr(), nodeOf(r.scratch(), r.scratch().entries.front()));
}

// Both by value: the exported signature native callers link against.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool startsWith(std::string str, std::string prefix) { return hasPrefix(str, prefix); }

// --- Writing -------------------------------------------------------------------------------------

void dict2container(solClient_opaqueContainer_pt container, pybind11::dict dict) {
    Sink sink(container);
    writeEntries(sink, dict);
}

void value2container(solClient_opaqueContainer_pt container, const char* key,
                     pybind11::handle value) {
    Sink sink(container);
    writeValue(sink, key, value);
}

void list2container(solClient_opaqueContainer_pt container, const char* key,
                    pybind11::handle value) {
    Sink sink(container);
    writeList(sink, key, value);
}

void subdict2container(solClient_opaqueContainer_pt container, const char* key,
                       pybind11::handle value) {
    Sink sink(container);
    writeDict(sink, key, value);
}

bool withBytesString(const pybind11::dict& dict,
                     const std::function<void(std::string_view key, std::string_view value)>& use) {
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(dict.ptr(), &pos, &k, &v)) {
        const py::object key = py::reinterpret_borrow<py::object>(k);
        const Text name(key);
        const std::string_view nameView(name.c_str(), name.size());
        if (!hasPrefix(nameView, kBytesKeyPrefix)) continue;
        const py::object value = py::reinterpret_borrow<py::object>(v);
        const Text text(value);
        use(nameView, std::string_view(text.c_str(), text.size()));
        return true;
    }
    return false;
}

BytesEntry getBytesString(pybind11::dict dict) {
    BytesEntry entry;
    // Returned with its length, not stored as a C string: a NUL here loses nothing.
    withBytesString(dict, [&entry](std::string_view key, std::string_view value) {
        entry.size = static_cast<int64_t>(value.size()) + kBytesEntryOverhead;
        entry.key = key;
        entry.value = value;
    });
    return entry;
}
