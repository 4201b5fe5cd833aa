#pragma once
// What an operation group sees of a bridge call. No GTK, no WebKit: the transport that carries
// calls between page and host lives in the host library and fills these types in.
//
// Page side, the bridge core script provides to the namespace scripts of every group:
//   __HOST__.invoke(command, args) -> Promise   command is "plugin:<group>|<operation>"; the
//                                               promise rejects with one plain text
//   new __HOST__.Channel(callback)              a callback argument; put it into `args` as is,
//                                               the host reads it with Call::channel(name)
// Namespace scripts define their functions on __HOST__.<group>.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace mirastel::bridge {

// Operations take and give the JSON value of the support layer.
using mirastel::Json;

// A host-side object that the page refers to by a numeric resource id.
class Resource {
public:
    virtual ~Resource() = default;
};

// The resource table of one page. Shared by the main thread and workers; every member locks.
class ResourceTable {
public:
    std::uint32_t add(std::shared_ptr<Resource> resource);
    std::shared_ptr<Resource> get(std::uint64_t rid) const;
    template <class T>
    std::shared_ptr<T> get_as(std::uint64_t rid) const {
        return std::dynamic_pointer_cast<T>(get(rid));
    }
    // False when the id was never given or is already closed.
    bool close(std::uint64_t rid);

    // "The resource id {} is invalid."
    static std::string invalid_text(std::uint64_t rid);

private:
    mutable std::mutex m_mutex;
    std::uint32_t m_next = 1;
    std::map<std::uint32_t, std::shared_ptr<Resource>> m_entries;
};

// Messages from the host to one callback argument of a call. Thread-safe: each send takes the
// next index, so the page can put messages back in order whichever thread delivered them.
// A default-constructed channel (no callback was given) drops everything.
class Channel {
public:
    using Deliver = std::function<void(std::uint64_t index, Json message)>;
    using Finish = std::function<void(std::uint64_t count)>;

    Channel() = default;
    Channel(Deliver deliver, Finish finish);

    void send(Json message) const;
    // The end mark: carries the number of messages sent. Later sends are dropped.
    void end() const;
    bool connected() const { return static_cast<bool>(m_state); }

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// How a call ended, handed to the transport exactly once.
struct Outcome {
    bool ok = true;
    Json value;         // the result when ok
    std::string error;  // the rejection text otherwise
    // False: the transport request is finished, but the page's promise is left unsettled (the
    // program is ending).
    bool answered = true;
};

// Who made a call: the label of the calling window and the page load it came from. The page id
// changes with every load, so that state a page registered does not outlive it.
struct Caller {
    std::string window;
    std::uint64_t page = 0;
};

// One call of a page. Copyable; all copies refer to the same call. resolve/reject may be called
// from any thread; the first one wins and later ones are ignored.
class Call {
public:
    using ChannelFactory = std::function<Channel(const Json& argument)>;
    using Finish = std::function<void(Outcome)>;

    Call(std::string operation, Json args, std::shared_ptr<ResourceTable> resources, ChannelFactory channels,
         Finish finish, Caller caller = {});

    const std::string& operation() const { return m_state->operation; }
    const Json& args() const { return m_state->args; }
    ResourceTable& resources() const { return *m_state->resources; }
    const Caller& caller() const { return m_state->caller; }

    // The channel passed in argument `name`; an unconnected channel when there is none.
    Channel channel(std::string_view name) const;

    void resolve(Json value = nullptr) const;
    void reject(std::string text) const;
    // Ends the call without an answer: its promise never settles. For operations that end the
    // program, so that the transport can still finish the request.
    void end_unanswered() const;
    bool settled() const;

private:
    struct State {
        std::string operation;
        Json args;
        std::shared_ptr<ResourceTable> resources;
        ChannelFactory channels;
        Finish finish;
        Caller caller;
        std::once_flag once;
        std::atomic<bool> settled{false};
    };
    std::shared_ptr<State> m_state;
};

using Operation = std::function<void(const Call&)>;

// The one text for a call whose arguments are missing or of the wrong type, whichever group
// refuses them: "invalid arguments for command <operation>: <why>", where <operation> is the
// part of the identifier after "|" and `why` says what was expected ("`url` must be a text").
std::string invalid_arguments(std::string_view operation, std::string_view why);

// A bridge namespace: its operations by name, and the script that defines its page-side
// functions (run at document start, after the bridge core).
struct OperationGroup {
    std::string name;
    std::map<std::string, Operation, std::less<>> operations;
    std::string page_script;
};

}  // namespace mirastel::bridge
