// The installation secret, the rollout bucket it gives each version, and the release channel.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <random>

#include "harness/temp_dir.hpp"
#include "updater/release_control.hpp"

namespace mirastel::test {
namespace {

namespace fs = std::filesystem;
using updater::InstallationSecret;

InstallationSecret filled(unsigned char first, unsigned char step) {
    InstallationSecret secret{};
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<unsigned char>(first + i * step);
    return secret;
}

TEST(RolloutBucket, AFixedSecretAndVersionGiveAFixedBucket) {
    // Worked out apart from the program: the first four bytes of SHA-256(secret ‖ version) as a
    // big-endian number, times 100, divided by 2^32.
    struct Case {
        InstallationSecret secret;
        const char* version;
        unsigned bucket;
    };
    const Case cases[] = {
        {filled(0, 1), "0.3.0", 72},    {filled(0, 1), "0.3.1", 6},     {filled(0, 1), "0.4.0-beta.1", 28},
        {filled(0xff, 0), "0.3.0", 38}, {filled(0xff, 0), "0.3.1", 80}, {filled(0, 0), "0.3.0", 70},
        {filled(0, 0), "0.3.1", 24},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updater::rollout_bucket(c.secret, c.version), c.bucket) << c.version << " " << int(c.secret[1]);
}

// 10,000 random secrets (a fixed seed, so that the test cannot flicker): about N % fall below N,
// and the buckets of two versions are independent of each other.
TEST(RolloutBucket, SpreadsRandomSecretsEvenlyAndAfreshForEachVersion) {
    constexpr int kSecrets = 10000;
    std::mt19937 random(20261215);
    std::vector<std::pair<unsigned, unsigned>> buckets;
    for (int i = 0; i < kSecrets; ++i) {
        InstallationSecret secret{};
        for (auto& byte : secret) byte = static_cast<unsigned char>(random());
        buckets.emplace_back(updater::rollout_bucket(secret, "0.3.0"), updater::rollout_bucket(secret, "0.3.1"));
    }
    for (const unsigned percent : {0u, 1u, 10u, 25u, 50u, 90u, 99u, 100u}) {
        const auto inside = std::ranges::count_if(buckets, [&](const auto& pair) { return pair.first < percent; });
        // Four standard deviations of a binomial count at most (200 at 50 %).
        const double expected = kSecrets * percent / 100.0;
        const double spread = 4 * std::sqrt(kSecrets * (percent / 100.0) * (1 - percent / 100.0));
        EXPECT_NEAR(static_cast<double>(inside), expected, spread + 0.5) << percent << " %";
    }
    // Independent: at 50 % each, about a quarter is in both rollouts, not half.
    const auto both =
        std::ranges::count_if(buckets, [](const auto& pair) { return pair.first < 50 && pair.second < 50; });
    EXPECT_NEAR(static_cast<double>(both), kSecrets / 4.0, 4 * std::sqrt(kSecrets * 0.25 * 0.75));
    const auto same = std::ranges::count_if(buckets, [](const auto& pair) { return pair.first == pair.second; });
    EXPECT_LT(same, kSecrets / 50);  // about 1 % by chance
    for (const auto& [first, second] : buckets) ASSERT_LT(std::max(first, second), 100u);
}

TEST(InstallationSecret, IsMadeOnceKeptPrivateAndReplacedWhenDamaged) {
    TempDir dir("mirastel-secret");
    const auto state = dir / "data/update";
    const auto first = updater::installation_secret(state);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(fs::file_size(state / "installation-secret"), 32u);
    struct stat status {};
    ASSERT_EQ(::stat((state / "installation-secret").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(*updater::installation_secret(state), *first);

    // Two installations do not share a secret.
    const auto other = updater::installation_secret(dir / "other/update");
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *first);

    // A secret chosen beforehand (as the end-to-end tests choose them) is the one used.
    write_file(state / "installation-secret", std::string(32, '\xff'));
    EXPECT_EQ(*updater::installation_secret(state), filled(0xff, 0));

    // A file of another size is no secret: a new one takes its place, and nothing is left behind.
    write_file(state / "installation-secret", "short");
    const auto replaced = updater::installation_secret(state);
    ASSERT_TRUE(replaced) << replaced.error().message;
    EXPECT_EQ(fs::file_size(state / "installation-secret"), 32u);
    EXPECT_EQ(std::distance(fs::directory_iterator(state), fs::directory_iterator()), 1);
}

TEST(ReleaseChannel, IsStableUntilBetaIsChosenAndSwitchesTheLatestFolder) {
    TempDir dir("mirastel-channel");
    const auto state = dir / "update";
    EXPECT_EQ(updater::read_release_channel(state), updater::ReleaseChannel::stable);
    ASSERT_TRUE(updater::write_release_channel(state, updater::ReleaseChannel::beta));
    EXPECT_EQ(updater::read_release_channel(state), updater::ReleaseChannel::beta);
    ASSERT_TRUE(updater::write_release_channel(state, updater::ReleaseChannel::stable));
    EXPECT_EQ(updater::read_release_channel(state), updater::ReleaseChannel::stable);

    struct Case {
        const char* endpoint;
        const char* beta;
    };
    const Case cases[] = {
        {"https://mirastel.com/download/latest/update-{{target}}-{{arch}}.json",
         "https://mirastel.com/download/beta/update-{{target}}-{{arch}}.json"},
        {"https://latest.example/latest/m.json?c=/latest/", "https://latest.example/beta/m.json?c=/latest/"},
        {"https://example.com/m.json?c=/latest/", "https://example.com/m.json?c=/latest/"},
        {"https://example.com/latest-m.json", "https://example.com/latest-m.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(updater::channel_endpoint(c.endpoint, updater::ReleaseChannel::beta), c.beta);
        EXPECT_EQ(updater::channel_endpoint(c.endpoint, updater::ReleaseChannel::stable), c.endpoint);
    }
}

}  // namespace
}  // namespace mirastel::test
