#pragma once
#include "TAVRINMac/bridge/BridgeDispatcher.hpp"
#include "TAVRINMac/gui/DesktopApplication.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/secrets/SecretStore.hpp"
#include "platform/secrets/SecretStoreSelector.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {
class AppModel;
void refreshSharedEndpointListInBackground();  // APIEndpointFailoverShared.hpp
class LaunchSequence;
class SettingsStore;
namespace bridge {
class BridgeDispatcher;
}
}  // namespace tavrin

namespace tavrin::gui {

// The user's settings file and the secret store chosen for this launch.
struct UserStores {
    // None without a usable home folder: the model then keeps both in memory.
    std::shared_ptr<SettingsStore> settings;
    std::shared_ptr<SecretStore> secrets;
    std::optional<platform::SecretBackend> secretBackend;
};

// Opens the settings file of the current user's folders and chooses where secrets live: the
// keyring when it is usable, else files of mode 0600, moving from files to the keyring once it
// becomes usable. Blocking (a settings read, keyring calls with deadlines).
UserStores openUserStores(const std::function<void(std::string_view)>& log);

// The ordinary launch's parts wired together: the GTK shell, the view model on its own thread,
// the bridge from the page to the model and the launch sequence. The program entry runs it; the
// GUI tests and the bench drive the same wiring.
class DesktopSession {
public:
    struct Options {
        DesktopOptions desktop;
        std::vector<std::string> arguments;  // the process's, the program first
        // Opens the user's stores; called only in the primary instance, once it has registered,
        // so a second launch that hands over to the running one never touches them.
        std::function<UserStores()> openStores;
        // One line for the persistent log (the model's, the bridge's, the launch's; the shell's
        // too when desktop.log is empty).
        std::function<void(std::string_view)> log;
        // Starts the signed endpoint list's refresh at launch; none: no refresh.
        std::function<void()> refreshEndpointList = refreshSharedEndpointListInBackground;
        // An update relaunch's token (it came on standard input) and whether this is the
        // packaged-update verification launch.
        std::optional<std::string> updateToken;
        bool updateVerification = false;
    };

    explicit DesktopSession(Options options);
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    DesktopApplication& app() { return *app_; }
    MainActor& actor() { return actor_; }
    // True when another instance runs: this one only hands over and has no model.
    bool remote() const { return remote_; }
    const UserStores& stores() const { return stores_; }
    const std::shared_ptr<AppModel>& model() const { return model_; }
    bridge::BridgeDispatcher& dispatcher() { return *dispatcher_; }

    // Starts the model's thread with the launch sequence and the first push, which attaches the
    // model to the status menu and the window menu.
    void start();
    // Stops the launch's timers and the model's thread and writes the settings out. Idempotent.
    void stop();

private:
    // The development road's acts, sent as the page would once it is ready; none unless asked.
    std::function<void()> actsAtPageReady(const bridge::BridgeDispatcher::Hooks& hooks);
    Options options_;
    UserStores stores_;
    bool remote_ = false;
    MainActor actor_;
    std::unique_ptr<DesktopApplication> app_;
    std::shared_ptr<AppModel> model_;
    std::unique_ptr<bridge::BridgeDispatcher> dispatcher_;
    std::unique_ptr<LaunchSequence> launch_;
    bool started_ = false;
    bool stopped_ = false;
};

}  // namespace tavrin::gui
