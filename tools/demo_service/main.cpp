// A demo of the Mirastel web service on loopback, for trying the desktop program without an
// account. It listens on 127.0.0.1 only and accepts one fixed access token.
// Usage: mirastel-demo-service [PORT]   (default 8790)

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "demo_service/demo_service.hpp"

int main(int argc, char** argv) {
    int port = 8790;
    if (argc > 2) {
        std::cerr << "Usage: mirastel-demo-service [PORT]\n";
        return 2;
    }
    if (argc == 2) {
        char* end = nullptr;
        const long value = std::strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || value < 0 || value > 65535) {
            std::cerr << "Not a port number: " << argv[1] << "\n";
            return 2;
        }
        port = static_cast<int>(value);
    }

    // Block the stop signals before the service starts its threads, so that they all inherit
    // the mask and only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    try {
        mirastel::demo::DemoService service(port);
        std::cout << "Mirastel demo service on " << service.base_url() << "\n"
                  << "In the program, open \"Advanced\" and enter this Mirastel address:\n"
                  << "    " << service.base_url() << "\n"
                  << "then paste this access token and press \"Connect\":\n"
                  << "    " << mirastel::demo::DemoService::demo_token << "\n"
                  << "Press Ctrl+C to stop." << std::endl;
        int received = 0;
        sigwait(&stop_signals, &received);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
