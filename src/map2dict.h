// Conversions between the messaging library's structured containers and Python objects.
//
// Reading: a map becomes a dict whose keys arrive in ascending byte order, a stream a list; a
// string field whose key begins with "bytes" becomes bytes. Writing: a dict goes into a map, each
// sequence into a stream, each scalar into one field. Both directions are lenient: a value without
// a counterpart is reported on standard output and left out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/api.h"
#include "vendor/solClient.h"

/// A map container read into key order: keys compare byte-wise as unsigned characters, and a later
/// field of the same name replaces the earlier one. A flat array sorted by key, each key once.
/// Keys are copies; texts and nested containers in the field records point into the container's
/// memory and are valid while it lives.
using FieldMap = std::vector<std::pair<std::string, solClient_field>>;

namespace convert {
struct Scratch;
}

/// A map container read whole into native memory, then made a dict. Reading makes no Python
/// object, so it may run without the interpreter lock; every count is known before `into` makes
/// the Python objects, so each list is made at its final size. Texts and nested containers are
/// read from the container's memory: it must live until `into` is done.
class TOLVEX_API MapReading {
public:
    /// Reads the map. Raises std::bad_alloc when the library runs out of memory reading it.
    explicit MapReading(solClient_opaqueContainer_pt map);
    ~MapReading();
    MapReading(const MapReading&) = delete;
    MapReading& operator=(const MapReading&) = delete;

    /// Adds every entry to `dict`, as map2dict does; once. Needs the interpreter lock.
    void into(pybind11::dict& dict);
    /// True when a key of the map begins with "bytes".
    bool hasBytesKey() const { return bytesKey_; }

private:
    std::unique_ptr<convert::Scratch> scratch_;
    bool bytesKey_ = false;
};

/// Reads a map container into `fmap`, merged with what it holds already; returns the number of
/// entries afterwards. Makes no Python object, so it may run without the interpreter lock. Raises
/// std::bad_alloc when the library runs out of memory reading it.
TOLVEX_API int32_t sol2map(FieldMap& fmap, solClient_opaqueContainer_pt container);
/// Adds every entry of `fmap` to `dict`, in key order; `fmap` is left as it was. `name` is not
/// used.
TOLVEX_API void map2dict(pybind11::dict& dict, const char* name, FieldMap& fmap);
/// Adds one field to `dict` under `key`.
TOLVEX_API void field2dict(pybind11::dict& dict, const char* key, solClient_field& field);
/// Adds the stream under `key` as a new list.
TOLVEX_API void stream2dict(pybind11::dict& dict, const char* key,
                            solClient_opaqueContainer_pt stream);
/// Appends one field to `list`; the elements of a nested stream are appended one by one.
TOLVEX_API void field2list(pybind11::list& list, solClient_field& field);
/// Appends every element of the stream to `list`.
TOLVEX_API void stream2list(pybind11::list& list, solClient_opaqueContainer_pt stream);
/// True when `prefix` is empty or `str` begins with it, byte for byte.
TOLVEX_API bool startsWith(std::string str, std::string prefix);

/// Writes the entries of `dict` into the caller's container.
TOLVEX_API void dict2container(solClient_opaqueContainer_pt container, pybind11::dict dict);
/// Writes a str, bool, int or float value as one field (`key` null inside a stream).
TOLVEX_API void value2container(solClient_opaqueContainer_pt container, const char* key,
                                pybind11::handle value);
/// Writes a sequence that is not a str as a nested stream.
TOLVEX_API void list2container(solClient_opaqueContainer_pt container, const char* key,
                               pybind11::handle value);
/// Writes a dict as a nested map.
TOLVEX_API void subdict2container(solClient_opaqueContainer_pt container, const char* key,
                                  pybind11::handle value);

/// A string field whose key begins with this is read as bytes, and marks a JSON text carried in a
/// structured map.
inline constexpr std::string_view kBytesKeyPrefix = "bytes";
/// What a BytesEntry's size counts beyond the value: the room a map needs around one such field.
inline constexpr int64_t kBytesEntryOverhead = 128;

/// Finds the first entry of `dict`, in its order, whose key begins with "bytes", and hands its key
/// and its value as text (str as UTF-8, bytes, bytearray) to `use` without copying them; false
/// when no key matches. A key before the match or a value with no string form raises pybind11's
/// cast error.
bool withBytesString(const pybind11::dict& dict,
                     const std::function<void(std::string_view key, std::string_view value)>& use);

/// The first entry of a dict whose key begins with "bytes".
struct TOLVEX_API BytesEntry {
    int64_t size = 0;   ///< the value's length plus 128; 0 when no key matched
    std::string key;    ///< the matching key's UTF-8 text
    std::string value;  ///< the matching value's bytes
};
TOLVEX_API BytesEntry getBytesString(pybind11::dict dict);
