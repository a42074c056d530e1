#include "TAVRINMac/gui/DesktopSession.hpp"

#include "TAVRINMac/api/APIEndpointFailoverShared.hpp"
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/keychain/SecretStoreMigration.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/LaunchSequence.hpp"
#include "TAVRINMac/model/areas/ConnectionArea.hpp"
#include "TAVRINMac/model/areas/RoutingArea.hpp"
#include "TAVRINMac/model/areas/TelemetryArea.hpp"
#include "TAVRINMac/model/areas/UpdatesArea.hpp"
#include "TAVRINMac/runtime/RuntimeEnvironment.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/telemetry/FileUsageReportRetryStorage.hpp"
#include "TAVRINMacRoutingCore/updates/AppUpdateTreeSeal.hpp"
#include "platform/apps/LinuxApplicationDiscovery.hpp"
#include "platform/paths/Paths.hpp"
#include "platform/resources/ResourceLocator.hpp"
#include "platform/secrets/FileSecretStore.hpp"
#include "platform/secrets/SecretServiceStore.hpp"
#include "platform/settings/FileSettingsBackend.hpp"
#include "platform/updates/PipelineDownload.hpp"
#include "platform/updates/UpdateDesktop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <utility>

namespace tavrin::gui {

UserStores openUserStores(const std::function<void(std::string_view)>& log) {
    UserStores stores;
    auto paths = platform::Paths::current();
    if (!paths || !paths->ensureSettingsDirectory()) return stores;
    stores.settings = std::make_shared<SettingsStore>(
        std::make_shared<platform::FileSettingsBackend>(paths->settingsFile()));

    // The file store's folder is made on its first write; a folder that cannot be made makes
    // its calls fail, which the selector treats like any other failing store.
    (void)paths->ensureSecretStoreDirectory();
    auto files = std::make_shared<platform::FileSecretStore>(paths->secretStoreDirectory());
    auto keyring = std::make_shared<platform::SecretServiceStore>();
    platform::SecretStoreSelector selector(
        *stores.settings, files, keyring, [keyring] { return keyring->probe(); },
        migratedSecretItems(files));
    auto selection = selector.select();
    stores.secrets = selection.store;
    if (selection.backend == platform::SecretBackend::secretService) {
        stores.secrets = std::make_shared<KeyringWithFileLeftovers>(selection.store, files);
    }
    stores.secretBackend = selection.backend;
    if (log) {
        log("TAVRINMac secret store " +
            std::string(platform::SecretStoreSelector::backendName(selection.backend)));
        if (!selection.migration.isSuccess())
            log("TAVRINMac secret store migration not finished: " +
                selection.migration.description);
    }

    // A keyring chosen earlier but locked now reads as a failure; ask once to unlock it. The
    // prompt waits for the user, so it runs on a thread of its own that nothing waits for.
    if (selection.backend == platform::SecretBackend::secretService &&
        keyring->probe().code == secret_status::interactionNotAllowed) {
        std::thread([keyring] { (void)keyring->unlock(); }).detach();
    }
    return stores;
}

std::function<void()> DesktopSession::actsAtPageReady(
    const bridge::BridgeDispatcher::Hooks& hooks) {
#if defined(TAVRIN_DEVELOPMENT_BUILD)
    // Scripts drive the real page: TAVRIN_DEV_ACTS_AT_READY holds a JSON array of act bodies,
    // dispatched once, as the page would send them, after its first readiness report.
    const char* listed = std::getenv("TAVRIN_DEV_ACTS_AT_READY");
    if (listed == nullptr || *listed == '\0') return {};
    boost::system::error_code ec;
    const auto parsed = boost::json::parse(listed, ec);
    if (ec || !parsed.is_array()) return {};
    auto bodies = std::make_shared<std::vector<boost::json::object>>();
    for (const auto& body : parsed.as_array())
        if (body.is_object()) bodies->push_back(body.as_object());
    // A replacement launch after an update is no fresh start: it only confirms.
    if (std::find(options_.arguments.begin(), options_.arguments.end(),
                  AppUpdateTransaction::confirmationArgument) != options_.arguments.end())
        return {};
    auto shared = std::make_shared<const bridge::BridgeDispatcher::Hooks>(hooks);
    return [this, bodies, shared] {
        auto pending = std::exchange(*bodies, {});
        if (pending.empty()) return;
        // One after the other, each once no update check runs (the launch starts one): an
        // install needs the check's answer, as a user waits for the page to show it.
        auto run = [](std::weak_ptr<AppModel> model,
                      std::shared_ptr<const bridge::BridgeDispatcher::Hooks> hooks,
                      std::vector<boost::json::object> acts) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
            for (auto& body : acts) {
                for (;;) {
                    auto owner = model.lock();
                    if (!owner) co_return;
                    if (!owner->updates().updateCheckInFlight) break;
                    owner.reset();
                    pause.expires_after(std::chrono::milliseconds(100));
                    co_await pause.async_wait(boost::asio::use_awaitable);
                }
                co_await bridge::BridgeDispatcher::dispatch(model, hooks, std::move(body));
            }
        };
        boost::asio::co_spawn(actor_.executor(), run(model_, shared, std::move(pending)),
                              boost::asio::detached);
    };
#else
    (void)hooks;
    return {};
#endif
}

