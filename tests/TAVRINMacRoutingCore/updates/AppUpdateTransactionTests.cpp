/*
 * Exercises an update transaction from its written record to its end, on real files in temporary
 * folders. Each scenario builds an UpdateFolder, whose tx record names the install and its sibling
 * paths, brings the folder to some state, calls one transaction step and checks both the result
 * and what is left on disk. A record is persisted, the candidate is exchanged with the install,
 * the relaunched app writes a confirmation, and then commit keeps the candidate or rollback
 * restores the previous tree. Refusals matter as much as successes, so many checks assert that a
 * failed step left the trees alone.
 */
#include "TAVRINMacRoutingCore/updates/AppUpdateTransaction.hpp"

#include "support/UpdateFolder.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>

namespace tavrin::testing {
namespace {

namespace fs = std::filesystem;
using Kind = AppUpdateTransactionError::Kind;
using Phase = AppUpdateTransactionPhase;

// Each case starts from a valid record and changes one aspect, so a wrong verdict points at a
// single rule. The check compares the recorded paths with one another and with the identifier, and
// also covers the token, the bundle identifiers and the helper digest.
TEST(AppUpdateTransactionLayout, HoldsOnlyForOneInstallAndItsOwnSiblings) {
    struct Case {
        const char* name;
        std::function<void(AppUpdateTransaction&, const fs::path& folder)> change;
        bool valid;
    };
    const Case cases[] = {
        {"as made", [](AppUpdateTransaction&, const fs::path&) {}, true},
        {"identifier in lower case, siblings named by it",
         [](AppUpdateTransaction& t, const fs::path&) {
             // The record is rebuilt through named() because the sibling paths contain the
             // identifier. The other fields are copied over, so the letter case of the identifier
             // is the only difference from a valid record.
             std::string lower = t.identifier;
             for (char& c : lower) c = static_cast<char>(std::tolower(c));
             auto renamed = AppUpdateTransaction::named(t.applicationURL, lower);
             renamed.authenticationToken = t.authenticationToken;
             renamed.originalIdentity = t.originalIdentity;
             renamed.candidateIdentity = t.candidateIdentity;
             renamed.helperSHA256 = t.helperSHA256;
             t = renamed;
         },
         true},
        {"install reached through a linked folder",
         [](AppUpdateTransaction& t, const fs::path& folder) {
             // Only the install path goes through the link, while the siblings keep the direct
             // path. The layout therefore has to hold by the real folder and not by the spelling
             // of the path.
             fs::create_directory_symlink(folder, folder.parent_path() / "linked");
             t.applicationURL = folder.parent_path() / "linked" / "TAVRIN";
         },
         true},
        {"identifier not a UUID",
         [](AppUpdateTransaction& t, const fs::path&) { t.identifier = "x"; }, false},
        {"token not a UUID",
         [](AppUpdateTransaction& t, const fs::path&) { t.authenticationToken = "secret"; }, false},
        {"install named otherwise",
         [](AppUpdateTransaction& t, const fs::path& folder) {
             t.applicationURL = folder / "TAVRIN 2";
         },
         false},
        {"install name in another case",
         [](AppUpdateTransaction& t, const fs::path& folder) {
             // The install name is compared with exact letter case, unlike the identifier, which
             // may be in lower case.
             t.applicationURL = folder / "tavrin";
         },
         false},
        {"foreign bundle identifier",
         [](AppUpdateTransaction& t, const fs::path&) {
             t.candidateIdentity.bundleIdentifier = "com.other.app";
         },
         false},
        {"upper-case digest",
         [](AppUpdateTransaction& t, const fs::path&) {
             for (char& c : t.helperSHA256) c = static_cast<char>(std::toupper(c));
         },
         false},
        {"short digest",
         [](AppUpdateTransaction& t, const fs::path&) { t.helperSHA256.pop_back(); }, false},
        {"staged tree in another folder",
         [](AppUpdateTransaction& t, const fs::path& folder) {
             // The file name stays correct and only the parent folder changes, which shows that
             // the name alone does not make a sibling valid. Staged and installed trees must share
             // a folder.
             t.stagedApplicationURL = folder.parent_path() / t.stagedApplicationURL.filename();
         },
         false},
        {"confirmation under another name",
         [](AppUpdateTransaction& t, const fs::path& folder) {
             // The folder and the identifier are right here and only the ending differs, so the
             // whole file name has to match.
             t.confirmationURL = folder / (".TAVRIN-update-" + t.identifier + ".ok");
         },
         false},
    };
    for (const auto& c : cases) {
        // A new folder for each case keeps links and other changes on disk from reaching the next
        // one.
        UpdateFolder f;
        AppUpdateTransaction t = f.tx;
        c.change(t, f.folder);
        EXPECT_EQ(t.hasValidPathLayout(), c.valid) << c.name;
    }
}

TEST(AppUpdateTransactionLayout, ARecordWithoutIdentitiesIsNeverWritten) {
    UpdateFolder f;
    // named() fills in the paths and a token but no identities or helper digest, so its result is
    // not yet a record that persist() accepts.
    auto bare = AppUpdateTransaction::named(f.app, makeUUIDString());
    auto persisted = bare.persist();
    ASSERT_FALSE(persisted.ok());
    EXPECT_EQ(persisted.error().localizedDescription, "The update transaction is invalid.");
    // The refusal comes before the manifest is created, so no partial file is left for a later
    // load to find.
    EXPECT_FALSE(fs::exists(bare.manifestURL));
}

TEST(AppUpdateTransactionManifest, RoundTripsAsAPrivateSortedDocument) {
    UpdateFolder f;
    ASSERT_TRUE(f.tx.persist().ok());
    // Readable and writable by the owner only.
    EXPECT_EQ(modeOf(f.tx.manifestURL), 0600u);
    const std::string text = readFile(f.tx.manifestURL);
    // Position 1 is directly after the opening brace, so the document has no leading white space
    // and this key comes first. Together with the next check this pins the sorted key order.
    EXPECT_EQ(text.find("\"applicationURL\""), 1u);
    EXPECT_LT(text.find("\"phase\""), text.find("\"stagedApplicationURL\""));
    auto loaded = AppUpdateTransaction::load(f.tx.manifestURL, f.tx.authenticationToken);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(*loaded, f.tx);
    // The last argument is "-" and not the token, which the relaunched app receives on standard
    // input. This keeps the token out of the process arguments.
    EXPECT_EQ(f.tx.launchConfirmationArguments(),
              (std::vector<std::string>{"--confirm-update", f.tx.manifestURL.string(), "-"}));
}

TEST(AppUpdateTransactionManifest, PathsWithSpacesAndPercentSignsSurviveTheURLForm) {
    TempDir temp;
    // The space and the percent sign both need escaping in a URL: "My Apps 100%" is stored as
    // "My%20Apps%20100%25". If the percent sign stayed bare, decoding could misread it as the
    // start of an escape.
    const fs::path folder = temp.path() / "My Apps 100%";
    fs::create_directories(folder);
    auto t = AppUpdateTransaction::named(folder / "TAVRIN", makeUUIDString());
    // These are the fields named() leaves open. The digest only needs the right form, 64
    // lower-case hex digits, because persist() does not look for the helper itself; none exists in
    // this folder.
    t.originalIdentity = appIdentity("1", "1");
    t.candidateIdentity = appIdentity("2", "2");
    t.helperSHA256 = std::string(64, 'a');
    ASSERT_TRUE(t.persist().ok());
    EXPECT_NE(readFile(t.manifestURL).find("My%20Apps%20100%25"), std::string::npos);
    // Passing nullopt skips the token comparison, but the other manifest checks still apply.
    auto loaded = AppUpdateTransaction::load(t.manifestURL, std::nullopt);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded->applicationURL, folder / "TAVRIN");
}

TEST(AppUpdateTransactionManifest, LoadRefusesEverythingButTheUntouchedManifest) {
    struct Case {
        const char* name;
        // Changes the disk; gives the location to load and the token to present.
        std::function<std::pair<fs::path, std::optional<std::string>>(UpdateFolder&)> change;
        bool loads;
    };
    // The assertion that the old text is present keeps a refusal case from running on an unedited
    // manifest. It also ties these cases to the exact spelling of the compact document.
    auto replaceIn = [](const fs::path& file, const std::string& from, const std::string& to) {
        std::string text = readFile(file);
        const auto at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        writeFile(file, text);
    };
    const Case cases[] = {
        {"as written, with its token",
         [](UpdateFolder& f) {
             return std::pair{f.tx.manifestURL, std::optional(f.tx.authenticationToken)};
         },
         true},
        {"as written, no token asked",
         [](UpdateFolder& f) {
             return std::pair{f.tx.manifestURL, std::optional<std::string>()};
         },
         true},
        {"token in another case",
         [](UpdateFolder& f) {
             // The token must match byte for byte. Letter case is not folded, although both
             // spellings name the same UUID.
             std::string lower = f.tx.authenticationToken;
             for (char& c : lower) c = static_cast<char>(std::tolower(c));
             return std::pair{f.tx.manifestURL, std::optional(lower)};
         },
         false},
        {"phase in another case",
         [&](UpdateFolder& f) {
             replaceIn(f.tx.manifestURL, "\"prepared\"", "\"Prepared\"");
             return std::pair{f.tx.manifestURL, std::optional<std::string>()};
         },
         false},
        {"no phase",
         [&](UpdateFolder& f) {
             // The trailing comma goes with the key, so the text remains well-formed JSON and the
             // refusal is due to the absent phase and not to a syntax error.
             replaceIn(f.tx.manifestURL, "\"phase\":\"prepared\",", "");
             return std::pair{f.tx.manifestURL, std::optional<std::string>()};
         },
         false},
        {"digest upper-cased by hand",
         [&](UpdateFolder& f) {
             std::string upper = f.tx.helperSHA256;
             for (char& c : upper) c = static_cast<char>(std::toupper(c));
             // The digest is accepted in lower case only, so a rewritten manifest is refused even
             // though the hex value is the same.
             replaceIn(f.tx.manifestURL, f.tx.helperSHA256, upper);
             return std::pair{f.tx.manifestURL, std::optional<std::string>()};
         },
         false},
        {"staged tree moved elsewhere by an edit",
         [&](UpdateFolder& f) {
             // Dropping "Apps/" turns a path ending in Apps/.TAVRIN-stage-X into one ending in
             // .TAVRIN-stage-X, one folder higher. Loading thus applies the sibling rule to paths
             // read from disk too.
             replaceIn(f.tx.manifestURL, "Apps/.TAVRIN-stage-", ".TAVRIN-stage-");
             return std::pair{f.tx.manifestURL, std::optional<std::string>()};
         },
         false},
        {"truncated",
         [](UpdateFolder& f) {
             const std::string text = readFile(f.tx.manifestURL);
             writeFile(f.tx.manifestURL, text.substr(0, text.size() / 2));
             return std::pair{f.tx.manifestURL, std::optional<std::string>()};
         },
         false},
        {"renamed in its folder",
         [](UpdateFolder& f) {
             // The new name has the usual pattern with a fresh identifier, and the contents are
             // unchanged. Loading fails because the record inside belongs to a different manifest
             // location.
             const fs::path other = f.folder / (".TAVRIN-update-" + makeUUIDString() + ".json");
             fs::rename(f.tx.manifestURL, other);
             return std::pair{other, std::optional<std::string>()};
         },
         false},
        {"read through a link",
         [](UpdateFolder& f) {
             // The contents and the requested path are both right, so only the link at the
             // manifest's place can cause the refusal.
             const fs::path real = f.temp.path() / "real.json";
             fs::rename(f.tx.manifestURL, real);
             fs::create_symlink(real, f.tx.manifestURL);
             return std::pair{f.tx.manifestURL, std::optional<std::string>()};
         },
         false},
        {"missing",
         [](UpdateFolder& f) {
             fs::remove(f.tx.manifestURL);
             return std::pair{f.tx.manifestURL, std::optional<std::string>()};
         },
         false},
    };
    for (const auto& c : cases) {
        UpdateFolder f;
        // The manifest has to exist before the case runs, since the changes edit, move or delete
        // it.
        ASSERT_TRUE(f.tx.persist().ok());
        auto [location, token] = c.change(f);
        auto loaded = AppUpdateTransaction::load(location, token);
        EXPECT_EQ(loaded.ok(), c.loads) << c.name;
        if (!loaded.ok()) {
            // All refusals share one kind, so a caller cannot tell a missing manifest from an
            // edited one or a wrong token by it.
            EXPECT_TRUE(isTransactionError(loaded.error(), Kind::invalidManifest)) << c.name;
        }
    }
}

TEST(AppUpdateTransactionHelper, OnlyTheRecordedExecutableCopyPasses) {
    struct Case {
        const char* name;
        std::function<void(UpdateFolder&)> change;
        bool valid;
    };
    // Staging has already recorded the helper's digest in the transaction. The cases then break
    // the content, the permission bits or the file type separately, because a matching digest
    // alone is not enough.
    const Case cases[] = {
        {"as staged", [](UpdateFolder&) {}, true},
        {"changed after staging",
         [](UpdateFolder& f) { writeFile(f.tx.helperExecutableURL, "#!/bin/sh\nexit 1\n"); },
         false},
        {"not executable", [](UpdateFolder& f) { ::chmod(f.tx.helperExecutableURL.c_str(), 0644); },
         false},
        {"setuid", [](UpdateFolder& f) { ::chmod(f.tx.helperExecutableURL.c_str(), 04755); },
         false},
        {"a link to a good copy",
         [](UpdateFolder& f) {
             // The copy has the same bytes and is executable, so it would pass if the check
             // followed the link. The helper must be a regular file at its recorded path.
             const fs::path copy = f.temp.path() / "helper-copy";
             fs::copy_file(f.tx.helperExecutableURL, copy);
             ::chmod(copy.c_str(), 0755);
             fs::remove(f.tx.helperExecutableURL);
             fs::create_symlink(copy, f.tx.helperExecutableURL);
         },
         false},
        {"missing", [](UpdateFolder& f) { fs::remove(f.tx.helperExecutableURL); }, false},
    };
    for (const auto& c : cases) {
        UpdateFolder f;
        c.change(f);
        auto checked = f.tx.validateHelper();
        EXPECT_EQ(checked.ok(), c.valid) << c.name;
        if (!checked.ok()) {
            // The message is the same for each cause and names neither the path nor the failed
            // check.
            EXPECT_EQ(checked.error().localizedDescription,
                      "The update relaunch helper failed integrity validation.")
                << c.name;
        }
    }
}

TEST(AppUpdateTransactionText, DestinationHidesOnlyTheHomeFolder) {
    UpdateFolder f;
    AppUpdateTransaction t = f.tx;
    // The home folder is matched by whole path components. "/home/ab/TAVRIN" begins with the text
    // "/home/a" but lies in another folder, so it stays as it is.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/a", "~"},
        {"/home/a/.local/share/tavrin-app/TAVRIN", "~/.local/share/tavrin-app/TAVRIN"},
        {"/home/ab/TAVRIN", "/home/ab/TAVRIN"},
    };
    for (const auto& [path, expected] : cases) {
        t.applicationURL = path;
        EXPECT_EQ(t.sanitizedDestination("/home/a"), expected) << path;
    }
    // The detail is appended to the general message of its kind after a colon. Converting to the
    // general error and back must restore both kind and detail, since callers use that form to
    // recognise transaction errors.
    const AppUpdateTransactionError exchange{
        Kind::recoveryFailed,
        "the candidate and previous app could not be exchanged atomically (errno 18)"};
    EXPECT_EQ(exchange.toError().localizedDescription,
              "The update transaction could not be recovered: the candidate and previous app "
              "could not be exchanged atomically (errno 18)");
    EXPECT_EQ(AppUpdateTransactionError::from(exchange.toError()), exchange);
}

