#pragma once
#include "TAVRINMacRoutingCore/config/ConfigQuoting.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavrin::config {

// Writes many small pieces into a string without a library call for each: room for a block is
// made once (`room`, with its exact size or more), the pieces are copied into it, and the string
// is cut back to what was written when the writer is done. Nothing but the writer may change the
// string meanwhile.
class BlockWriter {
public:
    // Room is made `step` bytes at a time at least. Room is cleared when made: for large outputs a
    // small step, so that it is still in the cache when written.
    static constexpr std::size_t largeOutputStep = 16 * 1024;

    explicit BlockWriter(std::string& out, std::size_t step = largeOutputStep)
        : out_(out), at_(out.size()), step_(step) {}
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    ~BlockWriter() { out_.resize(at_); }

    // Makes room for `size` more bytes.
    void room(std::size_t size) {
        if (out_.size() - at_ < size) out_.resize(at_ + std::max(size, step_));
    }
    void put(std::string_view piece) {
        std::memcpy(out_.data() + at_, piece.data(), piece.size());
        at_ += piece.size();
    }
    void put(char c) { out_[at_++] = c; }
    // The first `count` bytes of a literal of `N` bytes, copied as a whole: needs room for N.
    template <std::size_t N>
    void putPrefix(const char (&literal)[N], std::size_t count) {
        std::memcpy(out_.data() + at_, literal, N);
        at_ += count;
    }
    // Needs room for 20 bytes.
    void putInteger(std::int64_t number) {
        char* const at = out_.data() + at_;
        at_ += static_cast<std::size_t>(std::to_chars(at, at + 20, number).ptr - at);
    }
    // The inside of `value` quoted, as appendQuotedInside writes it (making its own room); false,
    // with nothing written, for a value that is not UTF-8.
    bool putQuotedInside(std::string_view value) {
        room(quotedInsideRoom(value.size()));
        char* const end = writeQuotedInside(out_.data() + at_, value);
        if (end == nullptr) return false;
        at_ = static_cast<std::size_t>(end - out_.data());
        return true;
    }

    // How long the string is with what was written so far; `cutBack` takes back what was written
    // after such a length.
    std::size_t size() const { return at_; }
    void cutBack(std::size_t size) { at_ = size; }

private:
    std::string& out_;
    std::size_t at_;
    std::size_t step_;
};

}  // namespace tavrin::config
