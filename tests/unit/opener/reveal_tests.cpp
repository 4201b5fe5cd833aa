/*
 * Checks how files are revealed in the desktop's file manager, over a D-Bus session bus that
 * belongs to the test alone. PrivateBus starts the daemon, StandIn takes the well-known names of
 * the file manager and the portal on it, and reveal_items_in_dir is given the bus address and
 * calls whichever of them is there. StandIn answers on its own thread, because the test's thread
 * is blocked in the call meanwhile, and notes what it received under a mutex for the test to read
 * afterwards. The expected order is the file manager first, then the portal if the file manager is
 * absent or fails.
 */
#include <dbus/dbus.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/product.hpp"
#include "desktop/opener.hpp"
#include "harness/call_driver.hpp"
#include "harness/temp_dir.hpp"

namespace mirastel::desktop {
namespace {

// A session bus of our own: a dbus-daemon with a minimal configuration and no service files,
// so that nothing but the stand-ins below can answer.
class PrivateBus {
public:
    PrivateBus() {
        const auto config = m_dir / "bus.conf";
        test::write_file(config,
                         "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir=" +
                             m_dir.path().string() +
                             "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n");
        // g_spawn_sync waits until the process it started has ended, so the daemon must put itself
        // in the background with --fork. The address and the process id are printed to descriptor
        // 1, the output captured here.
        const std::string config_arg = "--config-file=" + config.string();
        const char* argv[] = {"dbus-daemon",       config_arg.c_str(), "--fork",
                              "--print-address=1", "--print-pid=1",    nullptr};
        gchar* out = nullptr;
        gint status = 0;
        GError* error = nullptr;
        const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                      nullptr, &out, nullptr, &status, &error);
        if (!ran) {
            const std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error("cannot start dbus-daemon: " + message);
        }
        // g_spawn_sync leaves the captured output to the caller, so it is copied into the stream
        // before being freed.
        std::istringstream lines(out ? out : "");
        g_free(out);
        std::string pid;
        // The address comes on the first line and the process id on the second. A daemon that gave
        // up without printing leaves both empty, which is reported as an error below.
        std::getline(lines, m_address);
        std::getline(lines, pid);
        if (m_address.empty() || pid.empty()) throw std::runtime_error("dbus-daemon printed no address");
        m_pid = std::stoi(pid);
    }
    ~PrivateBus() {
        // The forked daemon is no longer a child of this process, so it can be signalled but not
        // waited for. The check matters because kill with -1 would signal every process the user
        // may signal.
        if (m_pid > 0) ::kill(m_pid, SIGTERM);
    }
    // A copy would signal the same daemon a second time.
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return m_address; }

private:
    // Created before the constructor body writes the configuration into it, and removed after the
    // destructor body has signalled the daemon.
    test::TempDir m_dir{"mirastel-bus"};
    std::string m_address;
    pid_t m_pid = -1;
};

// Plays the desktop's file manager and/or portal on the private bus, on a thread of its own,
// and records what it was asked.
class StandIn {
public:
    // All off by default, so a test names just the services that should exist on its bus. A role
    // that is off leaves its name without an owner.
    struct Roles {
        bool file_manager = false;
        bool file_manager_fails = false;
        bool portal = false;
    };

