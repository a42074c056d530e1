#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::webview {

// The test-page ad's image, fetched by the model and served to the page on the page's own
// scheme (the page's policy lets images come only from there).
class AdMediaStore {
public:
    struct Media {
        std::string type;
        std::string bytes;
        std::string sourceURL;  // where it was fetched from
    };

    static AdMediaStore& shared();

    // Replaces the held image; returns the address the page loads it from.
    std::string put(std::int64_t adID, Media media);
    std::optional<Media> media(std::int64_t adID) const;
    // The held image's address when it came from `sourceURL`.
    std::optional<std::string> address(std::int64_t adID, std::string_view sourceURL) const;
    // The ad a "tavrin-app://app/ad-media/<id>" address names.
    static std::optional<std::int64_t> adID(std::string_view url);

private:
    struct State;
    State& state() const;
};

}  // namespace tavrin::webview
