#pragma once
// The script bridge between the page and the host: it installs the page side into web views,
// carries calls over the private bridge scheme to the dispatcher, answers them, and delivers
// channel messages and host events to the page. Main thread only, unless a member says otherwise.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_api.hpp"
#include "host/event_hub.hpp"
#include "host/permissions.hpp"
#include "support/error.hpp"

namespace mirastel::host {

class Bridge {
public:
    // `key` is this run's key: calls that do not carry it are not answered.
    Bridge(std::string key, const PermissionGrant& permissions);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Registers a group; false when one of that name is already registered. Groups must be
    // added before attach(): a view gets the scripts of the groups that exist when it is attached.
    bool add_group(bridge::OperationGroup group);
    // The order in which group scripts are injected: the groups named here first, in this
    // order, then the others in registration order.
    void set_script_order(std::vector<std::string> group_names);

    // Makes `view` a bridge endpoint whose calls count as coming from the window `window_label`:
    // registers the bridge scheme on the view's web context (once per context) and adds the
    // bridge scripts to the view's content manager, to run at every document start.
    Result<void> attach(WebKitWebView* view, std::string window_label);

    // The listener table that the event group and the host's own events share.
    std::shared_ptr<EventHub> events() const;

    // Sends a host event to the listeners of every attached view.
    void emit(std::string_view event, const bridge::Json& payload) const;

    // The scripts a view gets, in injection order.
    std::vector<std::string> page_scripts() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace mirastel::host
