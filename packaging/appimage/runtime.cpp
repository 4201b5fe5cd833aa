// The runtime at the head of a type-2 AppImage: a small ELF program followed by a squashfs image
// of the AppDir. It mounts the image read-only through FUSE on a private mount point (or, where
// FUSE is not available, extracts it to a private temporary folder), runs the AppDir's AppRun
// with the arguments unchanged, waits for it, removes the mount or the folder and exits with
// AppRun's status.
//
//   <file>.AppImage [ARGS...]           run the program
//   <file>.AppImage --appimage-extract  write the AppDir to ./squashfs-root
//   <file>.AppImage --appimage-offset   print where the squashfs image starts
//
// APPIMAGE_EXTRACT_AND_RUN=1 extracts and runs even where FUSE works.
//
// Clean-up does not depend on the program ending well: the runtime waits for AppRun as its
// child, so a program killed with SIGKILL still ends in a removed mount. For the runtime itself
// being killed, a janitor process (started before anything is made, in a session of its own)
// waits for the runtime to end and then unmounts lazily and removes what is left.
//
// The image is read through the descriptor opened at start, never again by path: the updater
// renames a running AppImage away and writes a new file in its place, and the running version
// must keep reading its own image.

extern "C" {
#include <squashfuse/ll.h>
}

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kFailure = 127;  // the runtime could not start the program

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "AppImage runtime: %s\n", message.c_str());
    std::exit(kFailure);
}

std::string os_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool read_exactly(int fd, void* buffer, std::size_t size, off_t offset) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// The squashfs image starts where the runtime's own ELF image ends: after the section header
// table, which the linker writes last. Program segments are taken into account too, so that a
// runtime without section headers still gives the right end.
off_t elf_end(int fd) {
    Elf64_Ehdr header;
    if (!read_exactly(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64)
        die("this file does not start with a 64-bit ELF header");
    auto end = static_cast<off_t>(header.e_shoff + std::uint64_t{header.e_shnum} * header.e_shentsize);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        if (!read_exactly(fd, &segment, sizeof segment,
                          static_cast<off_t>(header.e_phoff + std::uint64_t{i} * header.e_phentsize)))
            die("the ELF program headers cannot be read");
        end = std::max(end, static_cast<off_t>(segment.p_offset + segment.p_filesz));
    }
    return end;
}

struct Image {
    int fd = -1;
    std::string path;  // absolute, symbolic links resolved
    off_t offset = 0;
};

Image open_own_image() {
    Image image;
    // /proc/self/exe names the file that was started, even after it has been renamed.
    image.fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (image.fd < 0) die(os_error("cannot open /proc/self/exe"));
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) die(os_error("cannot read /proc/self/exe"));
    image.path.assign(path, static_cast<std::size_t>(n));
    image.offset = elf_end(image.fd);
    std::uint32_t magic = 0;
    if (!read_exactly(image.fd, &magic, sizeof magic, image.offset) || magic != SQUASHFS_MAGIC)
        die("no squashfs image follows the runtime at offset " + std::to_string(image.offset));
    return image;
}

std::string temporary_base() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
}

std::string make_private_dir(const std::string& prefix) {
    std::string pattern = temporary_base() + "/" + prefix + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die(os_error("cannot make a folder in " + temporary_base()));
    return pattern;  // mode 0700
}

// Removes a folder tree without following symbolic links. Best effort: what cannot be removed
// stays, and the caller's rmdir of the top then fails quietly.
void remove_tree_at(int parent, const char* name) {
    struct stat status;
    if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(status.st_mode)) {
        ::unlinkat(parent, name, 0);
        return;
    }
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        // Read-only directories of the image must become writable to be emptied.
        ::fchmod(fd, 0700);
        if (DIR* dir = ::fdopendir(fd)) {
            while (const dirent* entry = ::readdir(dir)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    remove_tree_at(fd, entry->d_name);
            }
            ::closedir(dir);
        } else {
            ::close(fd);
        }
    }
    ::unlinkat(parent, name, AT_REMOVEDIR);
}

