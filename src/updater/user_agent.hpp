#pragma once

#include <string>

namespace mirastel::updater {

// The product token the updater sends as its User-Agent.
std::string user_agent();

}  // namespace mirastel::updater
