#pragma once
// The desktop's proxy setting, played in this suite by a proxy resolver of our own that GIO
// takes as its default (registered at start with the highest priority). It answers
// "direct://" (no proxy) unless a test sets a proxy.

#include <optional>
#include <string>

namespace mirastel::test {

// Sets the desktop's proxy for every address while it lives; "direct://" again afterwards.
class DesktopProxy {
public:
    explicit DesktopProxy(const std::string& proxy);
    ~DesktopProxy();
    DesktopProxy(const DesktopProxy&) = delete;
    DesktopProxy& operator=(const DesktopProxy&) = delete;

    // How often the updater asked the desktop for a proxy, in total.
    static int lookups();
};

}  // namespace mirastel::test
