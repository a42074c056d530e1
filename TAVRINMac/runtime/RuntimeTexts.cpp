/*
 * Turns each runtime message into a lookup in the shared localization table, keyed by a UserText
 * value and the caller's language. The functions hold no state and return a fresh string, so they
 * can be called in any order. A few fill a named placeholder such as pid or status, and the number
 * is turned into text first. runtimeError pairs a finished description with a code under the
 * runtime's error domain. isPortInUseInAnyLanguage goes the other way and recognises one of these
 * messages inside text that was already produced.
 */
#include "TAVRINMac/runtime/RuntimeTexts.hpp"

#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

namespace tavrin::runtime::texts {
// Takes text that is already localized: the error keeps the language it was built in and does not
// follow a later change of language. coreModeAsync, for one, passes code 73 with
// controllerAnswerUnreadable.
Error runtimeError(std::int64_t code, std::string description) {
    return Error(std::string(domain), code, std::move(description));
}

std::string noNodeSelected(std::string_view l) {
    return localizedText(l, UserText::runtimeNoNodeSelected);
}
std::string coreProcessExited(std::string_view l) {
    return localizedText(l, UserText::runtimeCoreProcessExited);
}
std::string controllerNotReady(std::string_view l) {
    return localizedText(l, UserText::runtimeControllerNotReady);
}
std::string tunCoreNotRunning(std::string_view l) {
    return localizedText(l, UserText::runtimeTunCoreNotRunning);
}
// Returned just as it is stored. Whatever should stand between this text and the detail after it
// must be in the stored text or come from the caller.
std::string configNotSavedPrefix(std::string_view l) {
    return localizedText(l, UserText::runtimeConfigNotSavedPrefix);
}
std::string sceneFallback(std::string_view l) {
    return localizedText(l, UserText::runtimeSceneFallback);
}
// enableSystemProxyAsync appends the port number straight to this text, so each translation has to
// end in a way that lets digits follow, including any space.
std::string systemProxySet(std::string_view l) {
    return localizedText(l, UserText::runtimeSystemProxySet);
}

std::string portsStillReleasing(std::string_view l) {
    return localizedText(l, UserText::runtimePortsStillReleasing);
}
std::string tunGrantPermission(std::string_view l) {
    return localizedText(l, UserText::runtimeTunGrantPermission);
}
std::string tunLacksPermission(std::string_view l) {
    return localizedText(l, UserText::runtimeTunLacksPermission);
}
// Also serves as the search pattern of isPortInUseInAnyLanguage. It therefore has to stay one
// fixed piece of text: with a placeholder for the port in it, the search would no longer find
// messages that carry a real number.
std::string portInUse(std::string_view l) {
    return localizedText(l, UserText::runtimePortInUse);
}
// Tells whether a message reports a busy port by looking for the portInUse text of each language
// in it. The message may have been written in another language than the current one, so testing a
// single language would miss it. The caller must pass text that is already in lower case, because
// only the patterns are lowered here.
bool isPortInUseInAnyLanguage(std::string_view lower) {
    // This list is separate from the localization table: a language added there has to be added
    // here too, or its messages are not recognised.
    for (const char* language : {"en", "zh", "es", "pt", "id"}) {
        const std::string text = text::lowercased(portInUse(language));
        // A match anywhere counts, so a log line with words before and after the text is still
        // found. An empty translation would match every message.
        if (lower.find(text) != std::string_view::npos) return true;
    }
    return false;
}
std::string tunHint(std::string_view l) {
    return localizedText(l, UserText::runtimeTunHint);
}
std::string tunStartedThroughHelper(std::string_view l) {
    return localizedText(l, UserText::runtimeTunStartedThroughHelper);
}
std::string tunControlPortNotReady(std::string_view l) {
    return localizedText(l, UserText::runtimeTunControlPortNotReady);
}
std::string portsHint(std::string_view l) {
    return localizedText(l, UserText::runtimePortsHint);
}

std::string serviceNotFound(std::string_view l) {
    return localizedText(l, UserText::runtimeServiceNotFound);
}
std::string serviceNotInResources(std::string_view l) {
    return localizedText(l, UserText::runtimeServiceNotInResources);
}
std::string serviceIntegrity(std::string_view l) {
    return localizedText(l, UserText::runtimeServiceIntegrity);
}
std::string applicationSignature(std::string_view l) {
    return localizedText(l, UserText::runtimeApplicationSignature);
}

std::string privilegedDidNotExit(std::string_view l) {
    return localizedText(l, UserText::runtimePrivilegedDidNotExit);
}
std::string controllerPortsUnavailable(std::string_view l) {
    return localizedText(l, UserText::runtimeControllerPortsUnavailable);
}
std::string oldServiceHoldsPorts(std::string_view l) {
    return localizedText(l, UserText::runtimeOldServiceHoldsPorts);
}
std::string tunReleasingPorts(std::string_view l) {
    return localizedText(l, UserText::runtimeTunReleasingPorts);
}
std::string tunConfirmationNotSaved(std::string_view l) {
    return localizedText(l, UserText::runtimeTunConfirmationNotSaved);
}
std::string notFullyStopped(std::string_view l) {
    return localizedText(l, UserText::runtimeNotFullyStopped);
}
std::string administratorFailed(std::string_view l) {
    return localizedText(l, UserText::runtimeAdministratorFailed);
}
// The placeholder name must be spelled as in the stored text: {{"pid", "4242"}} supplies 4242 for
// pid 4242.
std::string privilegedStillRunning(std::string_view l, int pid) {
    return localizedText(l, UserText::runtimePrivilegedStillRunning,
                         {{"pid", std::to_string(pid)}});
}

std::string requestTimedOut(std::string_view l) {
    return localizedText(l, UserText::runtimeRequestTimedOut);
}
// The status is passed under the key "status", the same key that closeRefused, reloadRefused and
// controllerReturnedHTTP use, so their translations can share one placeholder name.
std::string selectionRefused(std::string_view l, int status) {
    return localizedText(l, UserText::runtimeSelectionRefused,
                         {{"status", std::to_string(status)}});
}
std::string closeAddressInvalid(std::string_view l) {
    return localizedText(l, UserText::runtimeCloseAddressInvalid);
}
std::string closeTimedOut(std::string_view l) {
    return localizedText(l, UserText::runtimeCloseTimedOut);
}
std::string closeRefused(std::string_view l, int status) {
    return localizedText(l, UserText::runtimeCloseRefused, {{"status", std::to_string(status)}});
}
std::string lanAuthenticationMissing(std::string_view l) {
    return localizedText(l, UserText::runtimeLanAuthenticationMissing);
}
std::string reloadTimedOut(std::string_view l) {
    return localizedText(l, UserText::runtimeReloadTimedOut);
}
std::string reloadRefused(std::string_view l, int status) {
    return localizedText(l, UserText::runtimeReloadRefused, {{"status", std::to_string(status)}});
}
std::string notReadyAfterReconfiguration(std::string_view l) {
    return localizedText(l, UserText::runtimeNotReadyAfterReconfiguration);
}
std::string controllerAddressInvalid(std::string_view l) {
    return localizedText(l, UserText::runtimeControllerAddressInvalid);
}
// coreModeAsync uses this for a refused request as well as for a body it cannot parse, so the
// wording has to fit both.
std::string controllerAnswerUnreadable(std::string_view l) {
    return localizedText(l, UserText::runtimeControllerAnswerUnreadable);
}

std::string serviceNotRunning(std::string_view l) {
    return localizedText(l, UserText::runtimeServiceNotRunning);
}
std::string invalidLatency(std::string_view l) {
    return localizedText(l, UserText::runtimeInvalidLatency);
}
std::string controllerReturnedHTTP(std::string_view l, int status) {
    return localizedText(l, UserText::runtimeControllerReturnedHTTP,
                         {{"status", std::to_string(status)}});
}
std::string nodeDelayTestFailed(std::string_view l) {
    return localizedText(l, UserText::runtimeNodeDelayTestFailed);
}
std::string realityFailed(std::string_view l) {
    return localizedText(l, UserText::runtimeRealityFailed);
}
std::string nodeRefused(std::string_view l) {
    return localizedText(l, UserText::runtimeNodeRefused);
}
std::string nodeTimedOut(std::string_view l) {
    return localizedText(l, UserText::runtimeNodeTimedOut);
}
std::string nodeHostUnresolved(std::string_view l) {
    return localizedText(l, UserText::runtimeNodeHostUnresolved);
}

// Has its own table entry, apart from nodeDelayTestFailed; changing one text leaves the other as
// it was.
std::string nodeLatencyTestFailed(std::string_view l) {
    return localizedText(l, UserText::runtimeNodeLatencyTestFailed);
}
std::string proxyCheckFailed(std::string_view l) {
    return localizedText(l, UserText::runtimeProxyCheckFailed);
}
std::string tunCheckFailed(std::string_view l) {
    return localizedText(l, UserText::runtimeTunCheckFailed);
}
std::string tunDidNotRoute(std::string_view l) {
    return localizedText(l, UserText::runtimeTunDidNotRoute);
}
std::string tunProbeNoStatus(std::string_view l) {
    return localizedText(l, UserText::runtimeTunProbeNoStatus);
}

std::string candidateNotEncoded(std::string_view l) {
    return localizedText(l, UserText::runtimeCandidateNotEncoded);
}
std::string noPreviousConfiguration(std::string_view l) {
    return localizedText(l, UserText::runtimeNoPreviousConfiguration);
}
std::string previousReloadedNotRestored(std::string_view l) {
    return localizedText(l, UserText::runtimePreviousReloadedNotRestored);
}
// Not the same entry as noPreviousConfiguration above. The two names are easy to mix up, and the
// compiler will not notice a swap because the signatures are equal.
std::string noPreviousConfig(std::string_view l) {
    return localizedText(l, UserText::runtimeNoPreviousConfig);
}
std::string bothFailedStopped(std::string_view l) {
    return localizedText(l, UserText::runtimeBothFailedStopped);
}
std::string savingFailedNoPrevious(std::string_view l) {
    return localizedText(l, UserText::runtimeSavingFailedNoPrevious);
}
// As with the other prefixes, nothing is appended here; the caller adds the detail and has to ask
// for both parts in the same language.
std::string recoveredPrefix(std::string_view l) {
    return localizedText(l, UserText::runtimeRecoveredPrefix);
}
std::string fatalPrefix(std::string_view l) {
    return localizedText(l, UserText::runtimeFatalPrefix);
}
std::string sceneFatalPrefix(std::string_view l) {
    return localizedText(l, UserText::runtimeSceneFatalPrefix);
}
std::string cannotHotSwitch(std::string_view l) {
    return localizedText(l, UserText::runtimeCannotHotSwitch);
}
std::string coreNotReady(std::string_view l) {
    return localizedText(l, UserText::runtimeCoreNotReady);
}

}  // namespace tavrin::runtime::texts
