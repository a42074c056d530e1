#pragma once
#include <string>
#include <string_view>

namespace tavrin {

// How a failed account operation reaches the user: the decision between the full report and a
// background log line, and the text both use.
class RunFailureReport {
public:
    enum class Disposition {
        handle,      // error line, error toast and "err" log line (ending the session first
                     // for a terminal authentication failure)
        logWarning,  // one "warn" log line, nothing the user sees
    };

    RunFailureReport() = delete;

    // A terminal authentication failure is always reported: the session ends with it.
    static Disposition disposition(bool reportFailure, bool terminalAuthError);
    // "：" (full-width colon, no space) for Chinese, ": " for every other language; a
    // language setting outside the five counts as English.
    static std::string_view separator(std::string_view language);
    // The failure title, the separator and the error's description, nothing else.
    static std::string message(std::string_view failureTitle, std::string_view description,
                               std::string_view language);
};

}  // namespace tavrin
