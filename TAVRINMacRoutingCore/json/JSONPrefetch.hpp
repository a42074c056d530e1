#pragma once
// Asking for the memory of JSON values ahead of reading them, for walks over long lists of small
// objects whose members sit behind chains of pointers.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>

namespace tavrin::json {

// The members of an object and the items of an array follow a small header (their count,
// capacity and salt).
inline constexpr std::size_t kTableHeader = 16;

inline std::uintptr_t addressOf(const void* at) {
    return reinterpret_cast<std::uintptr_t>(at);
}

// Addresses are worked out as numbers: the span may reach past the value it starts in (asking
// for memory never faults).
inline void prefetchSpan(std::uintptr_t begin, std::size_t size) {
    for (std::size_t offset = 0; offset < size; offset += 64) {
        __builtin_prefetch(reinterpret_cast<const void*>(begin + offset));
    }
}

// Where the table of an object's members or an array's items begins, its header included.
inline std::uintptr_t tableAddress(const boost::json::object& object) {
    return addressOf(object.begin()) - kTableHeader;
}
inline std::uintptr_t tableAddress(const boost::json::array& array) {
    return addressOf(array.data()) - kTableHeader;
}

}  // namespace tavrin::json
