#include "standins/service/ServiceRoutes.hpp"

#include <string>

namespace tavrin::standins::service {
namespace {

// "?status=N", "?empty=1", "?text=1", "?close=1" and "?slow=S" turn an echo into the failure
// a test needs.
StandinResponse shaped(const StandinRequest& request, StandinResponse answer) {
    if (request.queryValue("close") == "1") {
        StandinResponse closed;
        closed.closeWithoutAnswer = true;
        return closed;
    }
    if (const auto status = request.queryValue("status"); !status.empty()) {
        answer.status = static_cast<unsigned>(std::stoul(status));
    }
    if (request.queryValue("empty") == "1") {
        answer = StandinResponse::text(204, "");
    } else if (request.queryValue("text") == "1") {
        answer = StandinResponse::text(answer.status, "<html>not json</html>");
    }
    if (const auto slow = request.queryValue("slow"); !slow.empty()) {
        answer.delay = std::chrono::seconds(std::stoul(slow));
    }
    return answer;
}

}  // namespace

// The public IP-echo services and the connectivity check, answered by every API host so that
// the exit-IP test and the diagnostics stay on loopback. The address is the loopback one the
// request came from.
void registerEchoRoutes(ServiceRouteTable& routes, ServiceState&) {
    auto ipinfo = [](const ServiceRequest& request) {
        return shaped(request.http,
                      StandinResponse::json(200, R"({"ip":"127.0.0.1","country":"ZZ",)"
                                                 R"("region":"Loopback","city":"Local",)"
                                                 R"("org":"AS64496 Stand-in"})"));
    };
    routes.add(HostRole::api, "GET", "/json", ipinfo);
    auto geoip = [](const ServiceRequest& request) {
        return shaped(request.http,
                      StandinResponse::json(200, R"({"ip":"127.0.0.1","country_code":"zz",)"
                                                 R"("country":"Loopback","asn":64496,)"
                                                 R"("asn_organization":"Stand-in"})"));
    };
    routes.add(HostRole::api, "GET", "/geoip", geoip);
    auto trace = [](const ServiceRequest& request) {
        return shaped(request.http,
                      StandinResponse::text(200, "fl=1\nip=127.0.0.1\nloc=ZZ\ncolo=LCL\n"));
    };
    routes.add(HostRole::api, "GET", "/cdn-cgi/trace", trace);
    auto connectivity = [](const ServiceRequest& request) {
        return shaped(request.http, StandinResponse::text(204, ""));
    };
    routes.add(HostRole::api, "GET", "/generate_204", connectivity);
}

}  // namespace tavrin::standins::service
