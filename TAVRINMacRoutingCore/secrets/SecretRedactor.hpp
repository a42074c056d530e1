#pragma once
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// Puts the marker over secrets before a line is logged, shown or copied: over the secrets held
// now (as given, percent-encoded and JSON-escaped, ASCII case ignored) and over the shapes that
// carry one whatever it is (a Bearer token, an Authorization header, a URL's password, a
// token-like query parameter or JSON/YAML member, a JWT). Overlapping matches become one marker,
// so the longest secret wins over one it starts with. Time is linear in the text; the secrets'
// matcher is built once per set.
class SecretRedactor {
public:
    static constexpr std::string_view marker = "[redacted]";
    // Shorter secrets would redact ordinary text (an empty one, everything); the shapes still
    // cover where such a secret is usually written.
    static constexpr std::size_t minimumSecretLength = 4;

    SecretRedactor();
    explicit SecretRedactor(const std::set<std::string>& secrets);

    std::string redact(std::string_view text) const;

private:
    struct Node {
        std::vector<std::pair<unsigned char, int>> next;
        int fail = 0;
        // The longest secret form that ends here, through the fail links; 0 for none.
        std::size_t longest = 0;
    };

    void addPattern(std::string_view pattern);
    void link();
    int step(int state, unsigned char c) const;
    void markSecrets(std::string_view text, std::vector<std::size_t>& startOfEnd) const;

    std::vector<Node> nodes_;
};

}  // namespace tavrin
