// The verified offline manifest: saved with every fetched manifest, used while the service is
// unreachable, destroyed when the service rejects the account.
#include "TAVRINMac/account/OfflineManifestCacheStore.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/AccountArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessErrorPolicy.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/settings/SettingsStore.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/parse.hpp>

namespace tavrin {

OfflineAccessScope SubscriptionArea::offlineScope(std::optional<std::string> userID,
                                                  std::optional<std::string> apiBase) const {
    return {apiBase ? *apiBase : model_.state().apiBase, userID ? *userID : userIDText(),
            model_.state().deviceId};
}

bool SubscriptionArea::saveOfflineManifestCache(
    const boost::json::object& manifest, std::optional<boost::json::object> subscriptionSnapshot) {
    boost::json::object subscription;
    if (subscriptionSnapshot && !subscriptionSnapshot->empty()) {
        subscription = std::move(*subscriptionSnapshot);
    } else if (auto raw = model_.subscriptionRaw(); !raw.empty()) {
        subscription = std::move(raw);
    } else {
        subscription = json::asObject(manifest.if_contains("subscription"));
    }
    const auto scope = offlineScope();
    if (!scope.isValid()) return false;
    auto record = OfflineManifestCacheRecord::make(scope, manifest, subscription,
                                                   model_.clock().now());
    Status stored = record ? offlineStore_->save(scope, *record) : Status(record.error());
    if (!stored) {
        model_.addLog("warn",
                      localizedText(model_.state().language, "无法将节点配置保存到安全离线存储：",
                                    "Unable to save node configuration to secure offline storage: ",
                                    "No se pudo guardar la configuración de nodos en el almacenamiento "
                                    "seguro sin conexión: ",
                                    "Não foi possível salvar a configuração de nós no armazenamento "
                                    "offline seguro: ",
                                    "Tidak dapat menyimpan konfigurasi node ke penyimpanan offline "
                                    "aman: ") +
                          stored.error().localizedDescription);
        return false;
    }
    model_.set(&AppState::offlineManifestCache, *record);
    model_.set(&AppState::usingOfflineManifest, false);
    model_.settings().set(offlineUserIDKey, boost::json::string(record->userID));
    return true;
}

void SubscriptionArea::applyOfflineManifest(const OfflineManifestCacheRecord& record) {
    model_.set(&AppState::offlineManifestCache, record);
    model_.set(&AppState::usingOfflineManifest, true);
    boost::system::error_code ec;
    const auto decoded = boost::json::parse(record.manifestData, ec);
    boost::json::object manifest;
    if (!ec && decoded.is_object()) manifest = decoded.as_object();
    model_.set(&AppState::manifest, manifest);
    const auto* listed = manifest.if_contains("nodes");
    boost::json::array nodes = listed && listed->is_array() ? listed->as_array() : boost::json::array{};
    model_.set(&AppState::nodes, nodesFromResponse(boost::json::object{{"nodes", nodes}}));

    auto subscription = model_.subscriptionRaw();
    const auto& cached = json::asObject(manifest.if_contains("subscription"));
    subscription["allowImportOwnNodes"] = json::boolValue(
        json::firstPresent(cached, {"allowImportOwnNodes", "allow_import_own_nodes"}));
    subscription["allowCreatePrivateNodes"] = json::boolValue(
        json::firstPresent(cached, {"allowCreatePrivateNodes", "allow_create_private_nodes"}));
    if (!record.subscriptionStatus.empty()) subscription["status"] = record.subscriptionStatus;
    if (!record.planName.empty()) {
        subscription["planName"] = record.planName;
        subscription["plan_name"] = record.planName;
    }
    subscription["planLevel"] = record.planLevel;
    if (!record.subscriptionAccessMessage.empty()) {
        subscription["accessMessage"] = record.subscriptionAccessMessage;
    }
    if (!record.subscriptionExpiresAt.empty()) {
        subscription["endAt"] = record.subscriptionExpiresAt;
        subscription["expiresAt"] = record.subscriptionExpiresAt;
    }
    applySubscriptionSnapshot(subscription);
}

void SubscriptionArea::loadOfflineManifestCache() {
    if (auto record = offlineStore_->load(offlineScope(), model_.clock().now())) {
        applyOfflineManifest(*record);
    }
}

bool SubscriptionArea::fallbackToOfflineManifest(const Error& error) {
    if (!OfflineAccessErrorPolicy::isTransient(error)) return false;
    auto record = offlineStore_->load(offlineScope(), model_.clock().now());
    if (!record) return false;
    applyOfflineManifest(*record);
    const auto& language = model_.state().language;
    model_.addLog("warn",
                  localizedText(language, "控制服务暂时不可用。正在使用已验证的离线配置，有效期至 ",
                                "The control service is temporarily unavailable. Using the verified "
                                "offline configuration until ",
                                "El servicio de control no está disponible temporalmente. Se usa la "
                                "configuración sin conexión verificada hasta ",
                                "O serviço de controle está temporariamente indisponível. Usando a "
                                "configuração offline verificada até ",
                                "Layanan kontrol untuk sementara tidak tersedia. Menggunakan "
                                "konfigurasi offline terverifikasi hingga ") +
                      record->offlineExpiresAt + localizedText(language, "。", ".", ".", ".", "."));
    return true;
}

void SubscriptionArea::clearOfflineArtifacts(std::optional<std::string> userID,
                                             std::optional<std::string> apiBase) {
    const bool namedUser = userID.has_value();
    (void)offlineStore_->clear(offlineScope(std::move(userID), std::move(apiBase)));
    if (namedUser) return;
    model_.set(&AppState::offlineManifestCache, std::nullopt);
    model_.set(&AppState::usingOfflineManifest, false);
}

Task SubscriptionArea::handleOfflineAuthorizationFailure(Error failure) {
    co_await rejectOfflineAccess(std::move(failure), sessionScope());
}

Task SubscriptionArea::rejectOfflineAccess(Error error, AccountSessionScope scope) {
    const auto alive = alive_;
    auto current = [&] { return model_.signedIn() && sessionScope() == scope; };
    if (!current()) co_return;
    clearOfflineArtifacts();
    if (model_.state().connected) co_await stopConnection();
    if (!*alive || !current()) co_return;
    const auto& language = model_.state().language;
    const auto reason = localizedText(
        language, "账户授权已失效。离线访问已清除，请重新登录。",
        "Account authorization is no longer valid. Offline access was cleared; please sign in "
        "again.",
        "La autorización de la cuenta ya no es válida. Se borró el acceso sin conexión; vuelve a "
        "iniciar sesión.",
        "A autorização da conta não é mais válida. O acesso offline foi apagado; entre novamente.",
        "Otorisasi akun tidak berlaku lagi. Akses offline telah dihapus; silakan masuk lagi.");
    endSession(reason);
    model_.addLog("err", localizedText(language, "离线访问被控制服务拒绝：",
                                       "Offline access was rejected by the control service: ",
                                       "El servicio de control rechazó el acceso sin conexión: ",
                                       "O acesso offline foi rejeitado pelo serviço de controle: ",
                                       "Akses offline ditolak oleh layanan kontrol: ") +
                             error.localizedDescription);
}

void SubscriptionArea::endSession(const std::string& reason) {
    model_.account().terminateSession(reason);
}

}  // namespace tavrin