DesktopSession::DesktopSession(Options options) : options_(std::move(options)) {
    if (!options_.desktop.log && options_.log) options_.desktop.log = options_.log;
    // The page loads before the model exists; it opens at the page the model will show, which
    // the launch takes from the same argument, so the dashboard never shows first.
    if (auto page = LaunchSequence::launchPageArgument(options_.arguments))
        options_.desktop.initialPage = std::string(rawValue(*page));
    // Attribution URLs reach the model on its own thread once it exists.
    options_.desktop.openURL = [this](std::string uri) {
        std::weak_ptr<AppModel> weak = model_;
        boost::asio::post(actor_.executor(), [weak, uri = std::move(uri)] {
            auto model = weak.lock();
            if (!model) return;
            auto remember = [](std::shared_ptr<AppModel> owner, std::string url) -> Task {
                co_await owner->telemetry().rememberDownloadAttribution(std::move(url));
            };
            boost::asio::co_spawn(model->actor().executor(), remember(model, uri),
                                  boost::asio::detached);
        });
    };
    app_ = std::make_unique<DesktopApplication>(options_.desktop);
    remote_ = app_->registerInstance() == DesktopApplication::Instance::remote;
    if (remote_) return;
    if (options_.openStores) stores_ = options_.openStores();
    AppModel::AccountServices account;
    account.api.transport = failoverAPITransport();
    account.directAuthentication =
        APIClient::makeDirectAuthenticationSession(failoverAPITransport());
    model_ = std::make_shared<AppModel>(
        AppModel::Services{&actor_, &app_->port(), stores_.settings, stores_.secrets, nullptr},
        AppModel::AreaFactories{}, std::move(account));
    // The usage outbox under the user's data folder; without a home folder no report is kept.
    if (auto paths = platform::Paths::current()) {
        model_->telemetry().setUsageReportStorage(std::make_shared<FileUsageReportRetryStorage>(
            paths->dataHome(), std::string(platform::Paths::usageOutboxRelativePath)));
    }
    // The runtime's one owner, for connection control, over this installation's files.
    std::optional<platform::ResourceLocator> locator;
    if (auto found = platform::ResourceLocator::forRunningExecutable()) locator = *found;
    if (auto runtimeOptions = runtime::applicationRuntimeOptions(locator))
        model_->connection().setRuntimeManager(
            std::make_shared<runtime::RuntimeManager>(std::move(*runtimeOptions)));
    // The update road works on this installation's tree.
    UpdatesArea::InstallEnvironment& install = model_->updates().install;
    if (locator) install.runningApplicationURL = locator->root();
    install.verifier = appUpdateTreeSealVerifier();
    install.arguments = options_.arguments;
    install.confirmationToken = options_.updateToken;
    AppUpdatePipeline::Environment& installer = install.installer;
    if (auto paths = platform::Paths::current()) {
        installer.cacheFolder = AppUpdatePackageCache::forCacheHome(paths->cacheHome()).directory();
        installer.roots.dataHome = paths->dataHome();
    }
    installer.download = platform::updates::pipelineDownload();
    installer.verifier = install.verifier;
    installer.trust = AppUpdateTrust::deployment();
    if (locator)
        installer.transient = platform::updates::isTransientInstallRoot(
            locator->root(), platform::updates::currentTransientMountFacts());
    // The programs offered for per-application rules: this desktop's entries and processes.
    model_->routing().setApplicationDiscovery(
        std::make_shared<platform::apps::LinuxApplicationDiscovery>());
    auto log = options_.log;
    DesktopApplication* app = app_.get();
    bridge::BridgeDispatcher::Hooks hooks{[log](std::string line) {
                                              if (log) log(line);
                                          },
                                          [app] { app->requestQuit(); }};
    model_->updates().pageReadyHook = actsAtPageReady(hooks);
    dispatcher_ =
        std::make_unique<bridge::BridgeDispatcher>(model_, actor_.executor(), std::move(hooks));
    app_->setMessageSink(dispatcher_.get());
    LaunchSequence::Options launchOptions;
    launchOptions.arguments = options_.arguments;
    launchOptions.persistentLog = options_.log;
    launchOptions.refreshEndpointList = options_.refreshEndpointList;
    launchOptions.updateVerification = options_.updateVerification;
    launch_ = std::make_unique<LaunchSequence>(model_, std::move(launchOptions));
}

DesktopSession::~DesktopSession() {
    stop();
}

void DesktopSession::start() {
    if (started_ || remote_) return;
    started_ = true;
    LaunchSequence* launch = launch_.get();
    actor_.post([launch] { launch->start(); });
    std::weak_ptr<AppModel> weak = model_;
    boost::asio::post(actor_.executor(), [weak] {
        if (auto model = weak.lock()) model->requestSnapshotPush();
    });
    actor_.start();
}

void DesktopSession::stop() {
    if (stopped_ || remote_) return;
    stopped_ = true;
    // The model's loop ends, and the tasks suspended in it go, before the model does.
    actor_.end();
    launch_->stop();
    if (stores_.settings) (void)stores_.settings->flush();
}

}  // namespace tavrin::gui
