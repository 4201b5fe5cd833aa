// Package verification with signatures made by the minisign tool.

#include <gtest/gtest.h>

#include "harness/minisign_keys.hpp"
#include "updater/minisign.hpp"

namespace mirastel::updater {
namespace {

using test::MinisignKeys;

// The span only views the string and does not own it, so the text must outlive the call that reads
// it. The cast is needed because a std::string holds char, while the span's elements are unsigned
// char.
std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The literal is split after \x7f because a hex escape takes in every hex digit that follows:
// written as one piece, the E of ELF would become part of the escape.
const std::string kPackage =
    "\x7f"
    "ELF a pretend AppImage for 0.3.0, long enough to be a package";

// The defaults describe the ordinary case, an announced 0.3.0 whose signature must name its
// version, so a test passes the last two arguments only when it varies them. The signature is
// expected as the base64 of a whole signature file, not as the file's plain text.
Result<void> verify(const std::string& package, const std::string& pubkey, const std::string& signature,
                    const std::string& offered = "0.3.0", bool require_signed_version = true) {
    return verify_package(bytes_of(package), {pubkey, signature, offered, require_signed_version});
}

// The decoded bytes of line 2 of a signature file.
std::vector<unsigned char> second_line(const std::string& file) {
    const auto first_end = file.find('\n');
    const auto second_end = file.find('\n', first_end + 1);
    // The length leaves out both line feeds. With line feeds at 20 and 30, this takes the 9
    // characters from 21 to 29.
    auto line = decode_base64(file.substr(first_end + 1, second_end - first_end - 1));
    // A line that does not decode becomes an empty vector, so a caller reading it with at() gets
    // an exception, which gtest reports as a failed test, instead of reading out of bounds.
    return line ? *line : std::vector<unsigned char>{};
}

// Holds two separate key pairs shared by the tests of this suite: one signs what should verify,
// the other stands for a different signer or for a second trusted key. The tests only sign and
// read public keys with them, so their order does not matter.
class Minisign : public ::testing::Test {
protected:
    // gtest runs this once before the first test of the suite, not before each test, so the
    // pointers are set whenever a test body dereferences them without a check.
    static void SetUpTestSuite() {
        keys = new MinisignKeys();
        other_keys = new MinisignKeys();
    }
    static void TearDownTestSuite() {
        delete keys;
        delete other_keys;
    }
    static MinisignKeys* keys;
    static MinisignKeys* other_keys;
};
// A static member that is not inline needs this definition outside the class. It stays null until
// SetUpTestSuite fills it.
MinisignKeys* Minisign::keys = nullptr;
MinisignKeys* Minisign::other_keys = nullptr;

TEST_F(Minisign, LegacyAndPrehashedSignaturesOfTheSamePackageVerify) {
    for (const bool legacy : {true, false}) {
        const auto file = keys->signature_file(kPackage, "timestamp:1714564800\tversion:0.3.0", legacy);
        // The algorithm bytes of line 2 say which form the tool made.
        EXPECT_EQ(second_line(file).at(1), legacy ? 'd' : 'D');
        const auto result = verify(kPackage, keys->public_key_base64(), test::base64(file));
        // gtest evaluates the streamed text only when the expectation fails, so error() is not
        // called on a result that succeeded.
        EXPECT_TRUE(result) << (legacy ? "legacy: " : "prehashed: ") << result.error().message;
    }
}

TEST_F(Minisign, SignatureFileWithCrLfLineEndsReadsLikeLf) {
    std::string file = keys->signature_file(kPackage, "version:0.3.0");
    std::string crlf;
    for (const char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // Guards the test itself: without a line feed in the file the conversion would change nothing,
    // and the check below would only repeat the LF case.
    ASSERT_NE(crlf, file);
    const auto result = verify(kPackage, keys->public_key_base64(), test::base64(crlf));
    EXPECT_TRUE(result) << result.error().message;
}

TEST_F(Minisign, RefusesWhatDoesNotVerify) {
    // sign() gives the signature in the encoded form that verify() takes, whereas signature_file()
    // gives plain text that can be edited first and then encoded with test::base64.
    const std::string good = keys->sign(kPackage, "timestamp:1714564800\tfile:Mirastel.AppImage\tversion:0.3.0");
    std::string changed = kPackage;
    // Flips the lowest bit of one byte, 'a' (0x61) to '`' (0x60), so the length stays the same and
    // only the content differs.
    changed[20] ^= 1;
    const std::string file = keys->signature_file(kPackage, "version:0.3.0");
    std::string comment_changed = file;
    // 13 is the length of "version:0.3.0". The row using this file also offers 0.3.1, so the
    // edited comment agrees with the announced version and only the signature over the comment can
    // cause the refusal.
    comment_changed.replace(comment_changed.find("version:0.3.0"), 13, "version:0.3.1");
    std::string tool_comment_only = keys->sign(kPackage, "timestamp:1714564800\tfile:Mirastel.AppImage");

    struct Case {
        const char* name;
        std::string package;
        std::string pubkey;
        std::string signature;
        std::string offered;
        // Compared as a whole, so a change of wording in the updater has to be made here too.
        std::string message;
    };
    const std::string pub = keys->public_key_base64();
    // Symbols in the base64 messages are character codes and offsets count from 0: in "not
    // base64!" the space, 32, is at offset 3. In "QUJDRB==" the B, 66, at offset 5 carries bits
    // that the padding leaves unused and that must be zero. An empty version field counts as
    // present, so it fails as a mismatch with an empty version in the text, not as a missing
    // field.
    const Case cases[] = {
        {"other key", kPackage, pub, other_keys->sign(kPackage, "version:0.3.0"), "0.3.0",
         "The signature was created with a different key than the one provided"},
        {"one changed byte", changed, pub, good, "0.3.0", "The signature verification failed"},
        {"empty package", "", pub, good, "0.3.0", "The signature verification failed"},
        {"changed trusted comment", kPackage, pub, test::base64(comment_changed), "0.3.1",
         "The signature verification failed"},
        {"no version field", kPackage, pub, tool_comment_only, "0.3.0",
         "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
         "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
        {"other signed version", kPackage, pub, keys->sign(kPackage, "timestamp:1\tversion:0.3.0"), "0.3.1",
         "The update was signed for version 0.3.0 but the update endpoint announced version 0.3.1. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"empty version field", kPackage, pub, keys->sign(kPackage, "version:"), "0.3.0",
         "The update was signed for version  but the update endpoint announced version 0.3.0. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"signature not base64", kPackage, pub, "not base64!", "0.3.0", "Invalid symbol 32, offset 3."},
        {"signature bad padding", kPackage, pub, "QUJD=", "0.3.0", "Invalid padding"},
        {"signature bad length", kPackage, pub, "QUJDR", "0.3.0", "Invalid input length."},
        {"signature non-canonical", kPackage, pub, "QUJDRB==", "0.3.0", "Invalid last symbol 66, offset 5."},
        {"signature not utf-8", kPackage, pub, test::base64("\xff\xfe"), "0.3.0",
         "The signature " + test::base64("\xff\xfe") +
             " could not be decoded, please check if it is a valid base64 string. The signature must be the "
             "contents of the `.sig` file generated by the packaging tool, as a string."},
        {"signature of three lines", kPackage, pub, test::base64("untrusted comment: x\nAAAA\ntrusted comment: y"),
         "0.3.0", "Invalid encoding in minisign data"},
        {"key of one line", kPackage, test::base64("untrusted comment: key"), good, "0.3.0",
         "Invalid encoding in minisign data"},
        {"key of another algorithm", kPackage,
         test::base64("untrusted comment: key\n" + test::base64("Xd" + std::string(40, 'k'))), good, "0.3.0",
         "This signature algorithm is not supported by this implementation"},
    };
    for (const auto& c : cases) {
        const auto result = verify(c.package, c.pubkey, c.signature, c.offered);
        // Has to be an ASSERT, because the next line reads the error, which a successful result
        // does not have. The first wrongly accepted row therefore ends the test.
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, c.message) << c.name;
    }
}

TEST_F(Minisign, SignedVersionAgreesAfterLeadingVsAndWithoutRequirement) {
    struct Case {
        const char* comment;
        const char* offered;
        bool require;
    };
    // Leading v's are dropped before comparing, so vv0.3.0+build.1 agrees with 0.3.0+build.1, and
    // the field may stand before or after other tab-separated fields. Equal text is enough even if
    // it is no version number. The last row has no version field and passes only because require
    // is false.
    const Case cases[] = {
        {"timestamp:1714564800\tversion:v0.3.0", "0.3.0", true},
        {"version:vv0.3.0+build.1\tfile:x", "0.3.0+build.1", true},
        {"version:not-a-version", "not-a-version", true},
        {"timestamp:1714564800\tfile:Mirastel.AppImage", "0.3.0", false},
    };
    for (const auto& c : cases) {
        const auto result =
            verify(kPackage, keys->public_key_base64(), keys->sign(kPackage, c.comment), c.offered, c.require);
        EXPECT_TRUE(result) << c.comment << ": " << result.error().message;
    }
}

TEST_F(Minisign, AlgorithmOfTheSignatureIsChecked) {
    // Rewrite the algorithm bytes of a real signature to something minisign never makes.
    const std::string file = keys->signature_file(kPackage, "version:0.3.0");
    const auto first_end = file.find('\n');
    const auto second_end = file.find('\n', first_end + 1);
    auto line = decode_base64(file.substr(first_end + 1, second_end - first_end - 1));
    // The decoded line is dereferenced and changed next, so the test must stop here if decoding
    // failed.
    ASSERT_TRUE(line);
    (*line)[1] = 'X';
    const std::string rewritten =
        file.substr(0, first_end + 1) + test::base64(std::string(line->begin(), line->end())) + file.substr(second_end);
    const auto result = verify(kPackage, keys->public_key_base64(), test::base64(rewritten));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "This signature algorithm is not supported by this implementation");
}

// A key list (KEY1;KEY2, as the build takes it) trusts each of its keys, picked by the key
// identifier in the signature, and no other; the rest of the verification is the picked key's.
TEST_F(Minisign, KeyListTrustsEachListedKeyAndNoOther) {
    // A third key pair that is in none of the lists below.
    const MinisignKeys stranger;
    const std::string a = keys->public_key_base64(), b = other_keys->public_key_base64();
    const std::string by_a = keys->sign(kPackage, "timestamp:1\tversion:0.3.0");
    const std::string by_b = other_keys->sign(kPackage, "timestamp:1\tversion:0.3.0");
    const std::string other_key = "The signature was created with a different key than the one provided";
    // The last row is signed by A, whose key in the list is intact, yet it is refused: one
    // undecodable key fails the whole list. Its offset counts from the start of that key, not of
    // the list: ten good characters, then '*', code 42, at offset 10.
    struct Case {
        const char* name;
        std::string package, pubkey, signature, offered, error;  // empty error: verifies
    } cases[] = {
        {"A;B, signed by B", kPackage, a + ";" + b, by_b, "0.3.0", ""},
        {"A;B, signed by A", kPackage, a + ";" + b, by_a, "0.3.0", ""},
        {"B,A, signed by A", kPackage, b + "," + a, by_a, "0.3.0", ""},
        // Separators in any mix, as a hand-edited key file or command line has them.
        {"A;<LF>B, signed by B", kPackage, a + ";\n" + b, by_b, "0.3.0", ""},
        {"A; B, signed by B", kPackage, a + "; " + b, by_b, "0.3.0", ""},
        {"<CR LF>A,,<TAB>B;, signed by B", kPackage, "\r\n" + a + ",,\t" + b + ";", by_b, "0.3.0", ""},
        {"A only, signed by B", kPackage, a, by_b, "0.3.0", other_key},
        {"A;B, signed by a stranger", kPackage, a + ";" + b, stranger.sign(kPackage, "timestamp:1\tversion:0.3.0"),
         "0.3.0", other_key},
        {"A;B, B's signature of another package", kPackage + "!", a + ";" + b, by_b, "0.3.0",
         "The signature verification failed"},
        {"A;B, B signed another version", kPackage, a + ";" + b, by_b, "0.3.1",
         "The update was signed for version 0.3.0 but the update endpoint announced version 0.3.1. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"a list with a broken key", kPackage, a + ";" + b.substr(0, 10) + "*", by_a, "0.3.0",
         "Invalid symbol 42, offset 10."},
    };
    for (const auto& c : cases) {
        const auto result = verify(c.package, c.pubkey, c.signature, c.offered);
        if (c.error.empty())
            EXPECT_TRUE(result) << c.name << ": " << result.error().message;
        else
            EXPECT_EQ(result ? "verified" : result.error().message, c.error) << c.name;
    }
}

// A signature file beside the release information holds one block per signing key (every key
// during a key overlap): a block by a key that is not built in is skipped, and one block that
// verifies is enough. Anything else is refused with one text, whatever the fault.
TEST_F(Minisign, SignedFilesNeedOneBlockByABuiltInKey) {
    const MinisignKeys stranger;
    const std::string manifest = R"({"version":"0.3.0","serial":7})";
    const std::string a = keys->public_key_base64(), b = other_keys->public_key_base64();
    const std::string comment = "timestamp:1\tfile:update-linux-x86_64.json";
    const std::string by_a = keys->signature_file(manifest, comment);
    const std::string by_b = other_keys->signature_file(manifest, comment);
    const std::string by_stranger = stranger.signature_file(manifest, comment);
    const std::string legacy_by_a = keys->signature_file(manifest, comment, true);
    std::string crlf;
    // B's block comes first, so the row that trusts only A also shows that a block by an unlisted
    // key is passed over with CR LF line ends.
    for (const char c : by_b + by_a) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // A's block with its trusted comment changed: the global signature no longer holds.
    std::string retold = by_a;
    // 11 is the length of "timestamp:1"; the replacement is as long, so the block keeps its shape.
    retold.replace(retold.find("timestamp:1"), 11, "timestamp:2");
    // For the block cut short, rfind starts at size - 2 to step over the final line feed. It finds
    // the one before the last line, and the cut drops that line, the global signature.
    struct Case {
        const char* name;
        std::string signed_bytes, trusted, files;
        bool verifies;
    } cases[] = {
        {"A's block, A trusted", manifest, a, by_a, true},
        {"A's legacy block", manifest, a, legacy_by_a, true},
        {"A and B, A trusted", manifest, a, by_a + by_b, true},
        {"A and B, B trusted", manifest, b, by_a + by_b, true},
        {"a stranger's block first, then B's", manifest, b, by_stranger + by_b, true},
        {"CR LF line ends, text between the blocks", manifest, a, crlf + "\r\n# comment\r\n", true},
        {"B only, A trusted", manifest, a, by_b, false},
        {"a stranger only", manifest, a + ";" + b, by_stranger, false},
        {"the manifest changed by one byte", manifest + " ", a, by_a + by_b, false},
        {"a changed trusted comment", manifest, a, retold, false},
        {"a block cut short", manifest, a, by_a.substr(0, by_a.rfind('\n', by_a.size() - 2)), false},
        {"no signature file", manifest, a, "", false},
        {"a package signature where the manifest's belongs", manifest, a,
         keys->signature_file(kPackage, "version:0.3.0"), false},
        {"not text", manifest, a, std::string("untrusted comment: x\n\xff\xfe\n"), false},
    };
    for (const auto& c : cases) {
        // The signature file goes in as plain text here, without the outer base64 that verify()
        // needs.
        const auto result = verify_signed_file(bytes_of(c.signed_bytes), c.files, c.trusted);
        if (c.verifies)
            EXPECT_TRUE(result) << c.name << ": " << result.error().message;
        else
            EXPECT_EQ(result ? "verified" : result.error().message, kNotSignedByPublisher) << c.name;
    }
}

}  // namespace
}  // namespace mirastel::updater
