#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::helper {

// Where one response of the private controller ends, found while the gate relays its bytes
// unchanged: the upstream connection carries the next request only when the response said
// where it ends (a length, chunks or no body) and did not ask to close.
class ControllerGateResponse {
public:
    static constexpr std::size_t maxHeadBytes = 65'536;
    static constexpr std::size_t maxLineBytes = 4'096;

    // `headRequest`: the request was HEAD, so the response has no body whatever it says.
    explicit ControllerGateResponse(bool headRequest) : headRequest_(headRequest) {}

    // Takes the next bytes of the stream; returns how many belong to this response (all of
    // them until its end is seen, fewer when more follows its end).
    std::size_t feed(std::string_view bytes);

    // The whole response has been seen.
    bool complete() const { return state_ == State::complete; }
    // Complete, nothing followed it, and the connection may carry another request.
    bool reusable() const { return complete() && keepAlive_ && !overrun_; }
    // The body's framing is broken: what was relayed is all there is.
    bool broken() const { return state_ == State::broken; }

private:
    enum class State {
        head,
        fixed,
        chunkSize,
        chunkData,
        chunkEnd,
        trailer,
        untilClose,
        complete,
        broken
    };
    void parseHead();
    bool takeLine(std::string_view bytes, std::size_t& used);

    bool headRequest_;
    State state_ = State::head;
    std::string pending_;  // the head, or the current chunk-size or trailer line
    std::uint64_t remaining_ = 0;
    bool keepAlive_ = false;
    bool overrun_ = false;
};

}  // namespace tavrin::helper
