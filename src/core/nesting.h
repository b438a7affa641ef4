// How deep JSON and MessagePack bodies nest, checked without recursion. The JSON library reads
// MessagePack, and writes, compares and copies values, by recursing once per level: a body or value
// nested deeper than kMaxNesting is refused before the library sees it, so that no input can
// exhaust the stack.
#pragma once

#include <cstddef>

#include <nlohmann/json_fwd.hpp>

namespace nesting {

/// Containers inside containers that a body or value may hold; one more is refused.
constexpr std::size_t kMaxNesting = 1000;

/// JSON text: counts brackets outside strings. Throws the JSON library's parse_error (113) at the
/// first bracket too deep; text that is no JSON is left to the parser.
void checkJson(const unsigned char* begin, const unsigned char* end);
/// MessagePack: walks the values without building them. Throws parse_error (113) at the first
/// container too deep; truncated or invalid input ends the walk and is left to the reader.
void checkMsgpack(const unsigned char* begin, const unsigned char* end);
/// A value to write: throws the JSON library's out_of_range (410) when a container, empty or not,
/// sits deeper than kMaxNesting levels.
void checkValue(const nlohmann::json& value);

}  // namespace nesting