TEST(AppUpdateTransactionDurability, TreesAreFlushedWithoutFollowingLinks) {
    UpdateFolder f;
    // Opening the target of the first link would fail, and following the second would lead the
    // walk out of the staged tree. Success with both present shows that links are left unfollowed.
    fs::create_symlink("/nonexistent/outside", f.app / "bin" / "dangling");
    fs::create_symlink("/etc", f.app / "share" / "etc");
    EXPECT_TRUE(AppUpdateTransaction::synchronizeTree(f.app).ok());
    // A missing root is an error and not an empty tree; otherwise a caller could take an absent
    // app for one that has been flushed.
    auto missing = AppUpdateTransaction::synchronizeTree(f.folder / "none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().userInfoText("detail"), "could not enumerate the staged app");
}

TEST(AppUpdateTransactionMoves, ExchangeAndNoReplaceMoveAreAtomic) {
    UpdateFolder f;
    f.stageCandidate();
    // Both paths hold a tree before the call and each holds the other's tree afterwards, so the
    // install path is not left empty between two renames.
    ASSERT_EQ(exchangeAtomically(f.app, f.tx.stagedApplicationURL), 0);
    EXPECT_TRUE(f.appIs(f.candidate));
    EXPECT_EQ(fakeTreeSeal(f.tx.stagedApplicationURL), f.previous);
    // Never over something.
    EXPECT_FALSE(moveNoReplace(f.tx.stagedApplicationURL, f.app).ok());
    // The refused move must leave the occupied destination as it was, with the candidate still
    // there.
    EXPECT_TRUE(f.appIs(f.candidate));
    // An exchange needs an existing entry on both sides, so it cannot stand in for a plain move
    // into an empty place.
    EXPECT_NE(exchangeAtomically(f.app, f.folder / "missing"), 0);
}

// ---- Confirmation

TEST(AppUpdateLaunchConfirmation, CountsOnlyTheExactTokenInAFileOfItsOwn) {
    struct Case {
        const char* name;
        std::function<void(UpdateFolder&)> write;
        bool confirmed;
    };
    // The file has to consist of the token and nothing else. Even a trailing line feed makes it
    // invalid, so a writer must not end the line.
    const Case cases[] = {
        {"the token",
         [](UpdateFolder& f) { writeFile(f.tx.confirmationURL, f.tx.authenticationToken); }, true},
        {"the token and a line feed",
         [](UpdateFolder& f) { writeFile(f.tx.confirmationURL, f.tx.authenticationToken + "\n"); },
         false},
        {"another token",
         [](UpdateFolder& f) { writeFile(f.tx.confirmationURL, makeUUIDString()); }, false},
        {"the token after 64 other bytes",
         [](UpdateFolder& f) {
             // A UUID takes 36 characters, so this file has 100 bytes with the token at the end.
             // Neither searching for the token nor trimming white space would be correct.
             writeFile(f.tx.confirmationURL, std::string(64, ' ') + f.tx.authenticationToken);
         },
         false},
        {"a link to a file holding the token",
         [](UpdateFolder& f) {
             writeFile(f.temp.path() / "elsewhere", f.tx.authenticationToken);
             // The linked file holds exactly the right token, so the case fails only because the
             // confirmation itself is a link.
             fs::create_symlink(f.temp.path() / "elsewhere", f.tx.confirmationURL);
         },
         false},
        {"nothing", [](UpdateFolder&) {}, false},
    };
    for (const auto& c : cases) {
        UpdateFolder f;
        c.write(f);
        EXPECT_EQ(f.tx.isLaunchConfirmed(), c.confirmed) << c.name;
    }
}

TEST(AppUpdateLaunchConfirmation, TheRelaunchedTreeConfirmsOnlyItsOwnTransaction) {
    UpdateFolder f;
    f.installCandidate();
    const std::string token = f.tx.authenticationToken;
    auto confirm = [&](std::vector<std::string> arguments, std::optional<std::string> input,
                       std::optional<fs::path> running) {
        // The result has three outcomes: true when confirmed, false when the arguments contain no
        // complete request, and an error when a request was made but refused.
        return AppUpdateTransaction::confirmLaunchIfRequested(arguments, input, running,
                                                              f.verifier);
    };
    const std::string manifest = f.tx.manifestURL.string();
    // Not asked: nothing read or written.
    EXPECT_FALSE(*confirm({"TAVRINMac"}, token, f.app));
    // An incomplete request counts as an ordinary launch, not as an error. The flag, the manifest
    // path and the "-" are all needed before the token is looked at.
    EXPECT_FALSE(*confirm({"TAVRINMac", "--confirm-update"}, token, f.app));
    EXPECT_FALSE(*confirm({"TAVRINMac", "--confirm-update", manifest}, token, f.app));
    EXPECT_FALSE(fs::exists(f.tx.confirmationURL));
    // "-" without a token on standard input, or another token.
    auto noToken = confirm({"TAVRINMac", "--confirm-update", manifest, "-"}, std::nullopt, f.app);
    ASSERT_FALSE(noToken.ok());
    EXPECT_TRUE(isTransactionError(noToken.error(), Kind::invalidManifest));
    EXPECT_FALSE(
        confirm({"TAVRINMac", "--confirm-update", manifest, "-"}, makeUUIDString(), f.app).ok());
    // Another copy of the tree.
    auto elsewhere = f.temp.path() / "copy" / "TAVRIN";
    // The copy carries the candidate's identity and is used with the right token, so only its
    // location differs from the recorded install.
    makeSealedTree(elsewhere, f.candidate);
    auto mismatch = confirm({"TAVRINMac", "--confirm-update", manifest, "-"}, token, elsewhere);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().localizedDescription,
              "The update confirmation came from an unexpected app location.");
    // The location is checked before the confirmation is written, so none of the refused calls so
    // far has left a file that commit could accept.
    EXPECT_FALSE(fs::exists(f.tx.confirmationURL));
    // The right one, twice.
    for (int i = 0; i < 2; ++i) {
        auto confirmed = confirm({"TAVRINMac", "--confirm-update", manifest, "-"}, token, f.app);
        ASSERT_TRUE(confirmed.ok()) << confirmed.error().localizedDescription;
        EXPECT_TRUE(*confirmed);
    }
    EXPECT_EQ(modeOf(f.tx.confirmationURL), 0600u);
    EXPECT_TRUE(f.tx.isLaunchConfirmed());
    ASSERT_TRUE(f.tx.commit(f.verifier).ok());
    // Commit has removed the manifest, so the same request now fails on loading it and cannot
    // recreate the confirmation for a finished transaction.
    auto after = confirm({"TAVRINMac", "--confirm-update", manifest, "-"}, token, f.app);
    ASSERT_FALSE(after.ok());
    EXPECT_TRUE(isTransactionError(after.error(), Kind::invalidManifest));
}

