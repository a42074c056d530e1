#pragma once
// Network namespaces a test makes for itself (iproute2's ip), removed again when the owner
// goes, also when the test fails half way.
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "platform/process/ProcessOptions.hpp"
#include "platform/process/RunAndCapture.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::testing {

inline constexpr const char* systemToolFolders = "/usr/sbin:/usr/bin:/sbin:/bin";

inline Result<std::string> runSystemTool(const std::string& tool,
                                         std::vector<std::string> arguments) {
    const auto executable = platform::findExecutable(tool, systemToolFolders);
    if (!executable) return Error("Test", 1, tool + " not found");
    platform::ProcessOptions options;
    options.executable = *executable;
    options.arguments = std::move(arguments);
    options.standardInput = platform::StdioMode::null;
    options.standardOutput = platform::StdioMode::pipe;
    options.standardError = platform::StdioMode::pipe;
    auto run = platform::runAndCapture(options, std::chrono::seconds(30));
    if (!run) return run.takeError();
    if (!run->status.success()) {
        return Error("Test", 2, tool + " failed: " + run->standardError + run->standardOutput);
    }
    return run->standardOutput;
}

// Runs `fn` on a thread of its own inside the named namespace; sockets, threads and child
// processes it makes belong there, the rest of the process stays outside.
template <class F>
auto inNetworkNamespace(const std::string& name, F fn) -> decltype(fn()) {
    std::packaged_task<decltype(fn())()> task([&]() -> decltype(fn()) {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0) ::close(fd);
            throw std::runtime_error("cannot enter network namespace " + name);
        }
        ::close(fd);
        return fn();
    });
    auto result = task.get_future();
    std::thread(std::move(task)).join();
    return result.get();
}

class NetworkNamespaces {
public:
    NetworkNamespaces() = default;
    NetworkNamespaces(const NetworkNamespaces&) = delete;
    NetworkNamespaces& operator=(const NetworkNamespaces&) = delete;
    ~NetworkNamespaces() {
        for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
            (void)runSystemTool("ip", {"netns", "del", *it});
        }
    }

    // A namespace named `prefix` + the pid, with its loopback up.
    Result<std::string> add(const std::string& prefix) {
        std::string name = prefix + "-" + std::to_string(::getpid());
        auto added = runSystemTool("ip", {"netns", "add", name});
        if (!added) return added.takeError();
        created_.push_back(name);
        if (auto up = runSystemTool("ip", {"-n", name, "link", "set", "lo", "up"}); !up)
            return up.takeError();
        return name;
    }

    // `ip` steps in order; the first failure.
    static Status ip(const std::vector<std::vector<std::string>>& steps) {
        for (const auto& step : steps) {
            if (auto done = runSystemTool("ip", step); !done) return done.takeError();
        }
        return {};
    }

private:
    std::vector<std::string> created_;
};

}  // namespace tavrin::testing
