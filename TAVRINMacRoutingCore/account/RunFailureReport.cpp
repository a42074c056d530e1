/*
 * Decides whether a failed run is reported or only logged, and joins its title and description
 * with a separator suited to the language.
 */
#include "TAVRINMacRoutingCore/account/RunFailureReport.hpp"

#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"

namespace tavrin {

RunFailureReport::Disposition RunFailureReport::disposition(bool reportFailure,
                                                            bool terminalAuthError) {
    return reportFailure || terminalAuthError ? Disposition::handle : Disposition::logWarning;
}

std::string_view RunFailureReport::separator(std::string_view language) {
    const auto resolved = AppLanguageLocalization::supportedLanguage(language);
    // The bytes are the UTF-8 form of U+FF1A. The test of resolved must come first, since an
    // unsupported language leaves nothing to dereference.
    return resolved && *resolved == "zh" ? std::string_view("\xEF\xBC\x9A") : ": ";
}

std::string RunFailureReport::message(std::string_view failureTitle, std::string_view description,
                                      std::string_view language) {
    std::string out(failureTitle);
    out += separator(language);
    out += description;
    return out;
}

}  // namespace tavrin
