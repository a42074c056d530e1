// Own-node import text to a record: each format at 0.4 MiB and at the 4 MiB limit, and hostile
// inputs of that size. The peak is the growth of the resident set's high-water mark during one
// import (the mark is reset before each).
#include "TAVRINMacRoutingCore/common/Base64.hpp"
#include "TAVRINMacRoutingCore/ownnodes/OwnNodeImportParser.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

namespace {

using tavrin::OwnNodeImportParser;
using tavrin::OwnNodeSourceType;

// Taken from the parser, so the full-size inputs follow its limit if that changes.
constexpr std::size_t kLimit = OwnNodeImportParser::maximumConfigurationBytes;
constexpr std::size_t kTenth = kLimit / 10;

// Pads the index to the eight digits of a UUID's first group: 42 gives
// 00000042-4a5b-4c6d-8e7f-9a0b1c2d3e4f. The `min` keeps the unsigned subtraction from wrapping
// around when the index has more than eight digits.
std::string uuidOf(std::size_t i) {
    std::string digits = std::to_string(i);
    return std::string(8 - std::min<std::size_t>(8, digits.size()), '0') + digits +
           "-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
}

// Share links of four schemes, about 200 bytes each, until `bytes`.
std::string links(std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        std::string line;
        const std::string host = "node-" + std::to_string(i) + ".example.net";
        // The schemes take turns, so every input of some length mixes them evenly. The index in
        // the host and in the password or UUID keeps the entries distinct.
        switch (i % 4) {
            case 0:
                line = "trojan://pass-" + std::to_string(i) + "@" + host + ":443?sni=" + host +
                       "&alpn=h2,http/1.1#Trojan%20" + std::to_string(i);
                break;
            case 1:
                line = "vless://" + uuidOf(i) + "@" + host +
                       ":443?security=reality&pbk=Wq7Tn2VbLx9Rk4Zc0HsJp6Ym3Ed8Fa1Uo5Gi_Nt-Kw2"
                       "&sid=3a9f1c7e&sni=www.example.com&fp=chrome&type=tcp#VLESS%20" +
                       std::to_string(i);
                break;
            case 2:
                // Only the method and password are encoded here, while the vmess link below
                // encodes its whole JSON object.
                line = "ss://" +
                       tavrin::base64::encode("chacha20-ietf-poly1305:pass-" + std::to_string(i)) +
                       "@" + host + ":8388#SS%20" + std::to_string(i);
                break;
            default:
                line = "vmess://" + tavrin::base64::encode(
                                        R"({"v":"2","ps":"VMess )" + std::to_string(i) +
                                        R"(","add":")" + host + R"(","port":"443","id":")" +
                                        uuidOf(i) + R"(","net":"ws","path":"/p","tls":"tls"})");
        }
        // The 1 is the newline. Testing before the append keeps the result within `bytes`; the
        // loop's own condition would let the last link run over.
        if (out.size() + line.size() + 1 > bytes) break;
        out += line;
        out += '\n';
    }
    return out;
}

// A Clash proxy list, about 840 bytes a proxy (5,000 in 4 MiB).
std::string clash(std::size_t bytes) {
    std::string out = "proxies:\n";
    const std::string padding(560, 'p');
    for (std::size_t i = 0;; ++i) {
        const std::string host = "node-" + std::to_string(i) + ".example.net";
        std::string entry =
            "  - name: Clash " + std::to_string(i) + "\n    type: vless\n    server: " + host +
            "\n    port: 443\n    uuid: " + uuidOf(i) + "\n    tls: true\n    servername: " + host +
            "\n    network: ws\n    udp: true\n    ws-opts:\n      path: /" + padding +
            "\n      headers:\n        Host: " + host + "\n    client-fingerprint: chrome\n";
        // The loop's only exit. The entry that would pass the limit is dropped whole, so the list
        // never ends in the middle of a proxy.
        if (out.size() + entry.size() > bytes) break;
        out += entry;
    }
    return out;
}

// V2Ray JSON outbounds, about 840 bytes each.
std::string outbounds(std::size_t bytes) {
    std::string out = R"({"outbounds":[)";
    const std::string padding(430, 'p');
    for (std::size_t i = 0;; ++i) {
        const std::string host = "node-" + std::to_string(i) + ".example.net";
        // The comma leads every entry but the first, so the array stays valid JSON wherever the
        // loop stops.
        std::string entry =
            std::string(i == 0 ? "" : ",") + R"({"tag":"JSON )" + std::to_string(i) +
            R"(","protocol":"vmess","settings":{"vnext":[{"address":")" + host +
            R"(","port":443,"users":[{"id":")" + uuidOf(i) +
            R"(","alterId":0,"security":"auto"}]}]},"streamSettings":{"network":"ws",)"
            R"("security":"tls","tlsSettings":{"serverName":")" +
            host + R"(","alpn":["h2","http/1.1"]},"wsSettings":{"path":"/)" + padding +
            R"(","headers":{"Host":")" + host + R"("}}}})";
        // The 2 reserves room for the closing "]}".
        if (out.size() + entry.size() + 2 > bytes) break;
        out += entry;
    }
    out += "]}";
    return out;
}