    StandIn(const std::string& address, Roles roles) : m_roles(roles) {
        // libdbus is used from two threads here: the connection is set up on the test's thread and
        // served on m_thread.
        dbus_threads_init_default();
        DBusError error;
        dbus_error_init(&error);
        // A private connection, since the destructor closes it and libdbus forbids closing a
        // shared one. Opened by address, it is not yet known to the bus, hence the separate
        // registration.
        m_connection = dbus_connection_open_private(address.c_str(), &error);
        if (!m_connection || !dbus_bus_register(m_connection, &error)) {
            const std::string message = error.message ? error.message : "?";
            dbus_error_free(&error);
            throw std::runtime_error("stand-in cannot connect: " + message);
        }
        // libdbus can end the whole process when a bus connection drops; a vanishing test bus must
        // not do that to the test program.
        dbus_connection_set_exit_on_disconnect(m_connection, FALSE);
        // Names are requested before the serving thread starts, so nobody else reads from the
        // connection while the replies are awaited. Once the constructor returns, the names are
        // owned and a call from the test cannot come too early.
        if (roles.file_manager) own("org.freedesktop.FileManager1");
        if (roles.portal) own("org.freedesktop.portal.Desktop");
        // Started last, when the members declared after m_thread, among them the mutex, exist as
        // well.
        m_thread = std::thread([this] { serve(); });
    }
    ~StandIn() {
        // The order matters: the serving thread has to be finished with the connection before it
        // is closed. The join takes little more than the 20 ms that a read may wait.
        m_stop = true;
        m_thread.join();
        dbus_connection_close(m_connection);
        dbus_connection_unref(m_connection);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    std::vector<std::string> shown() const {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }
    std::vector<std::string> opened_directories_of() const {
        std::lock_guard lock(m_mutex);
        return m_opened;
    }
    int show_items_calls() const {
        std::lock_guard lock(m_mutex);
        return m_show_items_calls;
    }

private:
    void own(const char* name) {
        DBusError error;
        dbus_error_init(&error);
        // Without queueing, a name that is already taken gives an immediate answer instead of a
        // place in line. An error gives -1, so the single comparison covers both failures.
        const int rc = dbus_bus_request_name(m_connection, name, DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
        dbus_error_free(&error);
        if (rc != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) throw std::runtime_error("cannot own name");
    }

    void serve() {
        while (!m_stop) {
            // Waits up to 20 ms for traffic, which bounds how long a stop request goes unnoticed.
            // One read can bring several messages, so the inner loop empties the queue.
            dbus_connection_read_write(m_connection, 20);
            while (DBusMessage* message = dbus_connection_pop_message(m_connection)) {
                handle(message);
                dbus_message_unref(message);
            }
        }
    }

    // Takes over the caller's reference: sending keeps one of its own, and the one passed in is
    // dropped here. Flushing sends the answer now and not at the next read.
    void reply(DBusMessage* reply_message) {
        dbus_connection_send(m_connection, reply_message, nullptr);
        dbus_connection_flush(m_connection);
        dbus_message_unref(reply_message);
    }

    void handle(DBusMessage* message) {
        if (dbus_message_is_method_call(message, "org.freedesktop.FileManager1", "ShowItems")) {
            {
                // Counted before the failure branch, so refused calls count too;
                // PortalWhenTheFileManagerFails relies on that.
                std::lock_guard lock(m_mutex);
                ++m_show_items_calls;
            }
            // "ass" is a list of URIs followed by a startup id; a call of any other form is
            // refused like a failing file manager.
            if (m_roles.file_manager_fails || !dbus_message_has_signature(message, "ass")) {
                reply(dbus_message_new_error(message, DBUS_ERROR_FAILED, "no file manager today"));
                return;
            }
            DBusMessageIter args;
            DBusMessageIter array;
            dbus_message_iter_init(message, &args);
            dbus_message_iter_recurse(&args, &array);
            std::vector<std::string> uris;
            // At the end of the array the type becomes invalid, so an empty list ends the loop at
            // once.
            while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRING) {
                const char* uri = nullptr;
                dbus_message_iter_get_basic(&array, &uri);
                // The text belongs to the message, which is released after handling, so it is
                // copied.
                uris.emplace_back(uri);
                dbus_message_iter_next(&array);
            }
            {
                // Recorded before the reply goes out: the caller continues as soon as it has the
                // answer, and the test then reads the list straight away.
                std::lock_guard lock(m_mutex);
                m_shown.insert(m_shown.end(), uris.begin(), uris.end());
            }
            reply(dbus_message_new_method_return(message));
            return;
        }
        if (dbus_message_is_method_call(message, "org.freedesktop.portal.OpenURI", "OpenDirectory")) {
            // The parent window, a file descriptor and a dictionary of options.
            if (!dbus_message_has_signature(message, "sha{sv}")) {
                reply(dbus_message_new_error(message, DBUS_ERROR_INVALID_ARGS, "wrong signature"));
                return;
            }
            DBusError error;
            dbus_error_init(&error);
            const char* parent = nullptr;
            int fd = -1;
            // Reads the two leading arguments and leaves the options alone. The descriptor handed
            // out is a duplicate that belongs to the receiver, hence the close below.
            dbus_message_get_args(message, &error, DBUS_TYPE_STRING, &parent, DBUS_TYPE_UNIX_FD, &fd,
                                  DBUS_TYPE_INVALID);
            dbus_error_free(&error);
            std::error_code ec;
            // The link under /proc/self/fd names the file behind the descriptor, so the test can
            // compare paths. It must be read before the descriptor is closed; if that fails, an
            // empty path is recorded.
            const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
            if (fd >= 0) ::close(fd);
            {
                std::lock_guard lock(m_mutex);
                m_opened.push_back(target.string());
            }
            DBusMessage* answer = dbus_message_new_method_return(message);
            const char* handle = "/org/freedesktop/portal/desktop/request/1_1/t";
            dbus_message_append_args(answer, DBUS_TYPE_OBJECT_PATH, &handle, DBUS_TYPE_INVALID);
            reply(answer);
            return;
        }
        // Signals and replies need no answer. An unknown method gets an error, so that its caller
        // does not wait for a timeout.
        if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL)
            reply(dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, "unknown method"));
    }

    Roles m_roles;
    DBusConnection* m_connection = nullptr;
    // Set on the test's thread and read on the serving one.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    // Guards the two lists and the counter below. m_roles needs no lock, as it does not change
    // after construction.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_shown;
    std::vector<std::string> m_opened;
    int m_show_items_calls = 0;
};

