#pragma once
// Diagnostics for a person who reports a problem: with MIRASTEL_LOG=debug in the environment,
// the page's console messages and the updater's steps go to standard error, one line each.
// Secrets registered here (the bridge key) are replaced before anything is written.
//
// Thread safety: every function may be called from any thread.

#include <string>
#include <string_view>

namespace mirastel {

// True while MIRASTEL_LOG is "debug".
bool debug_log_enabled();

// Text that never reaches the log: each occurrence is written as "[hidden]".
void hide_in_debug_log(std::string secret);

// Writes "mirastel: <area>: <message>" to standard error when debug logging is on. Control
// characters in the message are written as spaces, so that one call stays one line.
void debug_log(std::string_view area, std::string_view message);

}  // namespace mirastel
