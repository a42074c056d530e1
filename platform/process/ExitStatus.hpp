#pragma once
#include <string>

namespace tavrin::platform {

// How a child process ended: exited with a code, or killed by a signal.
class ExitStatus {
public:
    static ExitStatus exitedWith(int code) { return ExitStatus(Kind::exited, code, false); }
    static ExitStatus killedBy(int signal, bool coreDumped = false) {
        return ExitStatus(Kind::signaled, signal, coreDumped);
    }

    bool exited() const { return kind_ == Kind::exited; }
    bool signaled() const { return kind_ == Kind::signaled; }
    // Exited with code 0.
    bool success() const { return exited() && value_ == 0; }
    // The exit code (0..255); -1 when killed by a signal.
    int exitCode() const { return exited() ? value_ : -1; }
    // The signal that killed the child; 0 when it exited.
    int signalNumber() const { return signaled() ? value_ : 0; }
    bool coreDumped() const { return coreDumped_; }

    // "exited with code 1", "killed by signal 9 (SIGKILL)"; for logs.
    std::string description() const;

    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;

private:
    enum class Kind { exited, signaled };
    ExitStatus(Kind kind, int value, bool coreDumped)
        : kind_(kind), value_(value), coreDumped_(coreDumped) {}

    Kind kind_;
    int value_;
    bool coreDumped_;
};

}  // namespace tavrin::platform
