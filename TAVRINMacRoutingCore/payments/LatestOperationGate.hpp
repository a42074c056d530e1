#pragma once
#include <cstdint>
#include <optional>

namespace tavrin {

// Which operation owns a busy flag: only the newest taker may release it. The counter wraps to
// 0 past its largest value instead of failing.
class LatestOperationGate {
public:
    LatestOperationGate() = default;
    // For tests of the wrap: a gate whose counter stands at `sequence`.
    explicit LatestOperationGate(std::uint64_t sequence) : sequence_(sequence) {}

    // Takes the gate; the ticket is the new active operation.
    std::uint64_t begin() {
        ++sequence_;  // unsigned: wraps to 0
        active_ = sequence_;
        return sequence_;
    }
    // Releases the gate when `ticket` still owns it, at most once; false otherwise.
    bool finish(std::uint64_t ticket) {
        if (!active_ || *active_ != ticket) return false;
        active_.reset();
        return true;
    }
    // No one owns the gate any more, and no ticket handed out so far can release it.
    void invalidate() {
        ++sequence_;
        active_.reset();
    }
    std::uint64_t sequence() const { return sequence_; }
    std::optional<std::uint64_t> activeOperation() const { return active_; }

private:
    std::uint64_t sequence_ = 0;
    std::optional<std::uint64_t> active_;
};

}  // namespace tavrin
