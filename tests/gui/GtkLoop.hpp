#pragma once
// The GTK loop and the web view as the GUI suites drive them.

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

namespace tavrin::guitest {

// Runs the GTK loop until `done` holds; a generous real-time net only against hangs.
bool pumpUntil(const std::function<bool()>& done,
               std::chrono::seconds limit = std::chrono::seconds(60));

// Evaluates `script` in `view` and returns its value as text ("error: ..." when it throws).
std::string evaluateScript(WebKitWebView* view, const std::string& script);

}  // namespace tavrin::guitest
