/*
 * Runs the client fixture as a child process under an unprivileged uid and talks to it over two
 * pipes. A command goes out as one line on its standard input, and the answer comes back as one
 * line of JSON on its standard output. The typed operations build on ask, which turns its own
 * failures into the same answer shape the fixture uses, so they handle both alike. Calls must not
 * overlap, since they share the pipes and the buffer of unread output.
 */
#pragma once
// The app's side of a full-traffic session as a user runs it: TAVRINTunClientFixture as the
// ordinary uid 65534 (setpriv), in a home of its own, driven one command at a time. The helper
// trusts it by its uid and executable; it trusts the helper by the kernel's word only.
#include "TAVRINMac/runtime/PrivilegedTunClient.hpp"
#include "TAVRINMacRoutingCore/common/Result.hpp"
#include "platform/process/Process.hpp"
#include "support/TempDir.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {

// Resolved through the running executable's link, so the fixture must lie in the same folder as
// the test binary, whatever the working directory is.
inline std::filesystem::path tunClientFixture() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "TAVRINTunClientFixture";
}

class UnprivilegedTunClient {
public:
    // Serves as the group id as well, both for the process and for the files it is given.
    static constexpr uid_t uid = 65534;

    // `arguments` after the fixture's socket and support folder: the bin folder, the mixed and
    // the controller port.
    UnprivilegedTunClient(const std::filesystem::path& socket,
                          const std::vector<std::string>& arguments) {
        ::chmod(home_.path().c_str(), 0700);
        // Giving the folder away takes root's rights. Without them the constructor stops here with
        // no process: running() is false and ask answers with an error.
        if (::chown(home_.path().c_str(), uid, uid) != 0) return;
        platform::ProcessOptions options;
        options.executable = "/usr/bin/setpriv";
        // Setting the uid alone would leave the child with the caller's group and supplementary
        // groups. setpriv then executes the fixture in its own place, so process_ refers to the
        // fixture itself.
        options.arguments = {"--reuid=" + std::to_string(uid),
                             "--regid=" + std::to_string(uid),
                             "--clear-groups",
                             "--",
                             tunClientFixture().string(),
                             socket.string(),
                             support().string()};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        const std::string home = home_.path().string();
        // Points the child's home, XDG and temporary folders into the folder it owns; the caller's
        // own may be closed to this uid.
        options.environment.set("HOME", home)
            .set("XDG_CONFIG_HOME", home + "/.config")
            .set("XDG_DATA_HOME", home + "/.local/share")
            .set("XDG_STATE_HOME", home + "/.local/state")
            .set("TMPDIR", home);
        options.standardInput = platform::StdioMode::pipe;
        options.standardOutput = platform::StdioMode::pipe;
        auto spawned = platform::Process::spawn(options);
        if (!spawned) return;
        process_ = std::move(*spawned);
        input_ = process_->takeStandardInput();
        output_ = process_->takeStandardOutput();
    }
    ~UnprivilegedTunClient() {
        // Closing the pipe gives the fixture end of input, its cue to finish by itself. It gets 20
        // seconds before it is killed and reaped.
        input_.reset();
        if (process_ && process_->running()) {
            if (auto ended = process_->waitFor(std::chrono::seconds(20)); !ended || !*ended) {
                (void)process_->signal(SIGKILL);
                (void)process_->wait();
            }
        }
    }
    UnprivilegedTunClient(const UnprivilegedTunClient&) = delete;
    UnprivilegedTunClient& operator=(const UnprivilegedTunClient&) = delete;

    // Tells that the spawn succeeded and the pipe was taken; a later exit of the child does not
    // change it.
    bool running() const { return process_ && output_.valid(); }
    std::filesystem::path support() const { return home_.path() / "support"; }

