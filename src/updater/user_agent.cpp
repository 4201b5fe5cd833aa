#include "user_agent.hpp"

#include "support/product_version.hpp"

namespace mirastel::updater {

std::string user_agent() {
    return "mirastel-updater/" + std::string(product_version());
}

}  // namespace mirastel::updater