TEST(AppUpdateLaunchConfirmation, ATamperedCandidateCannotConfirm) {
    UpdateFolder f;
    f.installCandidate();
    // An extra file is enough to break the tree's validation. The token and the location remain
    // right, so the refusal rests on the tree's contents.
    writeFile(f.app / "bin" / "tampered", "");
    auto confirmed = AppUpdateTransaction::confirmLaunchIfRequested(
        f.tx.launchConfirmationArguments(), f.tx.authenticationToken, f.app, f.verifier);
    ASSERT_FALSE(confirmed.ok());
    EXPECT_TRUE(isTransactionError(confirmed.error(), Kind::applicationValidationFailed));
    EXPECT_FALSE(fs::exists(f.tx.confirmationURL));
}

// ---- Commit

TEST(AppUpdateCommit, LeavesOnlyTheConfirmedCandidate) {
    UpdateFolder f;
    f.installCandidate();
    // This leaves something at the place for failed candidates, as an earlier attempt might.
    // Commit must clear that place as well as the backup, the manifest and the confirmation.
    writeFile(f.tx.failedApplicationURL / "bin" / "seal", "stale");
    ASSERT_TRUE(f.tx.writeConfirmation().ok());
    ASSERT_TRUE(f.tx.commit(f.verifier).ok());
    EXPECT_EQ(f.names(), std::set<std::string>{"TAVRIN"});
    EXPECT_TRUE(f.appIs(f.candidate));
    // Commit is not repeatable: once the record is gone, a second call reports an invalid
    // transaction. A caller must not read that error as proof that the update was undone.
    auto again = f.tx.commit(f.verifier);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().localizedDescription, "The update transaction is invalid.");
}

