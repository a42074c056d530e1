#pragma once
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin::gui {

// The snapshot's JSON text with every non-ASCII character written as a \uXXXX escape (two for a
// character beyond U+FFFF), every byte that does not belong to a UTF-8 character as \ufffd and a
// NUL byte as \u0000. JSON has such bytes only inside strings, so a valid text keeps its value.
// A text of ASCII alone stays 8-bit in the web process, which copies and parses it faster than
// the 16-bit text any non-ASCII character (a flag, a city's name) would make of all of it.
std::string asciiJSON(std::string_view json);

// What changed from one JSON text to the next, as a patch the page applies to the value it holds
// (model.js applyPatch): {"v":X} the value X; {"o":{key:P,...}} an object with the same keys in
// the same order whose named members change by their patches; {"n":N,"a":[i,P,...]} an array of
// N elements whose element i changes by P (indices past the old end with {"v":X}). Unchanged
// members and elements are not in it, so the page keeps them as they are.
// Absent when either text is no single well-formed JSON object, or when the patch would not be
// much shorter than `after` itself. Texts from our serialiser have unique keys; the comparison is
// of the texts, so equal values written differently count as changed.
std::optional<std::string> snapshotPatch(std::string_view before, std::string_view after);

// Runs `function` (a function body) in the main world of `view`'s page with `text` as its string
// argument "text". The argument shares the text's buffer rather than copying it, and is read by
// the page's JSON.parse, faster than the script parser's JSON path reads the same text as a
// script. `numbers` are further arguments, by name: the function's text stays the same from call
// to call (the page keeps what it compiles from each new text). `done` gets the call's answer
// (may be null).
void callPageWithText(WebKitWebView* view, const std::string& function,
                      std::shared_ptr<const std::string> text, GAsyncReadyCallback done,
                      gpointer data,
                      std::initializer_list<std::pair<const char*, double>> numbers = {});

// Hands the model's snapshots to the page's TAVRINNative: each one numbered, whole after a page
// load or a refused patch, else as the patch from the one the page holds when that is much
// shorter (a latency test or a traffic tick changes a few values of a long text). GTK thread.
class SnapshotPusher {
public:
    SnapshotPusher();
    ~SnapshotPusher();
    SnapshotPusher(const SnapshotPusher&) = delete;
    SnapshotPusher& operator=(const SnapshotPusher&) = delete;

    // Takes the model's next snapshot (JSON text) and hands it to `view`; kept for pushWhole
    // while there is no view or its page is loading.
    void push(WebKitWebView* view, std::string_view json);
    // The page is a new document: the last snapshot goes to it whole.
    void pushWhole(WebKitWebView* view);
    // The snapshot last taken, as handed over (see asciiJSON); empty before the first.
    const std::string& last() const;
    // Runs with each push's answer: true when the page took it in, and whether it was a patch.
    void setOnAnswer(std::function<void(bool took, bool patch)> onAnswer);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tavrin::gui
