#include "TAVRINMac/runtime/PrivilegedTunHelperService.hpp"

#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/files/AtomicFileWriter.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/localization/UserTexts.hpp"
#include "TAVRINMacRoutingCore/runtime/BuildManifest.hpp"
#include "TAVRINMacRoutingCore/runtime/PrivilegedServiceRegistration.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"
#include "platform/resources/ResourceLocator.hpp"

#include "tavrin/DeploymentValues.hpp"

#include <pwd.h>
#include <sys/stat.h>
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

Result<std::string> helperFingerprint(const fs::path& helper, const fs::path& script,
                                      const fs::path& manifest) {
    std::string bytes;
    for (const auto& path : {helper, script, manifest}) {
        auto read = files::readFile(path);
        if (!read) return read.takeError();
        bytes += *read;
    }
    return crypto::sha256Hex(bytes);
}

bool rootOnly(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    // A sticky folder above the file's own (/tmp) lets nobody else move root's folder in it.
    for (fs::path folder = file.parent_path();; folder = folder.parent_path()) {
        const bool own = folder == file.parent_path();
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (own || (st.st_mode & S_ISVTX) == 0))) {
            return false;
        }
        if (folder == folder.root_path() || folder.parent_path() == folder) return true;
    }
}

fs::path installScript(const HelperApprovalOptions& options) {
    // Root's installed copy, once there is one: pkexec never runs a file its user may change
    // when it need not.
    if (!options.installedScript.empty() && rootOnly(options.installedScript))
        return options.installedScript;
    return options.libexecDirectory / "install-tun-helper";
}

Status ensureHelperApproved(const HelperApprovalOptions& options) {
    const fs::path helper = options.binDirectory / "TAVRINPrivilegedHelper";
    // 1: the build's own signature, and the helper it ships is the one it signed.
    const auto manifest = verifiedManifest(options.binDirectory, options.manifestKeys);
    if (!manifest) return approvalError(options, UserText::privilegedTunInvalidSignature);
    if (!options.selfExecutable.empty()) {
        const auto own = manifest->executableDigest(options.selfExecutable.filename().string());
        auto running = crypto::sha256HexOfFile(options.selfExecutable);
        if (!own || !running || *own != *running)
            return approvalError(options, UserText::privilegedTunInvalidSignature);
    }
    // 2: the install script (it holds the units' text itself).
    const fs::path script = installScript(options);
    std::error_code ec;
    if (!fs::is_regular_file(script, ec))
        return approvalError(options, UserText::privilegedTunServiceMissing);
    const auto expected = manifest->executableDigest("TAVRINPrivilegedHelper");
    auto actual = crypto::sha256HexOfFile(helper);
    if (!actual) return actual.takeError();
    if (!expected || *expected != *actual)
        return approvalError(options, UserText::privilegedTunInvalidSignature);
    // 4-5.
    // The installed helper trusts only the apps its manifest names: another build of the app
    // needs it installed again even when the helper itself did not change.
    auto installed = helperFingerprint(
        helper, script,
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
    // The helper is trusted by the kernel's word (root's socket in root's folder); what it runs
    // was checked against the signed manifest before it was installed.
    options.ensureApproved = [approval] { return ensureHelperApproved(*approval); };
    auto service = std::make_shared<HelperTunService>(std::move(options));
    // Replacing the installed helper first drops this app's connection to it.
    std::weak_ptr<HelperTunService> weak = service;
    approval->disconnect = [weak] {
        if (auto s = weak.lock()) s->disconnect();
    };
    return service;
}

}  // namespace tavrin::runtime
