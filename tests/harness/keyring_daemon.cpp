#include "harness/keyring_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace mirastel::test {
namespace {

// Runs `argv` with `env` added to the environment, `input` on its standard input; returns its
// standard output and sets `status` to its exit status.
std::string run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& input,
                int* status) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        for (const auto& assignment : env) putenv(const_cast<char*>(assignment.c_str()));
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
        // The tool reads nothing; its status tells.
    }
    close(in[1]);
    std::string output;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int raw = 0;
    waitpid(pid, &raw, 0);
    if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

std::vector<std::string> attribute_arguments(const std::vector<std::pair<std::string, std::string>>& attributes) {
    std::vector<std::string> args;
    for (const auto& [name, value] : attributes) args.insert(args.end(), {name, value});
    return args;
}

}  // namespace

KeyringPrompter::KeyringPrompter() {
    const gchar* name = gcr_mock_prompter_start();
    if (!name) throw std::runtime_error("the stand-in prompter did not start");
    m_bus_name = name;
}

KeyringPrompter::~KeyringPrompter() {
    gcr_mock_prompter_stop();
}

void KeyringPrompter::answer(const std::string& password) {
    gcr_mock_prompter_expect_password_ok(password.c_str(), nullptr);
}

void KeyringPrompter::dismiss() {
    gcr_mock_prompter_expect_password_cancel();
}

void KeyringPrompter::set_delay(std::chrono::milliseconds delay) {
    gcr_mock_prompter_set_delay_msec(static_cast<guint>(delay.count()));
}

bool KeyringPrompter::expecting() const {
    return gcr_mock_prompter_is_expecting();
}

KeyringDaemon::KeyringDaemon(const std::string& bus_address, const KeyringPrompter* prompter) : m_bus(bus_address) {
    const std::string prompter_name = prompter ? prompter->bus_name() : "";
    const auto runtime = m_home.path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    int in[2];
    if (pipe(in) != 0) throw std::runtime_error("pipe failed");
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // The daemon goes with the test process, even when the process never stops it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(in[0], STDIN_FILENO);
        close(in[0]);
        close(in[1]);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        setenv("HOME", m_home.path().c_str(), 1);
        setenv("XDG_DATA_HOME", (m_home.path() / "data").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", m_bus.c_str(), 1);
        if (!prompter_name.empty()) setenv("GNOME_KEYRING_TEST_PROMPTER", prompter_name.c_str(), 1);
        execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
               nullptr);
        _exit(127);
    }
    close(in[0]);
    const std::string login_password = password;
    if (write(in[1], login_password.data(), login_password.size()) < 0)
        throw std::runtime_error("could not give the password");
    close(in[1]);
    // Serving once an item can be stored and found again.
    const std::vector<std::pair<std::string, std::string>> probe{{"mirastel-test", "probe"}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (;;) {
        int status = -1;
        run_tool({"store", "--label=probe", "mirastel-test", "probe"}, "ready", &status);
        if (status == 0 && lookup(probe) == "ready") break;
        if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("the keyring daemon did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int status = -1;
    run_tool({"clear", "mirastel-test", "probe"}, "", &status);
}

KeyringDaemon::~KeyringDaemon() {
    if (m_pid > 0) {
        if (m_paused) kill(m_pid, SIGCONT);
        kill(m_pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (waitpid(m_pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

std::string KeyringDaemon::run_tool(const std::vector<std::string>& arguments, const std::string& input,
                                    int* status) const {
    std::vector<std::string> argv{"secret-tool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, {"DBUS_SESSION_BUS_ADDRESS=" + m_bus}, input, status);
}

std::optional<std::string> KeyringDaemon::lookup(
    const std::vector<std::pair<std::string, std::string>>& attributes) const {
    std::vector<std::string> args{"lookup"};
    for (auto& a : attribute_arguments(attributes)) args.push_back(a);
    int status = -1;
    auto secret = run_tool(args, "", &status);
    if (status != 0) return std::nullopt;
    return secret;
}

std::string KeyringDaemon::search(const std::vector<std::pair<std::string, std::string>>& attributes) const {
    std::vector<std::string> args{"search", "--all", "--unlock"};
    for (auto& a : attribute_arguments(attributes)) args.push_back(a);
    int status = -1;
    return run_tool(args, "", &status);
}

std::size_t KeyringDaemon::count(const std::vector<std::pair<std::string, std::string>>& attributes) const {
    std::vector<std::string> args{"search", "--all"};
    for (auto& a : attribute_arguments(attributes)) args.push_back(a);
    int status = -1;
    const auto listing = "\n" + run_tool(args, "", &status);
    // One "[object path]" line per item.
    std::size_t items = 0;
    for (auto at = listing.find("\n["); at != std::string::npos; at = listing.find("\n[", at + 1)) ++items;
    return items;
}

void KeyringDaemon::lock() const {
    // The Secret Service's own Lock call: locking asks nobody.
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        m_bus.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    GVariant* reply = nullptr;
    if (bus) {
        const char* login[] = {"/org/freedesktop/secrets/collection/login"};
        reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                            "org.freedesktop.Secret.Service", "Lock",
                                            g_variant_new("(@ao)", g_variant_new_objv(login, 1)),
                                            G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        g_object_unref(bus);
    }
    if (reply) g_variant_unref(reply);
    if (error) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("the keyring could not be locked: " + message);
    }
}

void KeyringDaemon::pause() {
    if (kill(m_pid, SIGSTOP) == 0) m_paused = true;
}

void KeyringDaemon::resume() {
    if (m_paused && kill(m_pid, SIGCONT) == 0) m_paused = false;
}

void KeyringDaemon::store(const std::string& label, const std::vector<std::pair<std::string, std::string>>& attributes,
                          const std::string& secret) const {
    std::vector<std::string> args{"store", "--label=" + label};
    for (auto& a : attribute_arguments(attributes)) args.push_back(a);
    int status = -1;
    run_tool(args, secret, &status);
    if (status != 0) throw std::runtime_error("secret-tool could not store " + label);
}

std::vector<std::filesystem::path> files_containing(const std::filesystem::path& dir, const std::string& text) {
    // The engine keeps some texts (local storage among them) as UTF-16.
    std::string utf16;
    for (const char c : text) utf16 += std::string{c, '\0'};
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream file(it->path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (bytes.find(text) != std::string::npos || bytes.find(utf16) != std::string::npos)
            found.push_back(it->path());
    }
    return found;
}

}  // namespace mirastel::test