// Gives each test its own bus and files, so a service from one test cannot answer in another.
class Reveal : public testing::Test {
protected:
    Reveal() {
        // The blank in the name makes path and URI differ: "a b.txt" ends as "a%20b.txt" in the
        // URI.
        test::write_file(m_files / "a b.txt", "a");
        test::write_file(m_files / "sub" / "c.txt", "c");
    }
    std::string path(const std::string& name) const { return (m_files / name).string(); }
    std::string uri(const std::string& name) const {
        gchar* raw = g_filename_to_uri(path(name).c_str(), nullptr, nullptr);
        std::string result = raw;
        g_free(raw);
        return result;
    }

    PrivateBus m_bus;
    test::TempDir m_files{"mirastel-reveal"};
};

TEST_F(Reveal, FileManagerShowsItems) {
    // Both services are present, so the empty portal list below shows that the file manager comes
    // first.
    StandIn service(m_bus.address(), {.file_manager = true, .portal = true});
    const auto result = reveal_items_in_dir({path("a b.txt"), path("sub/c.txt")}, m_bus.address());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(service.shown(), (std::vector<std::string>{uri("a b.txt"), uri("sub/c.txt")}));
    EXPECT_TRUE(service.opened_directories_of().empty());
}

TEST_F(Reveal, PortalWhenThereIsNoFileManager) {
    StandIn service(m_bus.address(), {.portal = true});
    const auto result = reveal_items_in_dir({path("a b.txt"), path("sub/c.txt")}, m_bus.address());
    ASSERT_TRUE(result) << result.error().message;
    // The portal takes one descriptor per call, so two items arrive as two calls, in the order
    // given, each pointing at the item itself and not at its directory.
    EXPECT_EQ(service.opened_directories_of(), (std::vector<std::string>{path("a b.txt"), path("sub/c.txt")}));
}

TEST_F(Reveal, PortalWhenTheFileManagerFails) {
    StandIn service(m_bus.address(), {.file_manager = true, .file_manager_fails = true, .portal = true});
    const auto result = reveal_items_in_dir({path("a b.txt")}, m_bus.address());
    ASSERT_TRUE(result) << result.error().message;
    // Exactly one attempt: the file manager is asked, refuses, and is not tried again before the
    // portal.
    EXPECT_EQ(service.show_items_calls(), 1);
    EXPECT_EQ(service.opened_directories_of(), std::vector<std::string>{path("a b.txt")});
}

TEST_F(Reveal, FailuresAreTexts) {
    {
        const auto result = reveal_items_in_dir({path("a b.txt")}, m_bus.address());
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find("org.freedesktop.portal.Desktop"), std::string::npos)
            << result.error().message;
    }
    {
        // Here the portal would answer, so the missing file itself is the failure and the system's
        // text for it is returned.
        StandIn service(m_bus.address(), {.portal = true});
        const auto result = reveal_items_in_dir({path("missing.txt")}, m_bus.address());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "No such file or directory (os error 2)");
    }
    {
        // No socket exists at this address, so connecting already fails; the wording is left open.
        const auto result = reveal_items_in_dir({path("a b.txt")}, "unix:path=" + path("no-bus"));
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().message.empty());
    }
}

// The page sends a list of texts (a single text becomes a list of one).
TEST_F(Reveal, ThroughTheOperationGroup) {
    StandIn service(m_bus.address(), {.file_manager = true});
    // The grant is empty on purpose: revealing a file asks for no scope, unlike open_url and
    // open_path.
    const auto group = opener_group(host::PermissionGrant{}, {{}, m_bus.address()});

    auto outcome = test::call_operation(group, "reveal_item_in_dir", {{"paths", {path("a b.txt")}}}).outcome;
    EXPECT_TRUE(outcome.ok) << outcome.error;
    EXPECT_EQ(service.shown(), std::vector<std::string>{uri("a b.txt")});

    // One entry that is not text spoils the whole list; the valid path beside it is not shown
    // either, as the count at the end confirms.
    outcome = test::call_operation(group, "reveal_item_in_dir", {{"paths", {path("a b.txt"), 7}}}).outcome;
    EXPECT_FALSE(outcome.ok);
    // A relative path is refused and not resolved against the working directory.
    outcome = test::call_operation(group, "reveal_item_in_dir", {{"paths", {"relative.txt"}}}).outcome;
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(service.shown().size(), 1u);
}

}  // namespace
}  // namespace mirastel::desktop
