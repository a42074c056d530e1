#pragma once
#include "TAVRINMacRoutingCore/common/Result.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform {

// What a child's standard input, output or error is connected to.
enum class StdioMode {
    inherit,  // the parent's own descriptor
    null,     // /dev/null
    pipe,     // a pipe whose other end the parent keeps (Process::take...)
};

// The child's environment: the parent's (or none), then the overrides set and the names unset.
struct ProcessEnvironment {
    enum class Base { inherit, empty };

    Base base = Base::inherit;
    std::map<std::string, std::string> overrides;
    std::vector<std::string> removals;

    // The parent's environment as it is at spawn time.
    static ProcessEnvironment inherited() { return {}; }
    // Exactly these variables and no others.
    static ProcessEnvironment exactly(std::map<std::string, std::string> variables);

    ProcessEnvironment& set(std::string name, std::string value);
    ProcessEnvironment& unset(std::string name);

    // The "NAME=value" entries for the child, built over the given parent entries (a
    // null-terminated array like environ). Names that are empty or hold '=' or NUL, and values
    // that hold NUL, are refused.
    Result<std::vector<std::string>> entries(const char* const* parentEnvironment) const;
};

// A child to start: an executable and its arguments, never a shell command line.
struct ProcessOptions {
    // Passed to execve as is: no PATH search. A relative path is resolved against the working
    // directory of the child; give an absolute one (see findExecutable).
    std::string executable;
    // argv[1...]; argv[0] is the executable path. Each reaches the child byte for byte.
    std::vector<std::string> arguments;
    ProcessEnvironment environment;
    // The child's working directory; the parent's when absent.
    std::optional<std::string> workingDirectory;
    StdioMode standardInput = StdioMode::inherit;
    StdioMode standardOutput = StdioMode::inherit;
    StdioMode standardError = StdioMode::inherit;
    // A process group of its own (the default), or the parent's, where a signal to the
    // parent's group (a terminal's, a supervisor's) reaches the child too.
    bool ownProcessGroup = true;
    // A session of its own (setsid), which is also a group of its own: no terminal's hang-up
    // or job control of ours reaches it. Starts by fork.
    bool newSession = false;
    // Sent to the child when the thread that spawned it ends, the parent's death included
    // (PR_SET_PDEATHSIG); a child whose parent is already gone when it is set exits at once.
    std::optional<int> parentDeathSignal;
    // Started by posix_spawn, whose child shares this process's memory until it runs the
    // program: a large parent copies no page tables, and its other threads take no
    // copy-on-write faults afterwards. Not with parentDeathSignal or workingDirectory, nor while
    // a standard descriptor of this process is closed: those start by fork as before. glibc
    // leaves its own two signals (32 and 33, which no program uses) ignored in such a child.
    bool lightweightStart = false;
};

// The first executable regular file named name in the ':'-separated folders of searchPath
// (empty entries and relative folders are skipped). Nothing when name holds a '/'.
std::optional<std::string> findExecutable(const std::string& name, const std::string& searchPath);
// The same over the parent's PATH, or "/usr/local/bin:/usr/bin:/bin" when PATH is unset.
std::optional<std::string> findExecutable(const std::string& name);

}  // namespace tavrin::platform
