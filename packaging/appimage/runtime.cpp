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
// APPIMAGE_EXTRACT_AND_RUN=1 extracts and runs even where FUSE works. Extraction goes to $TMPDIR
// (or /tmp), or, where that file system does not allow running programs (mounted noexec), to
// $XDG_CACHE_HOME (or ~/.cache).
//
// Clean-up does not depend on the program ending well: the runtime waits for AppRun as its
// child, so a program killed with SIGKILL still ends in a removed mount. For the runtime itself
// being killed, a janitor process (started before anything is made, in a session of its own)
// waits for the runtime to end and then unmounts lazily and removes what is left; an extracted
// folder only once the program has ended too, since the program runs from it.
//
// Descriptors 0-2 that the caller left closed are opened on /dev/null first: otherwise our own
// descriptors would take those numbers, and the janitor, which points 0-2 at /dev/null, would
// lose its end of the channel and clean up at once. Signals that the caller ignores (nohup, a
// session manager) stay ignored, in the runtime and in the program.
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
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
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

// Opens /dev/null on each of the descriptors 0-2 that is closed, so that none of the runtime's
// own descriptors takes one of those numbers.
void open_standard_descriptors() {
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0) std::_Exit(kFailure);  // nowhere to report it
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

std::string temporary_base() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
}

// $XDG_CACHE_HOME, or ~/.cache; empty when neither is known.
std::string cache_base() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache != nullptr && cache[0] == '/') return cache;
    const char* home = std::getenv("HOME");
    return home != nullptr && home[0] == '/' ? std::string(home) + "/.cache" : "";
}

std::string make_private_dir(const std::string& base, const std::string& prefix) {
    std::string pattern = base + "/" + prefix + ".XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die(os_error("cannot make a folder in " + base));
    return pattern;  // mode 0700
}

// Makes `path` and its missing parents (mode 0700, as the XDG base directories are).
void make_directories(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) die(os_error("cannot make " + part));
        if (slash == std::string::npos) return;
    }
}

bool mounted_noexec(const std::string& path) {
    struct statvfs status;
    return ::statvfs(path.c_str(), &status) == 0 && (status.f_flag & ST_NOEXEC) != 0;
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

// The runtime's end of the channel to its janitor; open (close-on-exec) for the runtime's lifetime.
int g_janitor = -1;

// What the janitor learns of the program: its process id, and a process descriptor for it where
// the kernel has them (Linux 5.3), which cannot come to stand for another process.
struct Program {
    pid_t pid = -1;
    int fd = -1;
};

// Reads the runtime's messages until the channel ends, which is when the runtime has ended.
Program read_until_runtime_ends(int channel) {
    Program program;
    for (;;) {
        pid_t pid = -1;
        iovec data{&pid, sizeof pid};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return program;
        if (n == sizeof pid) program.pid = pid;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            if (program.fd >= 0) ::close(program.fd);
            std::memcpy(&program.fd, CMSG_DATA(header), sizeof(int));
        }
    }
}

void wait_for_program(const Program& program) {
    if (program.fd >= 0) {
        pollfd ended{program.fd, POLLIN, 0};
        while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
        }
        return;
    }
    // Without process descriptors: the id, looked at now and then.
    while (program.pid > 0 && (::kill(program.pid, 0) == 0 || errno == EPERM)) ::usleep(200'000);
}

// Starts a process that waits until the runtime has ended, however it ended, and then removes the
// mount point (unmounting it lazily first) or, once the program has ended too, the extraction
// folder, whichever is still there. In a normal end the runtime has already removed it, and the
// janitor finds nothing to do.
void start_janitor(const std::string& mount_point, const std::string& extract_dir) {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) die(os_error("cannot make a socket pair"));
    const pid_t pid = ::fork();
    if (pid < 0) die(os_error("cannot start the clean-up process"));
    if (pid > 0) {
        ::close(channel[1]);
        g_janitor = channel[0];
        return;
    }
    // The janitor. A session of its own keeps it out of signals sent to the terminal's
    // process group; no descriptor of the caller's stays open, so nobody waits on it.
    ::setsid();
    if (::chdir("/") != 0) _exit(1);
    const int null_fd = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != channel[1]) ::close(fd);
    const Program program = read_until_runtime_ends(channel[1]);
    // The program runs from the extracted folder, also when the runtime was killed.
    if (!extract_dir.empty()) wait_for_program(program);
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