TEST(AppUpdateCommit, RefusesWithoutAConfirmationOrWithTheOldTreeInPlace) {
    {
        UpdateFolder f;
        f.installCandidate();
        // The extra line feed makes this an invalid confirmation, so commit must stop while the
        // backup needed for a rollback still exists.
        writeFile(f.tx.confirmationURL, f.tx.authenticationToken + "\n");
        const auto before = f.names();
        auto committed = f.tx.commit(f.verifier);
        ASSERT_FALSE(committed.ok());
        EXPECT_EQ(committed.error().localizedDescription,
                  "The replacement app did not confirm a successful launch.");
        EXPECT_EQ(f.names(), before);
    }
    {
        UpdateFolder f;
        // The candidate is staged but never exchanged, so the previous tree is still installed.
        // The confirmation is valid here, which shows that commit also checks the installed tree
        // and does not rely on the token alone.
        f.stageCandidate();
        ASSERT_TRUE(f.tx.persist().ok());
        ASSERT_TRUE(f.tx.writeConfirmation().ok());
        const auto before = f.names();
        auto committed = f.tx.commit(f.verifier);
        ASSERT_FALSE(committed.ok());
        EXPECT_EQ(committed.error().localizedDescription,
                  "An update transaction app failed bundle validation.");
        EXPECT_EQ(f.names(), before);
        // The phase on disk is unchanged because validation fails before commit records any
        // progress.
        EXPECT_EQ(f.phaseOnDisk(), Phase::prepared);
    }
}