// The links whose base64 text fills `bytes`.
std::string base64Links(std::size_t bytes) {
    // Base64 turns 3 bytes into 4. For 4,194,304 bytes the links get at most 3,145,724, which
    // encode to at most 4,194,300, just inside the limit.
    return tavrin::base64::encode(links(bytes / 4 * 3 - 4));
}

// One anchor referred to again and again, each alias within the reader's alias budget.
std::string aliasBomb() {
    // `a` holds 10 scalars and `b` refers to it 101 times, so one `*b` stands for 1,010 scalars.
    // The proxy lines are 53 bytes each, about 79,000 of them, and would come to nearly 80 million
    // scalars if every alias were copied out.
    std::string out = "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [";
    for (int i = 0; i < 100; ++i) out += "*a, ";
    out += "*a]\nproxies:\n";
    // The margin of 64 is more than one 53-byte line, so the last append cannot pass the limit.
    while (out.size() + 64 < kLimit)
        out += "  - {type: trojan, server: t, port: 1, password: *b}\n";
    return out;
}

// The brackets are never closed, so the text gets deeper with every byte and ends at its deepest
// point.
std::string deepNesting(char open, std::size_t depth) {
    return std::string(depth, open);
}

// The fixed parts take 27 bytes, so the link ends 5 bytes below the limit, with no newline in it.
std::string oneLine() {
    return "trojan://" + std::string(kLimit - 32, 'a') + "@t.example.net:443";
}

// Each round grows the text by a third. Thirty rounds make it about 5,600 times longer, so at most
// 600 bytes become some 3.4 million, still below the limit; the cut matters only for a larger
// `times`.
std::string nestedBase64(int times) {
    std::string text = links(600);
    for (int i = 0; i < times; ++i) text = tavrin::base64::encode(text);
    return text.size() > kLimit ? text.substr(0, kLimit) : text;
}

// Reads a line such as "VmRSS:   1234 kB". The colon in the prefix rules out longer field names,
// and stol skips the blanks and stops at the unit. A field that is not found gives 0.
long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    }
    return 0;
}

// On Linux, writing 5 sets VmHWM back to the current resident size. Otherwise the mark would still
// hold the peak of earlier iterations and benchmarks.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void importText(benchmark::State& state, const std::string& text) {
    const auto now = std::chrono::system_clock::now();
    long peak = 0;
    std::size_t nodes = 0;
    for (auto _ : state) {
        // The /proc work is kept out of the time. The reset comes before the VmRSS reading, so
        // both start from the same resident size.
        state.PauseTiming();
        resetPeak();
        const long before = statusKiB("VmRSS");
        state.ResumeTiming();
        auto record = OwnNodeImportParser::parse(text, OwnNodeSourceType::configuration,
                                                 "configuration", "bench", now);
        benchmark::DoNotOptimize(record);
        state.PauseTiming();
        // Read while `record` is still alive, and the largest growth of all iterations is kept.
        // The record is destroyed at the end of the loop body, after timing has resumed, so
        // freeing it is part of the measured time.
        peak = std::max(peak, statusKiB("VmHWM") - before);
        // A refused import counts as 0 nodes and does not stop the run, so inputs that the parser
        // rejects are timed as well.
        nodes = record ? record->nodes.size() : 0;
        state.ResumeTiming();
    }
    state.counters["MiB"] = static_cast<double>(text.size()) / (1 << 20);
    state.counters["nodes"] = static_cast<double>(nodes);
    state.counters["peak_MiB"] = static_cast<double>(peak) / 1024;
}

// Each generator gets its own instantiation and so its own pair of static texts. Both sizes are
// built on the first call, before the timed loop, whichever one the argument picks.
template <std::string (*Make)(std::size_t)>
void BM_Format(benchmark::State& state) {
    static std::string small = Make(kTenth);
    static std::string full = Make(kLimit);
    importText(state, state.range(0) == 0 ? small : full);
}

void BM_Links(benchmark::State& state) {
    BM_Format<links>(state);
}
void BM_Clash(benchmark::State& state) {
    BM_Format<clash>(state);
}
void BM_JSONOutbounds(benchmark::State& state) {
    BM_Format<outbounds>(state);
}
void BM_Base64Links(benchmark::State& state) {
    BM_Format<base64Links>(state);
}

// The static text is built once, although the library may call the function several times while it
// settles the iteration count.
void BM_HostileAliasBomb(benchmark::State& state) {
    static const std::string text = aliasBomb();
    importText(state, text);
}
void BM_HostileDeepJSON(benchmark::State& state) {
    static const std::string text = deepNesting('[', 100'000);
    importText(state, text);
}
// The same brackets as the JSON case, but behind a YAML key, so the nesting starts inside a
// mapping value.
void BM_HostileDeepYAML(benchmark::State& state) {
    static const std::string text = "proxies: " + deepNesting('[', 100'000);
    importText(state, text);
}
void BM_HostileOneLine(benchmark::State& state) {
    static const std::string text = oneLine();
    importText(state, text);
}
void BM_HostileBase64Nested30(benchmark::State& state) {
    static const std::string text = nestedBase64(30);
    importText(state, text);
}

// 0: 0.4 MiB, 1: 4 MiB.
BENCHMARK(BM_Links)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Clash)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JSONOutbounds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64Links)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// The hostile cases take no argument, since each builds one text of fixed size.
BENCHMARK(BM_HostileAliasBomb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileDeepJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileDeepYAML)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileOneLine)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileBase64Nested30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
