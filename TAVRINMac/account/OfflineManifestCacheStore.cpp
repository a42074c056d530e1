/*
 * Keeps offline manifest records in the secret store, one item per scope, next to a list item that
 * names them. Item names are hashes and cannot be traced back to a scope, so the list is what lets
 * storedAccounts() find records without knowing their scopes. save() writes the record and then
 * adds its name, while deleteRecord() removes the record and then the name. load() also cleans up:
 * it deletes a record that it can read but not use.
 */
#include "TAVRINMac/account/OfflineManifestCacheStore.hpp"

#include "TAVRINMac/keychain/KeychainCredentialError.hpp"
#include "TAVRINMac/keychain/KeychainStringStore.hpp"
#include "TAVRINMacRoutingCore/account/OfflineAccessError.hpp"
#include "TAVRINMacRoutingCore/crypto/Crypto.hpp"
#include "TAVRINMacRoutingCore/text/Text.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include <array>
#include <utility>

namespace tavrin {

OfflineManifestCacheStore::OfflineManifestCacheStore(std::shared_ptr<SecretStore> secrets,
                                                     std::string service)
    : secrets_(std::move(secrets)), service_(std::move(service)) {}

// The zero bytes keep the three parts apart: without them, user "ab" with device "c" and user "a"
// with device "bc" would give the same name. The hash also keeps line breaks out of the name,
// which the line-based list depends on.
std::string OfflineManifestCacheStore::key(const OfflineAccessScope& scope) {
    std::string bytes = scope.normalizedAPIBase();
    bytes.push_back('\0');
    bytes += scope.userID;
    bytes.push_back('\0');
    bytes += scope.deviceID;

    return "manifest.v1." + crypto::sha256Hex(bytes);
}

// An absent, undecodable, foreign or no longer usable record ends in the deletion at the bottom,
// so a plain load can change the store. Deleting for an absent record also lets a leftover name in
// the list go.
std::optional<OfflineManifestCacheRecord> OfflineManifestCacheStore::load(
    const OfflineAccessScope& scope, std::chrono::system_clock::time_point now) const {
    if (!scope.isValid()) return std::nullopt;
    const KeychainStringStore item(secrets_, service_, key(scope));
    auto read = item.read();
    if (!read) {
        // A store that cannot be read right now (locked, busy, I/O) is no verdict on the
        // record; only content that is not text is.
        const auto failure = KeychainCredentialError::from(read.error());
        if (!failure || failure->statusCode() != secret_status::success) return std::nullopt;
    } else if (read->has_value()) {
        auto record = OfflineManifestCacheRecord::decode(**read);
        // The name already depends on the scope, but the record's own fields are compared as well,
        // so content that belongs to another user, device or server is not returned under this
        // name.
        if (record && trimmingSlashes(record->apiBase) == scope.normalizedAPIBase() &&
            record->userID == text::trimWhitespaceAndNewlines(scope.userID) &&
            record->deviceID == text::trimWhitespaceAndNewlines(scope.deviceID) &&
            record->isUsable(now)) {
            return record;
        }
    }
    (void)deleteRecord(item.account());
    return std::nullopt;
}

Status OfflineManifestCacheStore::save(const OfflineAccessScope& scope,
                                       const OfflineManifestCacheRecord& record) const {
    if (!scope.isValid()) return OfflineAccessError::storageFailure("incomplete scope").toError();
    const auto text = record.encoded();
    if (!text::isValidUTF8(text)) {
        return OfflineAccessError::storageFailure("encoded cache record is not UTF-8").toError();
    }
    const std::string account = key(scope);
    Status written = KeychainStringStore(secrets_, service_, account).write(text);
    // The name is listed after the record is written, so a failed write adds no entry. The result
    // of listing does not change the status returned.
    if (written) remember(account);
    return written;
}

Status OfflineManifestCacheStore::clear(const OfflineAccessScope& scope) const {
    // With an incomplete scope there is nothing to clear, so this counts as success, while save()
    // reports the same scope as an error.
    if (!scope.isValid()) return {};
    return deleteRecord(key(scope));
}

Status OfflineManifestCacheStore::deleteRecord(const std::string& account) const {
    Status deleted = KeychainStringStore(secrets_, service_, account).deleteItem();
    // The name stays listed when the deletion fails, so that the record can still be found and
    // removed later.
    if (deleted) forget(account);
    return deleted;
}

namespace {

// Must match the prefix that key() puts before the hash; otherwise the names written by remember()
// would be ignored when the list is read back.
constexpr std::string_view recordPrefix = "manifest.v1.";

// One record name a line; anything else in the list is ignored, so that a damaged list can never
// name another item.
std::vector<std::string> listedAccounts(const std::optional<std::string>& listText) {
    std::vector<std::string> accounts;
    if (!listText) return accounts;
    std::string_view rest = *listText;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        // A line with just the prefix names no record and is skipped, as are repeats: the lines
        // "manifest.v1.aa", "other" and "manifest.v1.aa" give one name.
        if (line.starts_with(recordPrefix) && line.size() > recordPrefix.size() &&
            std::find(accounts.begin(), accounts.end(), line) == accounts.end()) {
            accounts.emplace_back(line);
        }
        // The last line may lack its line break; substr() has then taken the whole rest, and the
        // loop must stop before the removal below.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return accounts;
}

// No names give an empty text, which forget() relies on to remove the list along with its last
// entry.
std::string listText(const std::vector<std::string>& accounts) {
    std::string out;
    for (const auto& account : accounts) out += account + "\n";
    return out;
}

}  // namespace

void OfflineManifestCacheStore::remember(const std::string& account) const {
    const KeychainStringStore list(secrets_, service_, std::string(indexAccount));
    auto read = list.read();
    if (!read) return;  // an unreadable list is left as it is rather than replaced
    // An absent list reads as no names, so the first save creates it.
    auto accounts = listedAccounts(*read);
    if (std::find(accounts.begin(), accounts.end(), account) != accounts.end()) return;
    accounts.push_back(account);
    (void)list.write(listText(accounts));
}

void OfflineManifestCacheStore::forget(const std::string& account) const {
    const KeychainStringStore list(secrets_, service_, std::string(indexAccount));
    auto read = list.read();
    if (!read || !*read) return;
    auto accounts = listedAccounts(*read);
    const auto found = std::find(accounts.begin(), accounts.end(), account);
    if (found == accounts.end()) return;
    // The rewritten list holds just the lines that listedAccounts() accepted, so stray lines
    // disappear here too.
    accounts.erase(found);
    // An empty text deletes the list.
    (void)list.write(listText(accounts));
}

std::vector<std::string> OfflineManifestCacheStore::storedAccounts(
    const std::shared_ptr<SecretStore>& secrets, std::string service) {
    auto read = KeychainStringStore(secrets, service, std::string(indexAccount)).read();
    if (!read || !*read) return {};
    auto accounts = listedAccounts(*read);
    // The list's own name comes last, so a caller that deletes the names in order still has the
    // list if it stops midway.
    accounts.emplace_back(indexAccount);
    return accounts;
}

}  // namespace tavrin
