/*
 * Answers DNS queries as JSON from an in-memory table, over TLS with a certificate that the
 * constructor has issued by a fresh test authority. A client has to trust rootPEM() to connect to
 * server(). Records go in through add(), and answer() looks them up anew for each request, so a
 * test can add them after the server has started. mu_ guards the table between the two.
 */
#pragma once
// A DNS-over-HTTPS resolver of the DNS JSON format for tests, over the loopback HTTPS server.
#include "standins/common/LoopbackHTTPServer.hpp"
#include "standins/common/TestCertificateAuthority.hpp"

#include <boost/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::service::testing {

// The route handlers capture `this`. The mutex member rules out copying and moving, so the
// captured pointer cannot be left behind by a move.
class DoHStandin {
public:
    // Serves "/resolve" and "/dns-query" on `address` (port 0: any) with a certificate for
    // `names`, issued by an authority of its own.
    DoHStandin(std::vector<std::string> names, std::string address = "127.0.0.1",
               std::uint16_t port = 0) {
        auto ca = standins::TestCertificateAuthority::create("DoH Test Root");
        if (!ca) throw std::runtime_error(ca.error().localizedDescription);
        auto leaf = ca->issue(names);
        if (!leaf) throw std::runtime_error(leaf.error().localizedDescription);
        rootPEM_ = ca->certificatePEM();
        standins::LoopbackHTTPServer::Options options;
        options.tls = standins::LoopbackHTTPServer::TLS{leaf->certificatePEM, leaf->privateKeyPEM};
        options.address = std::move(address);
        options.port = port;
        auto server = standins::LoopbackHTTPServer::start(std::move(options));
        if (!server) throw std::runtime_error(server.error().localizedDescription);
        server_ = std::move(*server);
        for (const char* path : {"/resolve", "/dns-query"}) {
            server_->route("GET", path,
                           [this](const standins::StandinRequest& r) { return answer(r); });
        }
    }

    // Records of `type` (1 or 28) for `name`.
    void add(const std::string& name, int type, const std::string& data) {
        std::lock_guard lock(mu_);
        // A second record of the same name and type does not replace the first: both are returned,
        // in the order they were added.
        records_[name].push_back({type, data});
    }

    standins::LoopbackHTTPServer& server() { return *server_; }
    const std::string& rootPEM() const { return rootPEM_; }

private:
    // Returns the first value of `key`, as it stands in the query, or an empty string. For
    // "name=a.example&type=AAAA" and "type", the first pair ends at 14, the search goes on at 15
    // and yields "AAAA".
    static std::string parameter(const std::string& query, const std::string& key) {
        std::size_t pos = 0;
        while (pos <= query.size()) {
            // For the last pair find() gives npos, which min() cuts to the length; `pos` then
            // becomes length + 1 and ends the loop.
            const std::size_t end = std::min(query.find('&', pos), query.size());
            const std::string pair = query.substr(pos, end - pos);
            if (pair.rfind(key + "=", 0) == 0) return pair.substr(key.size() + 1);
            pos = end + 1;
        }
        return {};
    }

    standins::StandinResponse answer(const standins::StandinRequest& request) {
        const std::string name = parameter(request.query, "name");
        // Just the text "AAAA" selects 28; a missing type or another value is answered as 1.
        const int type = parameter(request.query, "type") == "AAAA" ? 28 : 1;
        boost::json::array records;
        {
            std::lock_guard lock(mu_);
            // operator[] inserts an empty entry for an unknown name, so even this lookup writes to
            // the map and needs the lock.
            for (const auto& [recordType, data] : records_[name]) {
                if (recordType != type) continue;
                records.push_back(boost::json::object{
                    {"name", name + "."}, {"type", recordType}, {"TTL", 60}, {"data", data}});
            }
        }
        // Status 3 is NXDOMAIN. It is also the answer when the name has records of the other type
        // only; the HTTP status stays 200.
        boost::json::object body{{"Status", records.empty() ? 3 : 0}, {"TC", false}};
        if (!records.empty()) body["Answer"] = std::move(records);
        return standins::StandinResponse::json(200, boost::json::serialize(body));
    }

    std::unique_ptr<standins::LoopbackHTTPServer> server_;
    std::string rootPEM_;
    std::mutex mu_;
    std::map<std::string, std::vector<std::pair<int, std::string>>> records_;
};

}  // namespace tavrin::service::testing