// ---- Rollback

TEST(AppUpdateRollback, PutsThePreviousTreeBackFromEveryInstallerState) {
    // Each case arranges a state in which an update can stop. Rollback has to work out from the
    // trees on disk where the previous app is, and all cases must end in the same clean folder.
    struct Case {
        const char* name;
        std::function<void(UpdateFolder&)> arrange;
    };
    const Case cases[] = {
        {"candidate installed, previous at the backup",
         [](UpdateFolder& f) { f.installCandidate(); }},
        {"right after the exchange, previous still at the staged location",
         [](UpdateFolder& f) {
             f.stageCandidate();
             ASSERT_TRUE(f.tx.persist().ok());
             // After the swap the staged path holds the previous tree and the backup path is still
             // empty. Looking only at the backup would lose the one copy that can be restored.
             ASSERT_EQ(exchangeAtomically(f.app, f.tx.stagedApplicationURL), 0);
         }},
        {"previous in place, backup present",
         [](UpdateFolder& f) {
             f.stageCandidate();
             ASSERT_TRUE(f.tx.persist().ok());
             // The install is already the previous app, so exchanging it would gain nothing. The
             // extra backup and the staged candidate still have to be cleared away.
             makeSealedTree(f.tx.backupApplicationURL, f.previous);
         }},
        {"install location empty, previous at the backup",
         [](UpdateFolder& f) {
             ASSERT_TRUE(f.tx.persist().ok());
             // The rename leaves no tree at the install path. An exchange is impossible without an
             // entry on both sides, so the backup has to be moved into the empty place.
             fs::rename(f.app, f.tx.backupApplicationURL);
         }},
        {"a confirmation and an old failed candidate beside it",
         [](UpdateFolder& f) {
             f.installCandidate();
             // The place for the failed candidate is already taken, but by a tree with the
             // recorded candidate identity, so rollback may replace it. A tree with another
             // identity there stops the rollback instead.
             makeSealedTree(f.tx.failedApplicationURL, f.candidate);
             ASSERT_TRUE(f.tx.writeConfirmation().ok());
         }},
        {"manifest gone, record in memory",
         [](UpdateFolder& f) {
             f.installCandidate();
             // The record in memory is enough to roll back while the backup exists. Whatever
             // rollback writes on the way must be gone at the end, as only the install may remain.
             fs::remove(f.tx.manifestURL);
         }},
    };
    for (const auto& c : cases) {
        UpdateFolder f;
        c.arrange(f);
        auto rolled = f.tx.rollback(f.verifier);
        ASSERT_TRUE(rolled.ok()) << c.name << ": " << rolled.error().localizedDescription;
        EXPECT_TRUE(f.appIs(f.previous)) << c.name;
        EXPECT_EQ(f.names(), std::set<std::string>{"TAVRIN"}) << c.name;
    }
}

