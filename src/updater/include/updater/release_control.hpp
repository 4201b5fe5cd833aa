#pragma once
// What the publisher's release control needs on this computer: the installation secret that
// places it in a staged rollout, the bucket it gives each offered version, and the release
// channel the person chose. All of it lives in the update state directory (the data
// directory's "update" folder) and none of it is ever sent anywhere.
//
// Thread safety: every function may be called from any thread; two processes making the secret
// at the same moment end up with the same one.

#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace mirastel::updater {

using InstallationSecret = std::array<unsigned char, 32>;

// The secret, made from 32 random bytes at first need and kept (mode 0600) as
// "installation-secret". A file of the wrong size is replaced by a new secret.
Result<InstallationSecret> installation_secret(const std::filesystem::path& state_dir);

// The installation's place in the rollout of `version`, 0 to 99: the first 32 bits of
// SHA-256(secret ‖ version), big-endian, scaled to 0–100. A version gives every installation a
// new bucket, so that no installation is always among the first.
unsigned rollout_bucket(std::span<const unsigned char> secret, std::string_view version);

// The release channels: "stable" asks the endpoint as configured, "beta" asks the beta manifest
// beside it.
enum class ReleaseChannel { stable, beta };

// The chosen channel ("channel" in the state directory); stable when nothing readable is there.
ReleaseChannel read_release_channel(const std::filesystem::path& state_dir);

// Keeps the choice, durably.
Result<void> write_release_channel(const std::filesystem::path& state_dir, ReleaseChannel channel);

// The endpoint address for the channel: for beta, the path's "/latest/" folder becomes "/beta/".
std::string channel_endpoint(std::string endpoint, ReleaseChannel channel);

}  // namespace mirastel::updater
