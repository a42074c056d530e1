/*
 * Holds one ad image in memory for the whole process and hands out addresses for it. put()
 * replaces the image and returns an address with a version; adID() turns such an address back into
 * the id by which media() finds the bytes. All instances share one static state, guarded by its
 * mutex.
 */
#include "TAVRINMac/webview/AdMediaStore.hpp"

#include <charconv>
#include <map>
#include <mutex>

namespace tavrin::webview {
namespace {

constexpr std::string_view prefix = "tavrin-app://app/ad-media/";

}  // namespace

struct AdMediaStore::State {
    mutable std::mutex lock;
    std::map<std::int64_t, Media> media;
    std::uint64_t version = 0;
    std::map<std::int64_t, std::uint64_t> versions;
};

AdMediaStore& AdMediaStore::shared() {
    static AdMediaStore store;
    return store;
}

AdMediaStore::State& AdMediaStore::state() const {
    static State held;
    return held;
}

std::string AdMediaStore::put(std::int64_t adID, Media media) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    // One image is enough: the page shows one ad at a time.
    s.media.clear();
    s.media[adID] = std::move(media);
    // The counter runs over all ads and does not go back, so a new image gets a new address and a
    // cached one is not shown for it: ad 7 gets "7?v=1", then "7?v=2".
    s.versions[adID] = ++s.version;
    return std::string(prefix) + std::to_string(adID) + "?v=" + std::to_string(s.version);
}

std::optional<AdMediaStore::Media> AdMediaStore::media(std::int64_t adID) const {
    auto& s = state();
    std::lock_guard guard(s.lock);
    const auto found = s.media.find(adID);
    if (found == s.media.end()) return std::nullopt;
    // A copy, because put() may drop the held image as soon as the lock is released.
    return found->second;
}

std::optional<std::string> AdMediaStore::address(std::int64_t adID,
                                                 std::string_view sourceURL) const {
    auto& s = state();
    std::lock_guard guard(s.lock);
    const auto found = s.media.find(adID);
    if (found == s.media.end() || found->second.sourceURL != sourceURL) return std::nullopt;
    return std::string(prefix) + std::to_string(adID) + "?v=" + std::to_string(s.versions[adID]);
}

std::optional<std::int64_t> AdMediaStore::adID(std::string_view url) {
    if (!url.starts_with(prefix)) return std::nullopt;
    url.remove_prefix(prefix.size());
    const auto end = url.find_first_of("?#");
    const auto digits = url.substr(0, end);
    std::int64_t id = 0;
    const auto [at, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole part before "?" or "#" must be a positive number: "7?v=2" gives 7, while "", "0",
    // "-3", "7/x" and a number too large for 64 bits give nothing.
    if (error != std::errc() || at != digits.data() + digits.size() || id < 1) return std::nullopt;
    return id;
}

}  // namespace tavrin::webview