void remove_tree(const std::string& path) {
    remove_tree_at(AT_FDCWD, path.c_str());
}

// ---- The janitor -------------------------------------------------------------------------------

// Starts a process that waits until the runtime has ended, however it ended, and then removes the
// mount point (unmounting it lazily first) or the extraction folder, whichever is still there. In
// a normal end the runtime has already removed it, and the janitor finds nothing to do.
void start_janitor(const std::string& mount_point, const std::string& extract_dir) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die(os_error("cannot make a pipe"));
    const pid_t pid = ::fork();
    if (pid < 0) die(os_error("cannot start the clean-up process"));
    if (pid > 0) {
        ::close(pipe_fds[0]);
        // The write end stays open (close-on-exec) for the runtime's lifetime; its end is the signal.
        return;
    }
    // The janitor. A session of its own keeps it out of signals sent to the terminal's
    // process group; no descriptor of the caller's stays open, so nobody waits on it.
    ::setsid();
    if (::chdir("/") != 0) _exit(1);
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != pipe_fds[0]) ::close(fd);
    char byte;
    while (::read(pipe_fds[0], &byte, 1) != 0 && errno == EINTR) {
    }
    // No lstat() first: the mount point of a session whose process died answers "not connected".
    if (!mount_point.empty()) {
        if (::geteuid() == 0) {
            ::umount2(mount_point.c_str(), MNT_DETACH);
        } else {
            const pid_t helper = ::fork();
            if (helper == 0) {
                const char* argv[] = {"fusermount3", "-u", "-q", "-z", mount_point.c_str(), nullptr};
                ::execvp(argv[0], const_cast<char* const*>(argv));
                _exit(127);
            }
            if (helper > 0) ::waitpid(helper, nullptr, 0);
        }
        ::rmdir(mount_point.c_str());
    }
    if (!extract_dir.empty()) remove_tree(extract_dir);
    _exit(0);
}

// ---- Running AppRun --------------------------------------------------------------------------------

// Read by the signal handler, which may run on any thread.
volatile std::sig_atomic_t g_child = -1;

void forward_signal(int signal_number) {
    if (g_child > 0) ::kill(static_cast<pid_t>(g_child), signal_number);
}

// The environment of AppRun: ours, with APPIMAGE, APPDIR and ARGV0 set.
std::vector<std::string> child_environment(const Image& image, const std::string& appdir, const char* argv0) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("APPIMAGE=") || text.starts_with("APPDIR=") || text.starts_with("ARGV0=")) continue;
        env.emplace_back(text);
    }
    env.push_back("APPIMAGE=" + image.path);
    env.push_back("APPDIR=" + appdir);
    env.push_back(std::string("ARGV0=") + argv0);
    return env;
}

// Starts AppRun and waits for it. Returns the status for our own exit: the child's exit status,
// or 128 + the signal that ended it, as a shell reports it.
int run_apprun(const Image& image, const std::string& appdir, int argc, char** argv) {
    const std::string apprun = appdir + "/AppRun";
    std::vector<char*> child_argv{const_cast<char*>(apprun.c_str())};
    for (int i = 1; i < argc; ++i) child_argv.push_back(argv[i]);
    child_argv.push_back(nullptr);
    auto env_text = child_environment(image, appdir, argv[0]);
    std::vector<char*> child_env;
    for (auto& entry : env_text) child_env.push_back(entry.data());
    child_env.push_back(nullptr);

    // Signals meant for the program reach it through us; the terminal's Ctrl-C reaches it directly.
    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) ::sigaction(signal_number, &forward, nullptr);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGQUIT, SIG_IGN);

    // The child gets the default dispositions back (posix_spawn resets ignored ones only on request).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal_number : {SIGINT, SIGQUIT}) sigaddset(&defaults, signal_number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int spawn_error =
        ::posix_spawn(&pid, apprun.c_str(), nullptr, &attributes, child_argv.data(), child_env.data());
    posix_spawnattr_destroy(&attributes);
    if (spawn_error != 0) {
        std::fprintf(stderr, "AppImage runtime: cannot start %s: %s\n", apprun.c_str(), std::strerror(spawn_error));
        return kFailure;
    }
    g_child = pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return kFailure;
    }
    g_child = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return kFailure;
}