TEST(AppUpdateRollback, MovesNothingWhenItCannotProveWhatToRestore) {
    {
        UpdateFolder f;
        f.installCandidate();
        // Without the backup nothing is left to restore, so the candidate stays installed; a
        // working app is better than an empty install path.
        fs::remove_all(f.tx.backupApplicationURL);
        auto rolled = f.tx.rollback(f.verifier);
        ASSERT_FALSE(rolled.ok());
        EXPECT_EQ(rolled.error().localizedDescription, "The previous app backup is missing.");
        EXPECT_TRUE(f.appIs(f.candidate));
        // The phase is recorded before the backup is looked for, so the manifest shows that a
        // rollback was begun even though it failed.
        EXPECT_EQ(f.phaseOnDisk(), Phase::rollingBack);
    }
    {
        UpdateFolder f;
        f.installCandidate();
        // This tree matches neither recorded identity, so rollback must not delete it to make
        // room. The check comes before the exchange, which is why candidate and backup are both
        // still in place.
        makeSealedTree(f.tx.failedApplicationURL, appIdentity("9.9", "999"));
        auto rolled = f.tx.rollback(f.verifier);
        ASSERT_FALSE(rolled.ok());
        EXPECT_TRUE(isTransactionError(rolled.error(), Kind::applicationValidationFailed));
        EXPECT_TRUE(f.appIs(f.candidate));
        EXPECT_EQ(fakeTreeSeal(f.tx.backupApplicationURL), f.previous);
    }
    {
        UpdateFolder f;
        f.installCandidate();
        // The installed tree no longer validates as the candidate, so rollback refuses to move it
        // aside. The backup is kept intact for a later attempt.
        writeFile(f.app / "bin" / "tampered", "");
        auto rolled = f.tx.rollback(f.verifier);
        ASSERT_FALSE(rolled.ok());
        EXPECT_TRUE(isTransactionError(rolled.error(), Kind::applicationValidationFailed));
        EXPECT_EQ(fakeTreeSeal(f.tx.backupApplicationURL), f.previous);
    }
}

