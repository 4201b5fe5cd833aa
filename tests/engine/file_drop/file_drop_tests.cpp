// Real drags: the pointer is moved through the XTest extension from a small drag source window
// of the test onto the web view, so the toolkit's own drag signals reach the program's handlers
// exactly as a drag from a file manager would. The pointer and the stacking of windows belong to
// the whole X server, so this suite runs on a private X server of its own, where no other test's
// window can come between the source and the view.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/engine_harness.hpp"

// Last: Xlib defines macros (None, Bool, ...) that clash with names in the headers above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

extern char** environ;

namespace mirastel::test {
namespace {

using bridge::Json;

// Starts Xvfb on a free display and points DISPLAY at it, before the toolkit opens one.
class PrivateDisplay : public ::testing::Environment {
public:
    void SetUp() override {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x1024x24"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&m_server, "Xvfb", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            throw std::runtime_error("could not start Xvfb");
        }
        // Xvfb writes its display number once it accepts connections.
        std::string number;
        char c = 0;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) throw std::runtime_error("Xvfb did not report a display");
        setenv("DISPLAY", (":" + number).c_str(), 1);
    }
    void TearDown() override {
        if (m_server <= 0) return;
        kill(m_server, SIGTERM);
        waitpid(m_server, nullptr, 0);
    }

private:
    pid_t m_server = -1;
};

const auto* const private_display = ::testing::AddGlobalTestEnvironment(new PrivateDisplay);

// A 60 × 60 popup that offers one kind of data when dragged.
class DragSource {
public:
    DragSource(const char* target, std::string data, int x, int y) : m_data(std::move(data)) {
        m_window = gtk_window_new(GTK_WINDOW_POPUP);
        gtk_window_move(GTK_WINDOW(m_window), x, y);
        auto* box = gtk_event_box_new();
        gtk_widget_set_size_request(box, 60, 60);
        gtk_container_add(GTK_CONTAINER(m_window), box);
        GtkTargetEntry entry{const_cast<char*>(target), 0, 0};
        gtk_drag_source_set(box, GDK_BUTTON1_MASK, &entry, 1, GDK_ACTION_COPY);
        auto get = +[](GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer self) {
            const auto& offered = static_cast<DragSource*>(self)->m_data;
            gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                                   reinterpret_cast<const guchar*>(offered.data()), static_cast<gint>(offered.size()));
        };
        g_signal_connect(box, "drag-data-get", G_CALLBACK(get), this);
        gtk_widget_show_all(m_window);
    }
    ~DragSource() { gtk_widget_destroy(m_window); }
    DragSource(const DragSource&) = delete;
    DragSource& operator=(const DragSource&) = delete;

private:
    GtkWidget* m_window = nullptr;
    std::string m_data;
};

struct Point {
    int x;
    int y;
};

// Presses the first button at `from`, moves in small steps to each point of `path`, releases.
void drag(EngineHarness& harness, Point from, const std::vector<Point>& path) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    const auto move = [&](Point p) {
        XTestFakeMotionEvent(display, -1, p.x, p.y, 0);
        XFlush(display);
        harness.spin(30ms);
    };
    move(from);
    XTestFakeButtonEvent(display, 1, True, 0);
    XFlush(display);
    harness.spin(50ms);
    Point at = from;
    for (const auto& to : path) {
        for (int step = 1; step <= 12; ++step)
            move({at.x + (to.x - at.x) * step / 12, at.y + (to.y - at.y) * step / 12});
        at = to;
    }
    harness.spin(200ms);
    XTestFakeButtonEvent(display, 1, False, 0);
    XFlush(display);
    harness.spin(500ms);
}

class FileDropEngine : public ::testing::Test {
protected:
    void SetUp() override {
        harness.eval(R"(
            window.drags = [];
            for (const name of ['drag-enter', 'drag-over', 'drag-drop', 'drag-leave'])
              await __HOST__.event.listen(name, (e) => drags.push([e.event, e.payload]));
            window.pageSaw = [];
            for (const name of ['dragenter', 'drop'])
              document.addEventListener(name, (e) => { pageSaw.push(name); e.preventDefault(); });
            document.addEventListener('dragover', (e) => e.preventDefault());)");
        GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(harness.view()));
        ASSERT_NE(window, nullptr);
        gdk_window_get_origin(window, &origin.x, &origin.y);
        // The drag source sits over the lower right part of the view; the drop point is well
        // away from it.
        source_at = {origin.x + 600, origin.y + 400};
        target = {origin.x + 200, origin.y + 150};
    }

    EngineHarness harness;
    Point origin{0, 0};
    Point source_at{0, 0};
    Point target{0, 0};
};

TEST_F(FileDropEngine, DroppedFilesAreTheHostsAndNeverReachThePage) {
    DragSource source("text/uri-list", "file:///home/ana/My%20Notes.txt\r\nfile:///srv/drop/b.png\r\n", source_at.x,
                      source_at.y);
    harness.spin(300ms);
    drag(harness, {source_at.x + 30, source_at.y + 30}, {target});

    ASSERT_TRUE(harness.wait_for_js("drags.some(([name]) => name === 'drag-drop')")) << harness.eval("return drags;");
    const auto drags = harness.eval("return drags;");
    const Json paths = {"/home/ana/My Notes.txt", "/srv/drop/b.png"};
    ASSERT_GE(drags.size(), 2u);
    EXPECT_EQ(drags.front()[0], "drag-enter");
    EXPECT_EQ(drags.front()[1]["paths"], paths);
    EXPECT_EQ(
        drags.back(),
        Json::array(
            {"drag-drop", {{"paths", paths}, {"position", {{"x", target.x - origin.x}, {"y", target.y - origin.y}}}}}));
    for (std::size_t i = 1; i + 1 < drags.size(); ++i) EXPECT_EQ(drags[i][0], "drag-over") << drags;
    // Neither the page's own handlers nor a navigation saw the files.
    EXPECT_EQ(harness.eval("return pageSaw;"), Json::array());
    EXPECT_EQ(harness.eval("return location.href;"), "mirastel://localhost/");
}

TEST_F(FileDropEngine, AFileDragThatLeavesAgainEndsWithALeave) {
    DragSource source("text/uri-list", "file:///srv/drop/a.txt\r\n", source_at.x, source_at.y);
    harness.spin(300ms);
    // Across the view and back onto the source window, which takes no drops; released there.
    const Point home{source_at.x + 30, source_at.y + 30};
    drag(harness, home, {target, home});
    ASSERT_TRUE(harness.wait_for_js("drags.some(([name]) => name === 'drag-leave')")) << harness.eval("return drags;");
    const auto drags = harness.eval("return drags;");
    EXPECT_EQ(drags.front()[0], "drag-enter");
    EXPECT_EQ(drags.back(), Json::array({"drag-leave", nullptr}));
    EXPECT_EQ(harness.eval("return drags.filter(([name]) => name === 'drag-drop').length;"), 0);
}

TEST_F(FileDropEngine, DragsWithoutFilesAreLeftToThePage) {
    DragSource source("text/plain", "just some words", source_at.x, source_at.y);
    harness.spin(300ms);
    drag(harness, {source_at.x + 30, source_at.y + 30}, {target});
    ASSERT_TRUE(harness.wait_for_js("pageSaw.includes('drop')")) << harness.eval("return pageSaw;");
    EXPECT_EQ(harness.eval("return drags;"), Json::array());
}

}  // namespace
}  // namespace mirastel::test
