// Whether an unpacked installation is the announced release and may be trusted. Linux has no
// code signing: an installation's signature is its seal (bin/tavrin-manifest.json), the key id
// plays the developer's team identifier, and nothing stands in for the system's assessment.
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateInstaller.hpp"

#include <boost/json/parse.hpp>

#include <algorithm>

namespace tavrin {
namespace {

using Kind = AppUpdateInstallerError::Kind;

// A null flag means the caller offers no way to cancel. Relaxed order is enough because the flag
// publishes no other data; a stop request is only noticed at the next check.
bool stopped(const std::atomic<bool>* stop) {
    return stop && stop->load(std::memory_order_relaxed);
}

// Spelled-out ASCII ranges keep the answer independent of the locale, and they exclude quotes and
// spaces, which candidateRequirement relies on when it puts the text in quotes. Empty text is
// refused.
bool isIdentifierText(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '-';
    });
}

// A missing key and a value of another type both read as empty: a build written as the number 42
// gives "", not "42".
std::string textAt(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

}  // namespace

// Reads what the tree claims about itself without checking its seal, so the result proves nothing
// until validateSignature has accepted the same tree.
Result<BundleMetadata> AppUpdateInstaller::bundleMetadata(
    const std::filesystem::path& application) {
    auto text = files::readFile(application / std::string(BuildManifest::manifestPath));
    if (!text) return text.takeError();
    boost::system::error_code ec;
    boost::json::parse_options options;
    // The text is parsed before any seal check, so nesting is bounded; deeper input ends as a
    // parse error.
    options.max_depth = 8;
    const auto value = boost::json::parse(*text, ec, {}, options);
    if (ec)
        return Error(std::string(BuildManifest::errorDomain), 1,
                     "the build manifest is not JSON: " + ec.message());
    if (!value.is_object()) return appUpdateError(Kind::invalidBundleIdentifier);
    BundleMetadata metadata;
    const auto* identity = value.as_object().if_contains("identity");
    // A manifest without an identity object is no error here: the fields stay empty and are left
    // to the caller's comparisons.
    if (identity && identity->is_object()) {
        metadata.bundleIdentifier = textAt(identity->as_object(), "bundleIdentifier");
        metadata.version = textAt(identity->as_object(), "version");
        metadata.build = textAt(identity->as_object(), "build");
    }
    return metadata;
}

// Reads the deployment trust on each call, whereas the validation below uses the trust passed to
// it; the two agree only when the caller passes the deployment's.
std::string AppUpdateInstaller::expectedTeamIdentifier() {
    return AppUpdateTrust::deployment().expectedKeyId;
}

// Accepts a seal by whichever of the trusted keys made it and reports which one; insisting on the
// expected key is left to validateSignature.
Result<SigningInformation> AppUpdateInstaller::signingInformation(
    const std::filesystem::path& application, const AppUpdateTrust& trust,
    const std::atomic<bool>* stop) {
    auto manifest = verifyRunTimeTree(application, trust.keys, stop);
    // Comes before the manifest check so that a verification cut short by the flag is reported as
    // cancelled, not as an invalid signature.
    if (stopped(stop)) return appUpdateCancelledError();
    if (!manifest) return appUpdateError(Kind::invalidCodeSignature);
    return SigningInformation{manifest->keyId, manifest->identity.bundleIdentifier};
}

// Both parts are checked before they are quoted, so neither can close its quotes early and change
// the meaning of the text.
Result<std::string> AppUpdateInstaller::candidateRequirement(std::string_view bundleIdentifier,
                                                             std::string_view teamIdentifier) {
    if (!isIdentifierText(bundleIdentifier) || !isManifestKeyId(teamIdentifier))
        return appUpdateError(Kind::signingIdentityMismatch);
    return "identifier \"" + std::string(bundleIdentifier) + "\" and sealed by \"" +
           std::string(teamIdentifier) + "\"";
}

Status AppUpdateInstaller::validateSignature(const std::filesystem::path& application,
                                             const std::filesystem::path& currentApplication,
                                             std::string_view bundleIdentifier,
                                             const AppUpdateTrust& trust,
                                             const std::atomic<bool>* stop) {
    // The installed tree must verify too, and goes first: if its seal fails, the candidate is
    // never examined.
    auto current = signingInformation(currentApplication, trust, stop);
    if (!current) return current.takeError();
    if (stopped(stop)) return appUpdateCancelledError();
    if (!current->teamIdentifier.empty() && current->teamIdentifier != trust.expectedKeyId)
        return appUpdateError(Kind::signingIdentityMismatch);
    auto candidate = signingInformation(application, trust, stop);
    if (!candidate) return candidate.takeError();
    // Unlike the check of the installed tree, this one makes no exception for an empty key id.
    if (candidate->teamIdentifier != trust.expectedKeyId)
        return appUpdateError(Kind::signingIdentityMismatch);
    // Called for its refusal of malformed identifiers; the text itself is not used, and the
    // comparison after it applies the requirement.
    auto requirement = candidateRequirement(bundleIdentifier, trust.expectedKeyId);
    if (!requirement) return requirement.takeError();
    // The requirement, met by the verified seal: its identity and its signer.
    if (candidate->bundleIdentifier != bundleIdentifier)
        return appUpdateError(Kind::signingIdentityMismatch);
    if (stopped(stop)) return appUpdateCancelledError();
    return {};
}

// Compares the cheap metadata first and verifies the seals last, so a wrong version is reported as
// such even if the seal is also bad. Success needs both halves.
Status AppUpdateInstaller::validateApplication(const std::filesystem::path& application,
                                               const std::filesystem::path& currentApplication,
                                               const AppUpdateDescriptor& descriptor,
                                               const AppUpdateTrust& trust,
                                               const std::atomic<bool>* stop) {
    if (stopped(stop)) return appUpdateCancelledError();
    auto metadata = bundleMetadata(application);
    if (!metadata) return metadata.takeError();
    if (metadata->bundleIdentifier != descriptor.bundleIdentifier)
        return appUpdateError(Kind::invalidBundleIdentifier);
    if (metadata->version != descriptor.targetVersion) return appUpdateError(Kind::versionMismatch);
    // An empty target build accepts whichever build the tree names, though the order check below
    // still applies.
    if (!descriptor.targetBuild.empty() && metadata->build != descriptor.targetBuild)
        return appUpdateError(Kind::buildMismatch);
    // The build decides only between equal versions. With 1.4.0 build 20 installed, 1.5.0 build 3
    // passes and so does 1.4.0 build 21, but 1.4.0 build 20 is refused as no advance and 1.3.9 as
    // older.
    const int versionOrder = compareVersions(metadata->version, descriptor.currentVersion);
    if (versionOrder < 0 ||
        (versionOrder == 0 && compareBuilds(metadata->build, descriptor.currentBuild) <= 0))
        return appUpdateError(Kind::downgradeRejected);
    return validateSignature(application, currentApplication, descriptor.bundleIdentifier, trust,
                             stop);
}

}  // namespace tavrin
