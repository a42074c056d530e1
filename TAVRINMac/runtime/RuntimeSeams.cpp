/*
 * Gives the least forms their refusals and runs a program as the administrator, either directly
 * when already root or through pkexec. The outcome of a run becomes a Status: empty on success, -1
 * when no finished run came about, otherwise what errorForExit makes of the exit status and the
 * captured error text.
 */
#include "TAVRINMac/runtime/RuntimeSeams.hpp"

#include "TAVRINMac/runtime/RuntimeTexts.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/process/RunAndCapture.hpp"

#include <unistd.h>

#include <iostream>

namespace tavrin::runtime {

Status LeastSystemProxy::enable(const std::filesystem::path&, std::int64_t) {
    const std::string language = currentLanguage();
    return texts::runtimeError(53,
                               localizedText(language, UserText::runtimeSystemProxyNotAvailable));
}

Error UnavailablePrivilegedTunService::unavailable() {
    return Error("TAVRIN.PrivilegedTun", 1, "The TUN background service is unavailable.");
}

Error PkexecAdministratorRunner::errorForExit(int status, std::string_view standardError) {
    const bool cancelled = status == 126 || status == 127;
    // The first few KiB of what pkexec said are enough to explain it.
    std::string message = text::trimmed(standardError.substr(0, 4096));
    // A program that failed without a word, or with blanks only, still gets a readable text.
    if (message.empty()) message = texts::administratorFailed(currentLanguage());
    // Every other status passes through unchanged: 3 stays 3, while 126 becomes -128.
    return texts::runtimeError(cancelled ? -128 : status, std::move(message));
}

Status PkexecAdministratorRunner::run(const std::filesystem::path& program,
                                      const std::vector<std::string>& arguments) {
    platform::ProcessOptions options;
    if (alreadyRoot_) {
        // Already the administrator: nobody to ask, and pkexec would want a session agent.
        options.executable = program.string();
        options.arguments = arguments;
    } else {
        // Checked beforehand so that a missing tool gets its own message instead of a general
        // launch error.
        if (::access(pkexec_.c_str(), X_OK) != 0)
            return texts::runtimeError(
                -1, localizedText(currentLanguage(), UserText::runtimeAdministratorToolMissing));
        options.executable = pkexec_;
        // pkexec takes the program as its first argument and the program's own arguments after it,
        // each a separate item, so no shell splits or expands them.
        options.arguments = {program.string()};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    }
    options.standardInput = platform::StdioMode::null;
    options.standardOutput = platform::StdioMode::null;
    // Standard error alone is captured, since it supplies the message when the run fails.
    options.standardError = platform::StdioMode::pipe;
    // The prompt stays open as long as the user leaves it; the program itself is short.
    auto run = platform::runAndCapture(std::move(options), std::chrono::hours(1), 64 * 1024);
    if (!run) return texts::runtimeError(-1, run.error().localizedDescription);
    if (run->status.success()) return {};
    return errorForExit(run->status.exitCode(), run->standardError);
}

}  // namespace tavrin::runtime
