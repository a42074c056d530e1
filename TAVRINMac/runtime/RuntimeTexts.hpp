/*
 * Declares the functions that produce the runtime's user-visible messages, together with the error
 * domain and the helper that builds an error from a finished message. A caller passes its current
 * language code with each request, as nothing here remembers one. The result is an owned string,
 * so it stays valid after the language argument is gone. Messages that carry a number take it as
 * an extra argument and place it inside the translated sentence.
 */
#pragma once
#include "TAVRINMacRoutingCore/common/Error.hpp"

#include <string>
#include <string_view>

namespace tavrin::runtime {

// The runtime's texts in the user's five languages, and the errors built from them.
namespace texts {

// Callers that test an error by domain and code compare with this text, so changing it changes
// which errors they recognise. Errors of the system proxy use "SystemProxy" instead.
inline constexpr std::string_view domain = "Runtime";

// The description should already be localized; it is stored as given, without a lookup.
Error runtimeError(std::int64_t code, std::string description);

std::string noNodeSelected(std::string_view language);
std::string coreProcessExited(std::string_view language);
std::string controllerNotReady(std::string_view language);
std::string tunCoreNotRunning(std::string_view language);
std::string configNotSavedPrefix(std::string_view language);
std::string sceneFallback(std::string_view language);
// The text stops before the port number, which the caller appends.
std::string systemProxySet(std::string_view language);

std::string portsStillReleasing(std::string_view language);
std::string tunGrantPermission(std::string_view language);
std::string tunLacksPermission(std::string_view language);
std::string portInUse(std::string_view language);
// The argument must be in lower case before the call: "Port In Use" in its original case would not
// match a lowered pattern.
bool isPortInUseInAnyLanguage(std::string_view lowerCasedText);
std::string tunHint(std::string_view language);
std::string tunStartedThroughHelper(std::string_view language);
std::string tunControlPortNotReady(std::string_view language);
std::string portsHint(std::string_view language);

std::string serviceNotFound(std::string_view language);
std::string serviceNotInResources(std::string_view language);
std::string serviceIntegrity(std::string_view language);
std::string applicationSignature(std::string_view language);

std::string privilegedDidNotExit(std::string_view language);
std::string controllerPortsUnavailable(std::string_view language);
std::string oldServiceHoldsPorts(std::string_view language);
std::string tunReleasingPorts(std::string_view language);
std::string tunConfirmationNotSaved(std::string_view language);
std::string notFullyStopped(std::string_view language);
std::string administratorFailed(std::string_view language);
// The process number becomes part of the sentence, so nothing needs to be appended.
std::string privilegedStillRunning(std::string_view language, int pid);

std::string requestTimedOut(std::string_view language);
// Takes the HTTP status as a number and formats it itself, as do the other functions here with a
// status argument.
std::string selectionRefused(std::string_view language, int status);
std::string closeAddressInvalid(std::string_view language);
std::string closeTimedOut(std::string_view language);
std::string closeRefused(std::string_view language, int status);
std::string lanAuthenticationMissing(std::string_view language);
std::string reloadTimedOut(std::string_view language);
std::string reloadRefused(std::string_view language, int status);
std::string notReadyAfterReconfiguration(std::string_view language);
std::string controllerAddressInvalid(std::string_view language);
std::string controllerAnswerUnreadable(std::string_view language);

std::string serviceNotRunning(std::string_view language);
std::string invalidLatency(std::string_view language);
std::string controllerReturnedHTTP(std::string_view language, int status);
std::string nodeDelayTestFailed(std::string_view language);
std::string realityFailed(std::string_view language);
std::string nodeRefused(std::string_view language);
std::string nodeTimedOut(std::string_view language);
std::string nodeHostUnresolved(std::string_view language);

std::string nodeLatencyTestFailed(std::string_view language);
std::string proxyCheckFailed(std::string_view language);
std::string tunCheckFailed(std::string_view language);
std::string tunDidNotRoute(std::string_view language);
std::string tunProbeNoStatus(std::string_view language);

std::string candidateNotEncoded(std::string_view language);
std::string noPreviousConfiguration(std::string_view language);
std::string previousReloadedNotRestored(std::string_view language);
std::string noPreviousConfig(std::string_view language);
std::string bothFailedStopped(std::string_view language);
std::string savingFailedNoPrevious(std::string_view language);
std::string recoveredPrefix(std::string_view language);
std::string fatalPrefix(std::string_view language);
std::string sceneFatalPrefix(std::string_view language);
std::string cannotHotSwitch(std::string_view language);
std::string coreNotReady(std::string_view language);

}  // namespace texts
}  // namespace tavrin::runtime
