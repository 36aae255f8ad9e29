/*
 * Compares SHA-256 and HMAC-SHA-256 results with published values. The hash functions return raw
 * bytes, and each result goes through hex_lower before it is compared, so a mistake there would
 * break the hash tests as well; its own test helps tell the two apart.
 */
#include "tarnwick/aws/digest.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::aws {
namespace {

TEST(Digest, Sha256KnownVectors) {
  EXPECT_EQ(hex_lower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 4231 test cases 1 (short key), 2 (key shorter than the data) and 6
// (a key longer than the 64-byte block is hashed first).
TEST(Digest, HmacSha256Rfc4231) {
  EXPECT_EQ(hex_lower(hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex_lower(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex_lower(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Digest, EmptyKeyAndData) {
  EXPECT_EQ(hex_lower(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Digest, HexLowerWritesTwoDigitsPerByte) {
  // The explicit length is needed because a view built from the pointer alone would stop at the
  // leading zero byte. The bytes cover a zero in either digit, and 0xf0 and 0xff are negative
  // where char is signed.
  EXPECT_EQ(hex_lower(std::string_view("\x00\x0f\xf0\xff", 4)), "000ff0ff");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

}  // namespace
}  // namespace tarnwick::aws
