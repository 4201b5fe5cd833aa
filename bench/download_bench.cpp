// Downloading a large file side by side: the updater's HTTP client against the curl command-line
// tool, 256 MiB from a loopback HTTPS server (the tests' TLS site with their test CA), in one
// interleaved run; and the updater's own download of a signed package of that size into memory
// (bounded by its signed size, SHA-256 and minisign checked), whose peak memory must stay within
// the signed size plus kDownloadOverheadMiB. Each download runs in a process of its own so that its memory is its own;
// the body goes to /dev/null in both (the transfer is measured, not the disk). Figures: throughput (MiB/s; curl from
// exec to exit, the updater's client from its request to the end of the body) and peak resident memory; for the
// updater's client also its peak over the process's resident memory just before the request (what the transfer itself
// costs).
//
//   download_bench [--runs N] [--mib M]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "download.hpp"
#include "harness/minisign_keys.hpp"
#include "harness/signed_release.hpp"
#include "harness/tls_site.hpp"
#include "measure.hpp"
#include "updater/http_client.hpp"
#include "updater/settings.hpp"

namespace {

using namespace mirastel;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// The client side, in its own process: one fetch of `url` into /dev/null. Prints the bytes
// received, the resident memory before the request and the peak, in KiB, and the seconds from
// the request to the end of the body (this process links the test support library and with it
// the whole web engine, whose loading is no part of the download).
int run_client(const std::string& url) {
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const long idle = status_kib("VmRSS");
    std::uint64_t received = 0;
    updater::RequestOptions options;
    options.accept = "application/octet-stream";
    const updater::BodyReceiver receiver{
        .head = [](const updater::ResponseHead& head) { return head.status == 200; },
        .piece = [&](std::span<const char> piece) -> Result<void> {
            received += piece.size();
            if (write(sink, piece.data(), piece.size()) < 0) return fail("write failed");
            return {};
        },
    };
    const auto start = bench::now_ns();
    const auto head = updater::fetch(url, options, receiver);
    const double seconds = bench::ms_between(start, bench::now_ns()) / 1000;
    if (!head) {
        std::cerr << head.error().text << "\n";
        return 1;
    }
    std::cout << received << " " << idle << " " << status_kib("VmHWM") << " " << seconds << "\n";
    return 0;
}

// The most the updater's download may hold beyond the package itself: GIO's TLS module and the
// authorities it loads, the HTTP library's buffers and its own read buffer (the README's bound;
// the bare transfer above costs about 18 MiB of them).
constexpr double kDownloadOverheadMiB = 24;

// The updater's download, in its own process: the package at `url` of `size` bytes with its
// digest and signature, verified against `pubkey`, kept in memory. Prints the bytes kept, the
// resident memory before and the peak, in KiB, and the seconds it took.
int run_updater_download(char** argv) {
    updater::UpdateRecord record;
    record.download_url = argv[2];
    record.size = std::stoull(argv[3]);
    record.sha256 = argv[4];
    record.signature = argv[5];
    record.version = "0.3.0";
    record.settings.pubkey = argv[6];
    record.settings.require_signed_version = true;
    const long idle = status_kib("VmRSS");
    const auto start = bench::now_ns();
    const auto package = updater::download_and_verify(record, {}, {[](auto) {}, [](auto) {}, [] {}});
    const double seconds = bench::ms_between(start, bench::now_ns()) / 1000;
    if (!package) {
        std::cerr << package.error().message << "\n";
        return 1;
    }
    std::cout << package->size() << " " << idle << " " << status_kib("VmHWM") << " " << seconds << "\n";
    return 0;
}

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    long over_idle_kib = -1;
    std::uint64_t bytes = 0;
};