// Tells the janitor which process the program is.
void tell_janitor(pid_t pid) {
    iovec data{&pid, sizeof pid};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    // Not yet waited for, the child cannot have been reaped: the descriptor names the program.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    }
    while (::sendmsg(g_janitor, &message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    if (fd >= 0) ::close(fd);
}

// ---- Running AppRun --------------------------------------------------------------------------------

// Signals meant for the program reach it through us; the terminal's Ctrl-C and Ctrl-\ reach it
// directly, as the same process group.
constexpr int kForwardedSignals[] = {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
constexpr int kTerminalSignals[] = {SIGINT, SIGQUIT};

sigset_t forwarded_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : kForwardedSignals) sigaddset(&set, signal_number);
    return set;
}

bool ignored(int signal_number) {
    struct sigaction current {};
    return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Read by the signal handler, which runs on the main thread only (the others block the signals).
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

    // Forwarded signals wait (blocked) until the child's id is noted, so that none is lost in
    // between; the child starts with the caller's mask. Ignored ones stay ignored, here and in
    // the child (an exec keeps them ignored and resets the handled ones to their defaults).
    const sigset_t forwarded = forwarded_signals();
    sigset_t caller_mask;
    ::pthread_sigmask(SIG_BLOCK, &forwarded, &caller_mask);
    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    for (const int signal_number : kForwardedSignals)
        if (!ignored(signal_number)) ::sigaction(signal_number, &forward, nullptr);
    // The terminal's signals are the child's alone: ignored here, back to their defaults in the
    // child, unless the caller ignored them.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int signal_number : kTerminalSignals) {
        if (ignored(signal_number)) continue;
        ::signal(signal_number, SIG_IGN);
        sigaddset(&defaults, signal_number);
    }

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &caller_mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawn_error =
        ::posix_spawn(&pid, apprun.c_str(), nullptr, &attributes, child_argv.data(), child_env.data());
    posix_spawnattr_destroy(&attributes);
    if (spawn_error != 0) {
        ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
        std::fprintf(stderr, "AppImage runtime: cannot start %s: %s\n", apprun.c_str(), std::strerror(spawn_error));
        return kFailure;
    }
    g_child = pid;
    ::pthread_sigmask(SIG_SETMASK, &caller_mask, nullptr);
    tell_janitor(pid);
    // Waited for without reaping: until it is reaped the child's id cannot be reused, so a
    // signal forwarded meanwhile cannot reach another process. The id is cleared first.
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) return kFailure;
    }
    g_child = -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return kFailure;
    }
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

// A private folder to extract to, on a file system that allows running programs: in $TMPDIR (or
// /tmp), else, where that is mounted noexec as on hardened systems, in the cache folder.
std::string extraction_dir() {
    const std::string dir = make_private_dir(temporary_base(), "appimage-run");
    if (!mounted_noexec(dir)) return dir;
    ::rmdir(dir.c_str());
    const std::string cache = cache_base();
    if (cache.empty())
        die(temporary_base() + " does not allow running programs (noexec), and there is no cache folder");
    make_directories(cache);
    const std::string cached = make_private_dir(cache, "appimage-run");
    if (!mounted_noexec(cached)) return cached;
    ::rmdir(cached.c_str());
    die("neither " + temporary_base() + " nor " + cache + " allows running programs (noexec)");
}

int extract_and_run(const Image& image, int argc, char** argv) {
    const std::string dir = extraction_dir();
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

    const std::string mount_point = make_private_dir(temporary_base(), "appimage-mount");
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
    // mount is detached and the process exits, which closes the FUSE connection. The thread
    // blocks the forwarded signals, so that they reach the main thread's handler only.
    const sigset_t forwarded = forwarded_signals();
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, &forwarded, &mask);
    std::thread([session] { fuse_session_loop(session); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);

    status = run_apprun(image, mount_point, argc, argv);
    fuse_session_unmount(session);
    ::rmdir(mount_point.c_str());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    open_standard_descriptors();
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
