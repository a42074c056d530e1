#include "platform/updates/AppUpdateProcesses.hpp"

#include "platform/proc/ProcessIdentity.hpp"
#include "platform/process/Process.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::platform {
namespace {

class SpawnedChild final : public AppUpdateProcessControl::Child {
public:
    explicit SpawnedChild(Process process) : process_(std::move(process)) {}
    // The child runs on: the update helper hands the install to it and exits.
    ~SpawnedChild() override { (void)process_.release(); }

    bool running() override {
        if (!process_.running()) return false;
        auto status = process_.tryWait();
        return status && !status->has_value();
    }
    void signal(int signalNumber) override { (void)process_.signal(signalNumber); }

private:
    Process process_;
};

}  // namespace

Result<std::unique_ptr<AppUpdateProcessControl::Child>> AppUpdateProcesses::start(
    const std::filesystem::path& executable, const std::vector<std::string>& arguments,
    const std::optional<std::string>& input) {
    ProcessOptions options;
    options.executable = executable.string();
    options.arguments = arguments;
    options.standardInput = input ? StdioMode::pipe : StdioMode::null;
    options.standardOutput = StdioMode::null;
    options.standardError = StdioMode::null;
    options.newSession = true;
    auto spawned = Process::spawn(options);
    if (!spawned) return spawned.takeError();
    if (input) {
        UniqueFd pipe = spawned->takeStandardInput();
        std::size_t done = 0;
        while (done < input->size()) {
            const ssize_t n = ::write(pipe.get(), input->data() + done, input->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a child that closed its input reads nothing: it cannot confirm
            done += static_cast<std::size_t>(n);
        }
    }
    return std::unique_ptr<Child>(std::make_unique<SpawnedChild>(std::move(spawned).value()));
}

bool AppUpdateProcesses::matchesRunningProcess(const AppUpdateProcessIdentity& identity) {
    return proc::matchesRunningProcess(identity);
}

std::optional<std::string> AppUpdateProcesses::currentBootID() {
    return proc::currentBootID();
}

void AppUpdateProcesses::signalIfMatching(const AppUpdateProcessIdentity& identity,
                                          int signalNumber) {
    if (identity.processID <= 0) return;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, identity.processID, 0U)));
    if (!pidfd) return;
    // The pidfd names the process that had the id when it was opened; if that is still the
    // recorded one now, the signal reaches it and nobody else.
    if (!proc::matchesRunningProcess(identity)) return;
    (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), signalNumber, nullptr, 0U);
}

}  // namespace tavrin::platform