// ---- Extraction ------------------------------------------------------------------------------------

bool safe_relative_path(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

// Makes `path` a real directory: anything else of that name (left by an earlier extraction) is
// replaced, so that no later file is written through a symbolic link.
bool make_directory(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) == 0) {
        if (S_ISDIR(status.st_mode)) return ::chmod(path.c_str(), 0700) == 0;
        if (::unlink(path.c_str()) != 0) return false;
    }
    return ::mkdir(path.c_str(), 0700) == 0;
}

bool extract_file(sqfs* fs, sqfs_inode* inode, const std::string& path, mode_t mode) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> buffer(1 << 17);
    const auto size = static_cast<sqfs_off_t>(inode->xtra.reg.file_size);
    bool ok = true;
    for (sqfs_off_t at = 0; ok && at < size;) {
        sqfs_off_t chunk = std::min<sqfs_off_t>(static_cast<sqfs_off_t>(buffer.size()), size - at);
        if (sqfs_read_range(fs, inode, at, &chunk, buffer.data()) != SQFS_OK || chunk <= 0) {
            ok = false;
            break;
        }
        for (sqfs_off_t written = 0; written < chunk;) {
            const ssize_t n = ::write(fd, buffer.data() + written, static_cast<std::size_t>(chunk - written));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ok = false;
                break;
            }
            written += n;
        }
        at += chunk;
    }
    ok = ::fchmod(fd, mode & 0777) == 0 && ok;
    return ::close(fd) == 0 && ok;
}

// Writes the image's tree below `target` (made if missing). Files keep their permission bits;
// set-id bits, devices, pipes and sockets are not extracted.
void extract(const Image& image, const std::string& target) {
    sqfs fs{};
    if (sqfs_init(&fs, image.fd, static_cast<std::size_t>(image.offset)) != SQFS_OK)
        die("the squashfs image cannot be read");
    if (!make_directory(target)) die(os_error("cannot make " + target));
    std::vector<std::pair<std::string, mode_t>> directories{{target, 0755}};
    sqfs_traverse traversal;
    if (sqfs_traverse_open(&traversal, &fs, sqfs_inode_root(&fs)) != SQFS_OK) die("the squashfs image cannot be read");
    sqfs_err error = SQFS_OK;
    while (sqfs_traverse_next(&traversal, &error)) {
        if (traversal.dir_end) continue;
        if (!safe_relative_path(traversal.path)) die(std::string("unsafe path in the image: ") + traversal.path);
        const std::string path = target + "/" + traversal.path;
        sqfs_inode inode;
        if (sqfs_inode_get(&fs, &inode, traversal.entry.inode) != SQFS_OK) die("cannot read " + path);
        const mode_t mode = inode.base.mode | sqfs_mode(inode.base.inode_type);
        if (S_ISDIR(mode)) {
            if (!make_directory(path)) die(os_error("cannot make " + path));
            directories.emplace_back(path, mode & 0777);
        } else if (S_ISREG(mode)) {
            if (!extract_file(&fs, &inode, path, mode)) die(os_error("cannot write " + path));
        } else if (S_ISLNK(mode)) {
            std::vector<char> link(inode.xtra.symlink_size + 1);
            std::size_t size = link.size();
            if (sqfs_readlink(&fs, &inode, link.data(), &size) != SQFS_OK) die("cannot read the link " + path);
            ::unlink(path.c_str());
            if (::symlink(link.data(), path.c_str()) != 0) die(os_error("cannot make the link " + path));
        }
    }
    if (error != SQFS_OK) die("the squashfs image cannot be read");
    sqfs_traverse_close(&traversal);
    // Directories get their own modes last, deepest first, so that read-only ones could be filled.
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) ::chmod(it->first.c_str(), it->second);
    sqfs_destroy(&fs);
}