TEST(AppUpdateRollback, AFinishedTransactionIsNotWrittenAgain) {
    UpdateFolder f;
    f.installCandidate();
    ASSERT_TRUE(f.tx.writeConfirmation().ok());
    ASSERT_TRUE(f.tx.commit(f.verifier).ok());
    // Commit has deleted both manifest and backup. A missing manifest alone does not stop a
    // rollback, so it is the missing backup that ends this one, and no new manifest may appear for
    // the finished transaction.
    auto rolled = f.tx.rollback(f.verifier);
    ASSERT_FALSE(rolled.ok());
    EXPECT_EQ(rolled.error().localizedDescription, "The previous app backup is missing.");
    EXPECT_EQ(f.names(), std::set<std::string>{"TAVRIN"});
    EXPECT_TRUE(f.appIs(f.candidate));
}

TEST(AppUpdateRollback, RemovesTheConfirmationBeforeItMovesATree) {
    UpdateFolder f;
    f.installCandidate();
    ASSERT_TRUE(f.tx.writeConfirmation().ok());
    {
        // The simulated crash interrupts rollback right after the trees are exchanged and before
        // cleanup. The inner scope ends the crash point, so the checks below see the disk as the
        // interruption left it.
        ScopedCrashAt crash("rollback.exchanged");
        EXPECT_THROW((void)f.tx.rollback(f.verifier), SimulatedCrash);
    }
    // The confirmation has to go before the exchange. If it were removed later, a crash here would
    // leave a valid launch confirmation beside an install that is the previous app again.
    EXPECT_FALSE(fs::exists(f.tx.confirmationURL));
    EXPECT_TRUE(f.appIs(f.previous));
    // The manifest outlives the crash with this phase, so the unfinished rollback can still be
    // recognised from disk.
    EXPECT_EQ(f.phaseOnDisk(), Phase::rollingBack);
}

}  // namespace
}  // namespace tavrin::testing
