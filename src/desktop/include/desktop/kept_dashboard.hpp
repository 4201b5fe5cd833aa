#pragma once
// The `dashboard` bridge namespace: the page hands the host the dashboard it shows, and reads it
// back at an offline start (search/kept_dashboard.hpp has the files). Also the search text the
// program was started with (mirastel --search TEXT), or that a later start handed over, which
// the page takes once.
//
// Operations, each with `service` (the service address) and `account` (the page's SHA-256
// digest of the token) unless said otherwise:
//   keep           + `fetchedAt` (ms since the epoch) and `document` (the dashboard as JSON text).
//                  Refused with "The account was signed out after this dashboard was fetched"
//                  when any window signed the account out during this window's session (the
//                  sign-out took the copies of its time); text that is not well-formed Unicode
//                  is kept as U+FFFD. A keep that fails for any other reason deletes the
//                  account's copy.
//   read           resolves with { fetchedAt, document (JSON text) } or null
//   remove         this service's and account's copy
//   remove_others  every copy of this service but this account's (called at a sign-in: this
//                  window's session of that account begins)
//   remove_all     every copy, and a sign-out of everyone for every window; with `service` and
//                  `account`, a sign-out of that account only (its token was refused). This
//                  window's next session begins.
//   take_start_search   the waiting search text, once; null afterwards and without one
// A window's session begins at its start and at its own sign-ins and sign-outs; the account it
// shows is the one it last kept or read. When another window signs that account out, the
// group's `on_signed_out` runs once (on its worker thread), for the page to show the sign-in
// view.
// The file work runs on one worker thread of the group, in the order the calls came, so that a
// removal that follows a keep always wins; the windows of one data directory take turns by a
// lock on the folder.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/bridge_api.hpp"

namespace mirastel::desktop {

// The search text waiting for the page: the start's, replaced by each one a later start hands
// over. Main thread only.
class WaitingSearch {
public:
    explicit WaitingSearch(std::optional<std::string> text) : m_text(std::move(text)) {}
    void replace(std::string text);
    std::optional<std::string> take();

private:
    std::optional<std::string> m_text;
};

// `data_dir`: where the files live; without one, every file operation is refused.
// Main thread only.
bridge::OperationGroup kept_dashboard_group(std::optional<std::filesystem::path> data_dir,
                                            std::shared_ptr<WaitingSearch> search,
                                            std::function<void()> on_signed_out = {});

}  // namespace mirastel::desktop