int extract_and_run(const Image& image, int argc, char** argv) {
    const std::string dir = make_private_dir("appimage-run");
    start_janitor("", dir);
    extract(image, dir + "/root");
    const int status = run_apprun(image, dir + "/root", argc, argv);
    remove_tree(dir);
    return status;
}

// ---- Mounting --------------------------------------------------------------------------------------

fuse_lowlevel_ops squashfs_operations() {
    fuse_lowlevel_ops ops{};
    ops.getattr = sqfs_ll_op_getattr;
    ops.opendir = sqfs_ll_op_opendir;
    ops.releasedir = sqfs_ll_op_releasedir;
    ops.readdir = sqfs_ll_op_readdir;
    ops.lookup = sqfs_ll_op_lookup;
    ops.open = sqfs_ll_op_open;
    ops.create = sqfs_ll_op_create;
    ops.release = sqfs_ll_op_release;
    ops.read = sqfs_ll_op_read;
    ops.readlink = sqfs_ll_op_readlink;
    ops.listxattr = sqfs_ll_op_listxattr;
    ops.getxattr = sqfs_ll_op_getxattr;
    ops.forget = sqfs_ll_op_forget;
    ops.statfs = stfs_ll_op_statfs;
    return ops;
}

void quiet_fuse_log(fuse_log_level, const char*, va_list) {}

// Mounts the image and runs AppRun from the mount. Returns false, with nothing left behind,
// when FUSE cannot mount here (no /dev/fuse, no fusermount3, no permission).
bool mount_and_run(const Image& image, int argc, char** argv, int& status) {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return false;
    auto* ll = static_cast<sqfs_ll*>(std::calloc(1, sizeof(sqfs_ll)));
    if (ll == nullptr || sqfs_init(&ll->fs, image.fd, static_cast<std::size_t>(image.offset)) != SQFS_OK ||
        sqfs_ll_init(ll) != SQFS_OK)
        die("the squashfs image cannot be read");

    const std::string mount_point = make_private_dir("appimage-mount");
    start_janitor(mount_point, "");

    // The file's path names the mount in the mount table; commas would split the option list.
    std::string fsname = image.path;
    std::ranges::replace(fsname, ',', '_');
    const std::string options = "-oro,nodev,nosuid,fsname=" + fsname + ",subtype=appimage";
    std::vector<std::string> fuse_argv_text{"appimage-runtime", options};
    std::vector<char*> fuse_argv;
    for (auto& arg : fuse_argv_text) fuse_argv.push_back(arg.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(fuse_argv.size()), fuse_argv.data());
    const auto ops = squashfs_operations();
    fuse_set_log_func(quiet_fuse_log);
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, ll);
    if (session == nullptr || fuse_session_mount(session, mount_point.c_str()) != 0) {
        if (session != nullptr) fuse_session_destroy(session);
        ::rmdir(mount_point.c_str());
        return false;
    }
    // The session is served on its own thread; it is never joined: when AppRun has ended the
    // mount is detached and the process exits, which closes the FUSE connection.
    std::thread([session] { fuse_session_loop(session); }).detach();

    status = run_apprun(image, mount_point, argc, argv);
    fuse_session_unmount(session);
    ::rmdir(mount_point.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const Image image = open_own_image();
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "--appimage-offset") {
        std::printf("%lld\n", static_cast<long long>(image.offset));
        return 0;
    }
    if (first == "--appimage-extract") {
        extract(image, "squashfs-root");
        return 0;
    }
    if (first.starts_with("--appimage-")) die("unknown runtime option " + std::string(first));

    const char* extract_and_run_wanted = std::getenv("APPIMAGE_EXTRACT_AND_RUN");
    int status = kFailure;
    if (extract_and_run_wanted != nullptr && std::string_view(extract_and_run_wanted) == "1")
        return extract_and_run(image, argc, argv);
    if (mount_and_run(image, argc, argv, status)) {
        // Not exit(): the detached session thread must not see the program's objects go away.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    std::fprintf(stderr, "AppImage runtime: FUSE is not available here; running from a temporary copy\n");
    return extract_and_run(image, argc, argv);
}
