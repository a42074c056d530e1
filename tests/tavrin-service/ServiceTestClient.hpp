#pragma once
// A blocking HTTP/1.1 and WebSocket client for loopback tests of the controller front.
#include "support/LoopbackPorts.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

struct TestResponse {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool failed = false;  // the exchange itself failed
    std::string error;

    // Returns the first match only; repeated fields have to be read from headers. The sizes are
    // compared first because std::equal takes no end for name and would read past it.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (key.size() == name.size() &&
                std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) ==
                           std::tolower(static_cast<unsigned char>(b));
                })) {
                return value;
            }
        }
        return std::nullopt;
    }
};

struct TestRequest {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
};

// One connection; requests on it use keep-alive.
class TestConnection {
public:
    explicit TestConnection(std::uint16_t port) : socket_(context_) {
        boost::system::error_code error;
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
        connected_ = !error;
    }
    // Tells how the connect in the constructor went; a later error on the socket does not change
    // it.
    bool connected() const { return connected_; }
    boost::asio::ip::tcp::socket& socket() { return socket_; }

    TestResponse send(const TestRequest& request) {
        namespace http = boost::beast::http;
        TestResponse result;
        if (!connected_) {
            result.failed = true;
            result.error = "not connected";
            return result;
        }
        http::request<http::string_body> message{http::string_to_verb(request.method),
                                                 request.target, 11};
        // Beast keeps no text for a verb it does not know, so a made-up method is put back as a
        // string.
        if (message.method() == http::verb::unknown) message.method_string(request.method);
        message.set(http::field::host, "127.0.0.1");
        // Insert adds and does not replace, so a name listed twice is sent twice.
        for (const auto& [name, value] : request.headers) message.insert(name, value);
        if (request.body) {
            message.body() = *request.body;
            message.prepare_payload();
        }
        boost::system::error_code error;
        http::write(socket_, message, error);
        if (!error) {
            http::response_parser<http::string_body> parser;
            parser.body_limit(256 * 1024 * 1024);
            // An answer to HEAD may announce a length but carries no body; without this the read
            // would wait for it.
            if (message.method() == http::verb::head) parser.skip(true);
            // The read may take in more than one message, so the buffer outlives the call and
            // keeps the surplus.
            http::read(socket_, buffer_, parser, error);
            if (!error) {
                const auto& response = parser.get();
                result.status = response.result_int();
                for (const auto& field : response) {
                    result.headers.emplace_back(std::string(field.name_string()),
                                                std::string(field.value()));
                }
                result.body = response.body();
                return result;
            }
        }
        result.failed = true;
        result.error = error.message();
        return result;
    }

    // Sends a request and reads only the answer's header and what arrived with it.
    boost::beast::flat_buffer& buffer() { return buffer_; }

private:
    // Declared before the socket, which is built on it and must be destroyed first.
    boost::asio::io_context context_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    bool connected_ = false;
};

inline TestResponse sendOnce(std::uint16_t port, const TestRequest& request) {
    TestConnection connection(port);
    return connection.send(request);
}

inline std::pair<std::string, std::string> bearer(const std::string& secret) {
    return {"Authorization", "Bearer " + secret};
}

// Whether something accepts connections on the port right now.
inline bool portAccepts(std::uint16_t port) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    boost::system::error_code error;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, error);
    return !error;
}

}  // namespace tavrin::testing