    // One command and its answer; {"ok": false, "error": ...} when the fixture gave none.
    boost::json::object ask(const std::string& command,
                            std::chrono::milliseconds limit = std::chrono::seconds(90)) {
        const std::string line = command + "\n";
        if (!input_ ||
            ::write(input_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            return {{"ok", false}, {"error", "the client fixture is not running"}};
        }
        // One deadline for the whole answer, so output arriving in small pieces does not extend
        // the limit.
        const auto end = std::chrono::steady_clock::now() + limit;
        std::size_t newline;
        // Bytes left over from an earlier read are searched first, so a line already received
        // needs no poll.
        while ((newline = pending_.find('\n')) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{output_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {{"ok", false}, {"error", "no answer to " + command}};
            char buffer[4096];
            const ssize_t got = ::read(output_.get(), buffer, sizeof buffer);
            // Zero is end of file: the fixture closed its output before finishing the line.
            if (got <= 0) return {{"ok", false}, {"error", "the client fixture ended"}};
            pending_.append(buffer, static_cast<std::size_t>(got));
        }
        const std::string answer = pending_.substr(0, newline);
        // Drops the line and its newline but keeps what followed: after reading "A\nB", the answer
        // is "A" and "B" stays for the next call.
        pending_.erase(0, newline + 1);
        boost::system::error_code ec;
        auto value = boost::json::parse(answer, ec);
        if (ec || !value.is_object()) return {{"ok", false}, {"error", "unreadable: " + answer}};
        return value.get_object();
    }

    // A missing or non-boolean "ok" counts as failure.
    static bool ok(const boost::json::object& answer) {
        const auto* ok = answer.if_contains("ok");
        return ok && ok->is_bool() && ok->get_bool();
    }
    // Fields that are absent or of another type keep Error's defaults. An answer made up by ask
    // itself has only "error", so just the description is filled.
    static Error errorOf(const boost::json::object& answer) {
        Error error;
        if (const auto* d = answer.if_contains("domain"); d && d->is_string())
            error.domain = std::string(d->get_string());
        if (const auto* c = answer.if_contains("code"); c && c->is_int64())
            error.code = c->get_int64();
        if (const auto* t = answer.if_contains("error"); t && t->is_string())
            error.localizedDescription = std::string(t->get_string());
        return error;
    }
    static Status statusOf(const boost::json::object& answer) {
        if (ok(answer)) return {};
        return errorOf(answer);
    }

    // The helper client's own operations, as PrivilegedTunClient offers them.
    Result<std::int32_t> start(const std::string& configuration) {
        // The counter gives successive starts different names, beginning with
        // configuration-1.yaml.
        const auto file = home_.path() / ("configuration-" + std::to_string(++files_) + ".yaml");
        // Written by this process, then handed to the fixture's uid, which could not otherwise
        // open a file with mode 0600.
        writeFile(file, configuration);
        ::chown(file.c_str(), uid, uid);
        ::chmod(file.c_str(), 0600);
        const auto answer = ask("start " + file.string());
        // Removed only after the answer, because the fixture is given the path and not the
        // content.
        std::filesystem::remove(file);
        if (!ok(answer)) return errorOf(answer);
        // A successful answer must carry a numeric "pid"; at and to_number throw otherwise.
        return static_cast<std::int32_t>(answer.at("pid").to_number<std::int64_t>());
    }
    Result<runtime::PrivilegedTunStatus> status() {
        const auto answer = ask("status");
        if (!ok(answer)) return errorOf(answer);
        runtime::PrivilegedTunStatus status;
        status.pid = static_cast<std::int32_t>(answer.at("pid").to_number<std::int64_t>());
        status.log = std::string(answer.at("log").as_string());
        status.known = answer.at("known").as_bool();
        return status;
    }
    Status stop() { return statusOf(ask("stop")); }
    // Ignores the answer, so a fixture that has already ended is no error here.
    void disconnect() { (void)ask("disconnect"); }

private:
    // Declared first and so destroyed last, after the process and pipes that use the folder.
    TempDir home_;
    std::optional<platform::Process> process_;
    platform::UniqueFd input_;
    platform::UniqueFd output_;
    // Output read but not yet returned, which may hold part of a line.
    std::string pending_;
    int files_ = 0;
};

}  // namespace tavrin::testing
