// The typed readers of what outside programs and key files say, with real output of gpg,
// apt-ftparchive and createrepo_c as they write it, and hostile variants.

#include <gtest/gtest.h>

#include "readers.hpp"

namespace mirastel::release {
namespace {

// A fingerprint belongs to the record before it, so the reader has to remember whether that was a
// primary key ("pub" or "sec") or a subkey. In the first case the "fpr" after "sec" is taken and
// the one after "ssb" is not, which leaves one fingerprint out of two.
TEST(GpgListing, TakesThePrimaryFingerprintsAndCountsSecretKeys) {
    struct Case {
        const char* what;
        const char* colons;
        std::vector<std::string> fingerprints;
        // Counts "sec" records only: the first case also holds an "ssb" and still expects 1.
        std::size_t secret;
    };
    const Case cases[] = {
        {"a secret key with a subkey",
         "sec:u:255:22:AAAA1111:1700000000:::u:::scESC:::+:::ed25519:::0:\n"
         "fpr:::::::::1111222233334444555566667777888899990000:\n"
         "grp:::::::::ABCD:\n"
         "uid:u::::1700000000::HASH::Repository Key A::::::::::0:\n"
         "ssb:u:255:18:BBBB2222:1700000000::::::e:::+:::cv25519::\n"
         "fpr:::::::::AAAABBBBCCCCDDDDEEEEFFFF0000111122223333:\n",
         {"1111222233334444555566667777888899990000"},
         1},
        {"two public keys",
         "pub:-:255:22:A:1::::::scESC::::::23::0:\nfpr:::::::::FP1:\nuid:-::::1::H::A::::::::::0:\n"
         "pub:-:255:22:B:1::::::scESC::::::23::0:\nfpr:::::::::FP2:\n",
         {"FP1", "FP2"},
         0},
        {"a subkey's fingerprint only", "ssb:u:255:18:B:1::::::e:::+:::cv25519::\nfpr:::::::::SUB:\n", {}, 0},
        {"CR LF line ends", "sec:u:255:22:A:1:::u:::scESC:::+:::ed25519:::0:\r\nfpr:::::::::FP:\r\n", {"FP"}, 1},
        {"a record cut short", "pub\nfpr:::\n", {}, 0},
        {"nothing", "", {}, 0},
    };
    for (const auto& c : cases) {
        const auto listing = read_gpg_listing(c.colons);
        EXPECT_EQ(listing.primary_fingerprints, c.fingerprints) << c.what;
        EXPECT_EQ(listing.secret_keys, c.secret) << c.what;
    }
}

// Both sections list the same path, and each contributes its own checksum. The uppercase line, the
// line with no path and the indented continuation of Description must add nothing.
TEST(AptRelease, NamesTheChecksumsOfItsSections) {
    const std::string release =
        "Origin: Mirastel\nDate: Mon, 04 Jan 2027 06:00:00 +0000\n"
        "MD5Sum:\n 0123456789abcdef0123456789abcdef 120 main/binary-amd64/Packages\n"
        "SHA256:\n 00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff 120 main/binary-amd64/Packages\n"
        " 00FF 12 uppercase/is/not/apt-ftparchive\n"
        " deadbeef 12\n"
        "Description: a line\n with a continuation deadbeef 1 2\n";
    // Checksums come back in file order, without the name of their section.
    EXPECT_EQ(release_checksums(release),
              (std::vector<std::string>{"0123456789abcdef0123456789abcdef",
                                        "00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff"}));
    EXPECT_EQ(release_checksums(""), std::vector<std::string>());
}

TEST(AptPackages, CountsItsRecords) {
    // Records are not merged by name: the same package in two versions counts as 2.
    EXPECT_EQ(package_records("Package: mirastel\nVersion: 0.3.0\n\nPackage: mirastel\nVersion: 0.4.0\n"), 2u);
    // The field name counts only at the start of a line, not inside another field's value.
    EXPECT_EQ(package_records("Description: Package: not a record\n"), 0u);
    EXPECT_EQ(package_records(""), 0u);
}

// The second location has an extra space and another attribute before href, so href must be found
// by name, not by position. The third never closes its quote: it is dropped, and the two before it
// are still returned.
TEST(Repomd, NamesTheFilesItsLocationsGive) {
    const std::string repomd =
        R"(<?xml version="1.0" encoding="UTF-8"?><repomd xmlns="http://linux.duke.edu/metadata/repo">)"
        R"(<data type="primary"><location href="repodata/abc-primary.xml.gz"/></data>)"
        R"(<data type="filelists"><location  xml:base="x" href="repodata/def-filelists.xml.gz" /></data>)"
        R"(<data type="other"><location href="repodata/unterminated)";
    EXPECT_EQ(repomd_locations(repomd),
              (std::vector<std::string>{"repodata/abc-primary.xml.gz", "repodata/def-filelists.xml.gz"}));
    EXPECT_EQ(repomd_locations("<location>"), std::vector<std::string>());
}

// Key files made by `minisign -G` (one without a password, one with).
constexpr const char* kPublicKey =
    "untrusted comment: minisign public key 5A1C9D62A2F1D7E3\n"
    "RWTj1/GiYp0cWhQ/O6y8FVWm38Y0nc/ovCOp2C/Uomk4S4tIX2CbMiS2\n";

TEST(MinisignKeys, ReadsTheKeyLineAndThePasswordProtection) {
    EXPECT_EQ(public_key_line(kPublicKey).value_or(""), "RWTj1/GiYp0cWhQ/O6y8FVWm38Y0nc/ovCOp2C/Uomk4S4tIX2CbMiS2");
    EXPECT_FALSE(public_key_line("untrusted comment: x\nnot base64!\n"));
    // The key has to stand on the second line; a key line without the comment above it is refused.
    EXPECT_FALSE(public_key_line("RWTj1/GiYp0cWhQ/O6y8FVWm38Y0nc/ovCOp2C/Uomk4S4tIX2CbMiS2\n"));

    // The second line opens with "Ed", then the key derivation: "Sc" (scrypt) or none.
    EXPECT_EQ(secret_key_is_protected("untrusted comment: x\nRWRTY0Iy\n").value_or(false), true);
    // The fallback is the opposite of the expected value, so a failed read cannot pass as an
    // answer.
    EXPECT_EQ(secret_key_is_protected("untrusted comment: x\nRWQAAEIy\n").value_or(true), false);
    // This checks that there is no answer at all; a result holding false, meaning "not protected",
    // would fail here.
    EXPECT_FALSE(secret_key_is_protected("untrusted comment: x\nAAAAAAAA\n"));
    EXPECT_FALSE(secret_key_is_protected("one line only"));
}

TEST(MinisignKeys, ReadsTheTrustedListAsTheBuildSplitsIt) {
    const std::string base64_pub =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNUExQzlENjJBMkYxRDdFMwpSV1RqMS9HaVlwMGNXaFEvTzZ5"
        "OEZWV20zOFkwbmMvb3ZDT3AyQy9Vb21rNFM0dElYMkNiTWlTMgo=";
    const auto line = "RWTj1/GiYp0cWhQ/O6y8FVWm38Y0nc/ovCOp2C/Uomk4S4tIX2CbMiS2";
    // The key file's own text is accepted too, and its spaces and line break do not split it into
    // several entries.
    EXPECT_EQ(trusted_key_lines(kPublicKey).value_or(std::vector<std::string>{}), std::vector<std::string>{line});
    // Semicolons, commas and white space all separate entries, and runs of them yield no empty
    // ones. A repeated key is kept twice.
    EXPECT_EQ(
        trusted_key_lines("\r\n" + base64_pub + ";\r\n " + base64_pub + ",,\t\n").value_or(std::vector<std::string>{}),
        (std::vector<std::string>{line, line}));
    // One bad entry refuses the whole list, even after a good one, and the message quotes that
    // entry.
    const auto bad = trusted_key_lines(base64_pub + ";bm90IGEga2V5");
    // Must stop the test here, since error() may only be read from a failed result.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "\"bm90IGEga2V5\" is not the Base64 of a minisign public key");
    // A list of nothing but separators is a failure, not an empty list of keys.
    EXPECT_FALSE(trusted_key_lines(" ;, \n"));
}

}  // namespace
}  // namespace mirastel::release
