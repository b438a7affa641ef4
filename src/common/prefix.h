// The one prefix test of the system: byte for byte, no case folding.
#pragma once

#include <string_view>

/// True when `prefix` is empty or `text` begins with it.
inline bool hasPrefix(std::string_view text, std::string_view prefix) noexcept {
    return text.substr(0, prefix.size()) == prefix;
}