// Runs `argv` with standard output captured; its wall time and peak resident memory.
std::optional<Run> run_process(const std::vector<std::string>& argv, std::string& output) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::nullopt;
    const auto start = bench::now_ns();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    output.clear();
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    Run run;
    run.seconds = bench::ms_between(start, bench::now_ns()) / 1000;
    run.peak_kib = usage.ru_maxrss;
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--client") return run_client(argv[2]);
    if (argc == 7 && std::string(argv[1]) == "--updater-download") return run_updater_download(argv);

    bench::RunOptions options;
    options.runs = 5;
    std::size_t mib = 256;
    bench::parse_arguments(
        argc, argv, options,
        [&](const std::string& argument, const char* next) {
            if (argument != "--mib" || !next) return 0;
            mib = static_cast<std::size_t>(std::atol(next));
            return 2;
        },
        "usage: download_bench [--runs N] [--mib M]");

    // The body: a pattern that does not compress, served in 1 MiB writes with its length.
    const std::size_t size = mib << 20;
    std::string block(1 << 20, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    test::TlsSite site([&](httplib::Server& server) {
        server.Get("/big", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(size, "application/octet-stream",
                                          [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                              const std::size_t at = offset % block.size();
                                              return sink.write(block.data() + at, std::min(length, block.size() - at));
                                          });
        });
    });
    const std::string url = site.url("/big");
    const std::string ca = test::TestCa::shared().ca_file().string();
    setenv("SSL_CERT_FILE", ca.c_str(), 1);
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(name);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();

    // The package as the publisher signs it: the body the site serves, its digest and signature.
    std::string package;
    package.reserve(size);
    while (package.size() < size) package.append(block, 0, std::min(block.size(), size - package.size()));
    const test::MinisignKeys keys;
    const std::string signature = keys.sign(package, "timestamp:1\tversion:0.3.0");
    const std::string digest = test::sha256_hex(package);
    package = std::string();

    std::vector<double> ours_mibs, curl_mibs, ratios, ours_peak, ours_over_idle, curl_peak, kept_mibs, kept_over_idle;
    std::cout << "download_bench: " << mib << " MiB over loopback HTTPS, " << options.runs << " interleaved runs\n";
    for (int round = 0; round < options.runs; ++round) {
        std::string output;
        const auto ours = run_process({self, "--client", url}, output);
        std::istringstream fields(output);
        std::uint64_t bytes = 0;
        long idle = 0, hwm = 0;
        double seconds = 0;
        fields >> bytes >> idle >> hwm >> seconds;
        const auto curl =
            run_process({"curl", "--silent", "--show-error", "--fail", "--http1.1", "--cacert", ca, "--noproxy", "*",
                         "--output", "/dev/null", "--write-out", "%{size_download}", url},
                        output);
        if (!ours || !curl || bytes != size || std::stoull(output.empty() ? "0" : output) != size) {
            std::cerr << "download_bench: a download failed or came out short\n";
            return 1;
        }
        const auto kept = run_process(
            {self, "--updater-download", url, std::to_string(size), digest, signature, keys.public_key_base64()},
            output);
        std::istringstream kept_fields(output);
        std::uint64_t kept_bytes = 0;
        long kept_idle = 0, kept_hwm = 0;
        double kept_seconds = 0;
        kept_fields >> kept_bytes >> kept_idle >> kept_hwm >> kept_seconds;
        if (!kept || kept_bytes != size) {
            std::cerr << "download_bench: the updater's download of the signed package failed\n";
            return 1;
        }
        kept_mibs.push_back(static_cast<double>(mib) / kept_seconds);
        kept_over_idle.push_back(static_cast<double>(kept_hwm - kept_idle) / 1024);
        const double mib_s = static_cast<double>(mib);
        ours_mibs.push_back(mib_s / seconds);
        curl_mibs.push_back(mib_s / curl->seconds);
        ratios.push_back(ours_mibs.back() / curl_mibs.back());
        ours_peak.push_back(static_cast<double>(ours->peak_kib) / 1024);
        ours_over_idle.push_back(static_cast<double>(hwm - idle) / 1024);
        curl_peak.push_back(static_cast<double>(curl->peak_kib) / 1024);
    }
    std::cout << "  updater client  throughput MiB/s " << bench::format(bench::spread_of(ours_mibs))
              << "   peak RSS MiB " << bench::format(bench::spread_of(ours_peak)) << "   over idle MiB "
              << bench::format(bench::spread_of(ours_over_idle)) << "\n"
              << "  curl            throughput MiB/s " << bench::format(bench::spread_of(curl_mibs))
              << "   peak RSS MiB " << bench::format(bench::spread_of(curl_peak)) << "\n"
              << "  throughput ratio updater/curl, round by round: " << bench::format(bench::spread_of(ratios), 2)
              << "\n";
    // The updater's download holds the package once, and little besides.
    const auto over = bench::spread_of(kept_over_idle);
    const double bound = static_cast<double>(mib) + kDownloadOverheadMiB;
    std::cout << "  updater download of the signed package into memory: MiB/s "
              << bench::format(bench::spread_of(kept_mibs)) << "   over idle MiB " << bench::format(over) << "   bound "
              << bound << " MiB (signed size + " << kDownloadOverheadMiB << ")\n";
    if (over.max > bound) {
        std::cerr << "download_bench: the download held more than the signed size plus " << kDownloadOverheadMiB
                  << " MiB\n";
        return 1;
    }
    return 0;
}
