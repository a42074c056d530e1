// The subscription: its one dictionary, the periodic synchronisation and access enforcement.
#include "TAVRINMac/account/AccountSession.hpp"
#include "TAVRINMac/model/AppModel.hpp"
#include "TAVRINMac/model/areas/NodesArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionArea.hpp"
#include "TAVRINMac/model/areas/SubscriptionAreaReaders.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessDate.hpp"
#include "TAVRINMacRoutingCore/account/SubscriptionSnapshotPolicy.hpp"
#include "TAVRINMacRoutingCore/common/UUID.hpp"
#include "TAVRINMacRoutingCore/concurrency/MainActor.hpp"
#include "TAVRINMacRoutingCore/concurrency/SharedTask.hpp"
#include "TAVRINMacRoutingCore/json/JSONReaders.hpp"
#include "TAVRINMacRoutingCore/localization/AppLanguageLocalization.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <boost/json/serialize.hpp>

#include <ctime>

namespace tavrin {

namespace {

// The fields whose change means another plan (and so another node list).
constexpr const char* planKeys[] = {"planId",     "plan_id", "planName",
                                    "plan_name",  "level",   "allowImportOwnNodes",
                                    "allowCreatePrivateNodes"};

}  // namespace

struct SubscriptionArea::SyncFlight {
    std::unique_ptr<SharedTask<void>> task;
};

void SubscriptionArea::applySubscriptionSnapshot(const boost::json::object& snapshot) {
    if (snapshot.empty()) {
        model_.set(&AppState::subscriptionDetail, boost::json::object{});
        return;
    }
    auto merged = SubscriptionSnapshotPolicy::merging(model_.subscriptionRaw(), snapshot);
    model_.set(&AppState::subscriptionDetail, merged);
    model_.mutate(&AppState::dashboard,
                  [&](boost::json::object& dashboard) { dashboard["subscription"] = merged; });
}

boost::asio::awaitable<Result<boost::json::object>> SubscriptionArea::freshAuthRequest(
    std::string path, std::string method, std::optional<boost::json::object> body,
    std::uint64_t generation) {
    co_return co_await model_.session().requestWithFreshAuth(std::move(path), std::move(method),
                                                             std::move(body), generation);
}

Task SubscriptionArea::synchronizeSubscription() {
    if (!model_.signedIn()) co_return;
    const auto generation = model_.sessionGeneration();
    if (subscriptionSyncGeneration_ == generation && subscriptionSync_) {
        const auto joined = subscriptionSync_;
        co_await joined->task->get();
        co_return;
    }
    const auto scope = paymentScope();
    const auto alive = alive_;
    auto flight = std::make_shared<SyncFlight>();
    subscriptionSyncGeneration_ = generation;
    auto body = [this, alive, generation, scope]() -> boost::asio::awaitable<void> {
        if (!*alive) co_return;
        (void)co_await synchronizationBody(generation, scope);
    };
    flight->task = std::make_unique<SharedTask<void>>(model_.actor().executor(), body);
    subscriptionSync_ = flight;
    try {
        co_await flight->task->get();
    } catch (const CancellationError&) {
    }
    if (*alive && subscriptionSync_ == flight) subscriptionSync_.reset();
}

boost::asio::awaitable<Status> SubscriptionArea::synchronizationBody(std::uint64_t generation,
                                                                     AccountPaymentScope scope) {
    try {
        auto reply = co_await freshAuthRequest(std::string("/me/subscription"), std::string("GET"), std::nullopt, generation);
        if (!reply) co_return reply.error();
        requireCurrentPlanPayment(scope, generation);
        if (reply->empty()) co_return Status{};
        const auto previous = currentAccessState();
        const auto cached = model_.subscriptionRaw();
        bool planChanged = false;
        for (const char* key : planKeys) {
            if (json::text(cached.if_contains(key)) != json::text(reply->if_contains(key))) {
                planChanged = true;
                break;
            }
        }
        applySubscriptionSnapshot(*reply);
        if (planChanged || previous.blocked() || model_.state().nodes.empty()) {
            subscriptionNodesRefreshGeneration_ = generation;
        }
        std::optional<AccountSessionScope> session;
        if (model_.signedIn()) session = sessionScope();
        co_await enforceSubscriptionAccess(previous, session);
        requireCurrentPlanPayment(scope, generation);
        if (model_.state().connected) co_return Status{};
        if (!currentAccessState().blocked() && subscriptionNodesRefreshGeneration_ == generation) {
            auto refreshed = co_await refreshManifestForConnection();
            if (!refreshed) co_return refreshed;
            requireCurrentPlanPayment(scope, generation);
            if (!model_.state().usingOfflineManifest) subscriptionNodesRefreshGeneration_.reset();
        }
        co_return Status{};
    } catch (const CancellationError&) {
        co_return Error("Cancellation", 0);
    }
}

// The manifest and node list fetched again before a connection or after a plan change, and
// the offline copy saved.
boost::asio::awaitable<Status> SubscriptionArea::refreshManifestForConnection() {
    const auto generation = model_.sessionGeneration();
    const auto current = [&] { return generation == model_.sessionGeneration() && model_.signedIn(); };
    const auto client = api();
    // A 401 is refreshed and retried once by the session itself.
    auto fetched = co_await model_.nodes().fetchManifestAndNodes(client);
    if (!fetched) {
        if (!current()) throw CancellationError();
        if (fallbackToOfflineManifest(fetched.error())) co_return Status{};
        co_return fetched.error();
    }
    if (!current()) throw CancellationError();
    auto& [manifest, nodeList] = *fetched;
    auto parsed = nodesFromResponse(nodeList);
    const auto& language = model_.state().language;
    if (json::asArray(manifest.if_contains("nodes")).empty() &&
        !(model_.canImportOwnNodes() && !model_.state().ownNodeImportRecord.nodes.empty())) {
        co_return Error("Runtime", 30,
                        localizedText(language, "刷新订阅后没有可用节点，请检查套餐或订阅。",
                                      "No available nodes after refreshing subscription. Check "
                                      "your plan or subscription.",
                                      "No hay nodos disponibles después de actualizar la "
                                      "suscripción. Revisa tu plan o suscripción.",
                                      "Nenhum nó disponível após atualizar a assinatura. Verifique "
                                      "seu plano ou assinatura.",
                                      "Tidak ada node yang tersedia setelah menyegarkan langganan. "
                                      "Periksa paket atau langganan Anda."));
    }
    saveOfflineManifestCache(manifest, std::nullopt);
    model_.set(&AppState::usingOfflineManifest, false);
    co_await reconcileOwnNodeEntitlement(manifest, std::move(parsed));
    if (!current()) throw CancellationError();
    model_.addLog("ok", localizedText(model_.state().language, "节点配置已刷新为最新 Reality 参数",
                                      "Node config refreshed with latest Reality parameters",
                                      "Configuración de nodos actualizada con los últimos "
                                      "parámetros de Reality",
                                      "Configuração de nós atualizada com os parâmetros Reality "
                                      "mais recentes",
                                      "Konfigurasi node diperbarui dengan parameter Reality "
                                      "terbaru"));
    co_return Status{};
}

Task SubscriptionArea::enforceSubscriptionAccess(SubscriptionAccessState previous,
                                                 std::optional<AccountSessionScope> scope) {
    if (scope && *scope != sessionScope()) co_return;
    const auto current = currentAccessState();
    if (!current.blocked()) co_return;
    const auto alive = alive_;
    clearOfflineArtifacts();
    if (model_.state().connected) co_await stopConnection();
    if (!*alive) co_return;
    if ((!scope || *scope == sessionScope()) &&
        SubscriptionAccessPolicy::shouldPresentPrompt(previous, current)) {
        showSubscriptionAccessToast(current);
    }
}

std::string SubscriptionArea::subscriptionAccessTitle(const SubscriptionAccessState& state) const {
    const auto& language = model_.state().language;
    if (state.kind == SubscriptionAccessKind::quotaExceeded) {
        return localizedText(
            language, "本期流量已用尽，代理服务已暂停",
            "This period's traffic has been used. Proxy service is paused.",
            "Se ha utilizado el tráfico de este período. El servicio de proxy está en pausa.",
            "O tráfego deste período foi utilizado. O serviço proxy está pausado.",
            "Lalu lintas periode ini telah digunakan. Layanan proxy dijeda.");
    }
    if (state.kind == SubscriptionAccessKind::expired) {
        return localizedText(language, "套餐已过期，代理服务已暂停",
                             "Your plan has expired. Proxy service is paused.",
                             "Tu plan ha caducado. El servicio de proxy está en pausa.",
                             "Seu plano expirou. O serviço proxy está pausado.",
                             "Paket Anda telah kedaluwarsa. Layanan proxy dijeda.");
    }
    return {};
}

void SubscriptionArea::showSubscriptionAccessToast(const SubscriptionAccessState& state) {
    if (!state.purchaseGuidanceEligible()) return;
    const auto& language = model_.state().language;
    const auto raw = model_.subscriptionRaw();
    const auto& queued = json::asArray(json::firstPresent(raw, {"queuedPlans", "queued_plans"}));
    std::optional<boost::json::object> next;
    std::string nextName;
    for (const auto& entry : queued) {
        const auto& plan = json::asObject(&entry);
        auto name = json::text(json::firstPresent(plan, {"planName", "plan_name", "name"}));
        if (!text::trimmed(name).empty()) {
            next = plan;
            nextName = std::move(name);
            break;
        }
    }
    std::string message = subscriptionAccessTitle(state);
    std::string button;
    if (next) {
        const auto start = OfflineAccessDate::parse(
            json::text(json::firstPresent(*next, {"startAt", "start_at"})));
        const auto time = start ? shortLocalDateTime(*start)
                                : localizedText(language, "计划生效时间", "the scheduled start time",
                                                "la fecha programada", "o horário programado",
                                                "waktu mulai terjadwal");
        const auto activation =
            nextName + localizedText(language, " 将于 ", " will activate automatically at ",
                                     " se activará automáticamente en ",
                                     " será ativado automaticamente em ", " akan aktif otomatis pada ") +
            time + localizedText(language, " 自动生效。", ".", ".", ".", ".");
        const auto followUp =
            state.kind == SubscriptionAccessKind::quotaExceeded
                ? localizedText(language, "若当前流量提前用尽，下一套餐将立即自动启用。",
                                "If the current traffic runs out first, the next plan will activate "
                                "automatically right away.",
                                "Si el tráfico actual se agota antes, el siguiente plan se activará "
                                "automáticamente de inmediato.",
                                "Se o tráfego atual se esgotar antes, o próximo plano será ativado "
                                "automaticamente de imediato.",
                                "Jika kuota saat ini habis lebih dulu, paket berikutnya akan langsung "
                                "aktif otomatis.")
                : localizedText(language, "已有待生效套餐，无需因本次到期重复续费。",
                                "A plan is already queued; no additional renewal is needed for this "
                                "expiry.",
                                "Ya hay un plan en espera; no necesitas renovar de nuevo por este "
                                "vencimiento.",
                                "Já existe um plano pendente; não é necessário renovar novamente por "
                                "este vencimento.",
                                "Paket sudah dalam antrean; tidak perlu memperpanjang lagi untuk masa "
                                "berlaku ini.");
        message += " " + activation + " " + followUp;
        button = localizedText(language, "查看待生效套餐", "View queued plans",
                               "Ver planes en espera", "Ver planos pendentes",
                               "Lihat paket tertunda");
    } else {
        button = localizedText(language, "立即订购套餐", "Purchase a plan now",
                               "Compra un plan ahora", "Adquira um plano agora",
                               "Beli paket sekarang");
    }
    model_.set(&AppState::toast, boost::json::object{{"id", makeUUIDString()},
                                                     {"level", "warn"},
                                                     {"message", message},
                                                     {"actionLabel", button},
                                                     {"actionPage", "plans"}});
    model_.addLog("warn", message);
}

}  // namespace tavrin
