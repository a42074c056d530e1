#include "TAVRINMac/runtime/PrivilegedTunHelperService.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"
#include "TAVRINMacRoutingCore/runtime/PrivilegedServiceRegistration.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/resources/ResourceLocator.hpp"

#include <pwd.h>
#include <unistd.h>

namespace tavrin::runtime {
namespace fs = std::filesystem;

namespace {

using State = PrivilegedServiceRegistration::State;

Error approvalError(const HelperApprovalOptions& options, UserText text) {
    const std::string lang = options.language ? options.language() : currentLanguage();
    return Error(std::string(kPrivilegedTunErrorDomain), kPrivilegedTunFailure,
                 localizedText(lang, text));
}

std::optional<BuildManifest> verifiedManifest(const fs::path& bin,
                                              const std::vector<std::string>& keys) {
    auto text = files::readFile(bin / std::string(platform::ResourceLocator::kManifestName));
    if (!text) return std::nullopt;
    auto manifest = BuildManifest::parse(*text);
    if (!manifest || !manifest->verify(keys)) return std::nullopt;
    return std::move(*manifest);
}

}  // namespace

Result<std::string> helperFingerprint(const fs::path& helper, const fs::path& unitTemplate,
                                      const fs::path& manifest) {
    std::string bytes;
    for (const auto& path : {helper, unitTemplate, manifest}) {
        auto read = files::readFile(path);
        if (!read) return read.takeError();
        bytes += *read;
    }
    return crypto::sha256Hex(bytes);
}

Status ensureHelperApproved(const HelperApprovalOptions& options) {
    const fs::path helper = options.binDirectory / "TAVRINPrivilegedHelper";
    // 1: the build's own signature, and the helper it ships is the one it signed.
    const auto manifest = verifiedManifest(options.binDirectory, options.manifestKeys);
    if (!manifest) return approvalError(options, UserText::privilegedTunInvalidSignature);
    if (!options.selfExecutable.empty()) {
        const auto own = manifest->digestOf(options.selfExecutable.filename().string());
        auto running = crypto::sha256HexOfFile(options.selfExecutable);
        if (!own || !running || *own != *running)
            return approvalError(options, UserText::privilegedTunInvalidSignature);
    }
    // 2: the layout the install script needs.
    const fs::path script = options.libexecDirectory / "install-tun-helper";
    const fs::path unitTemplate = options.libexecDirectory / std::string(kHelperServiceTemplate);
    std::error_code ec;
    if (!fs::is_regular_file(script, ec) || !fs::is_regular_file(unitTemplate, ec))
        return approvalError(options, UserText::privilegedTunServiceMissing);
    const auto expected = manifest->digestOf("TAVRINPrivilegedHelper");
    auto actual = crypto::sha256HexOfFile(helper);
    if (!actual) return actual.takeError();
    if (!expected || *expected != *actual)
        return approvalError(options, UserText::privilegedTunInvalidSignature);
    // 4-5.
    // The installed helper trusts only the apps its manifest names: another build of the app
    // needs it installed again even when the helper itself did not change.
    auto installed = helperFingerprint(
        helper, unitTemplate,
        options.binDirectory / std::string(platform::ResourceLocator::kManifestName));
    if (!installed) return installed.takeError();
    std::optional<std::string> registered;
    if (auto recorded = files::readFile(options.fingerprintFile))
        registered = std::string(text::trimWhitespaceAndNewlines(*recorded));

    // The unit installed is registered; enabled for sockets.target is allowed to run. Another
    // build's helper is replaced by installing again, so taking it away only forgets it here.
    bool replacing = false;
    const fs::path socketUnit = options.unitDirectory / std::string(kHelperSocketUnit);
    const fs::path enabledLink =
        options.unitDirectory / "sockets.target.wants" / std::string(kHelperSocketUnit);
    PrivilegedServiceRegistration::Actions actions;
    actions.status = [&] {
        std::error_code error;
        if (replacing || !fs::exists(socketUnit, error)) return State::notRegistered;
        return fs::exists(enabledLink, error) ? State::enabled : State::requiresApproval;
    };
    actions.registerService = [&]() -> Status {
        auto ran =
            options.administrator->run(script, {options.binDirectory.string(), options.userName});
        if (ran) replacing = false;
        return ran;
    };
    // pkexec's prompt is the approval: there is no settings page to open.
    actions.requestApproval = [] {};
    actions.unregisterService = [&]() -> Status {
        if (options.disconnect) options.disconnect();
        replacing = true;
        return {};
    };
    actions.recordFingerprint = [&](const std::string& fingerprint) {
        (void)files::AtomicFileWriter::write(options.fingerprintFile, fingerprint + "\n", 0600);
    };
    auto enabled = PrivilegedServiceRegistration::ensureEnabled(actions, *installed, registered);
    if (enabled) return {};
    const Error& error = enabled.error();
    if (PrivilegedServiceRegistration::isFailure(
            error, PrivilegedServiceRegistration::requiresApprovalCode))
        return approvalError(options, UserText::privilegedTunApprovalRequired);
    if (PrivilegedServiceRegistration::isFailure(error,
                                                 PrivilegedServiceRegistration::unavailableCode))
        return approvalError(options, UserText::privilegedTunNotRegistered);
    return enabled;
}

HelperTunService::HelperTunService(PrivilegedTunClientOptions options)
    : client_(std::move(options)) {}

Result<pid_t> HelperTunService::start(const std::string& configuration) {
    auto pid = client_.start(configuration);
    if (!pid) return pid.takeError();
    last_ = {*pid, {}};
    return static_cast<pid_t>(*pid);
}

Status HelperTunService::stop() {
    last_ = {};
    return client_.stop();
}

Result<PrivilegedStatus> HelperTunService::status() {
    auto status = client_.status();
    if (!status) return status.takeError();
    // A helper that did not answer in time still runs what it ran.
    if (!status->known) return last_;
    last_ = {status->pid, status->log};
    return last_;
}

void HelperTunService::disconnect() {
    last_ = {};
    client_.disconnect();
}

std::shared_ptr<PrivilegedTunService> makeHelperTunService(
    const fs::path& binDirectory, const fs::path& supportDirectory,
    std::vector<std::string> manifestKeys, std::shared_ptr<AdministratorRunner> administrator,
    std::function<std::string()> language) {
    // The helper's identity comes from the same signed manifest; without one nothing is trusted.
    std::map<std::string, std::string, std::less<>> digests;
    if (auto manifest = verifiedManifest(binDirectory, manifestKeys))
        digests.insert(manifest->files.begin(), manifest->files.end());
    auto identity = std::make_shared<privileged::MapManifest>(std::move(digests));

    auto approval = std::make_shared<HelperApprovalOptions>();
    approval->binDirectory = binDirectory;
    approval->libexecDirectory = binDirectory.parent_path() / "libexec" / "tavrin";
    approval->fingerprintFile = supportDirectory / "privileged-service.fingerprint";
    std::error_code ec;
    if (auto self = fs::read_symlink("/proc/self/exe", ec); !ec && self.filename() == "TAVRINMac")
        approval->selfExecutable = self;
    if (const passwd* user = ::getpwuid(::getuid())) approval->userName = user->pw_name;
    approval->manifestKeys = std::move(manifestKeys);
    approval->administrator = std::move(administrator);
    approval->language = std::move(language);

    PrivilegedTunClientOptions options;
    options.helper.manifest = identity.get();
    options.ensureApproved = [approval, identity] { return ensureHelperApproved(*approval); };
    auto service = std::make_shared<HelperTunService>(std::move(options));
    // Replacing the installed helper first drops this app's connection to it.
    std::weak_ptr<HelperTunService> weak = service;
    approval->disconnect = [weak] {
        if (auto s = weak.lock()) s->disconnect();
    };
    return service;
}

}  // namespace tavrin::runtime
