// The Z85 text form of binary values (the bridge's run key is written in it).

#include <gtest/gtest.h>

#include <array>
#include <span>

#include "support/z85.hpp"

namespace mirastel {
namespace {

TEST(Z85, EncodesTheReferenceVectorAndRefusesPartialBlocks) {
    // The reference example of the Z85 encoding (ZeroMQ RFC 32).
    const std::array<unsigned char, 8> hello = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(z85_encode(hello), "HelloWorld");
    const std::array<unsigned char, 16> zeros{};
    EXPECT_EQ(z85_encode(zeros), "00000000000000000000");
    const std::array<unsigned char, 4> ones = {0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(z85_encode(ones), "%nSc0");
    EXPECT_FALSE(z85_encode(std::span(hello).first(5)));
}

}  // namespace
}  // namespace mirastel
