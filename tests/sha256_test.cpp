/*
 * Checks Sha256Of against the known digests of the empty input and of "abc", and checks that
 * feeding Sha256::Update in pieces gives the same result as hashing the whole buffer at once.
 */
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "common/sha256.hpp"

namespace corvax {
namespace {

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(Sha256Hex(Sha256Of({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex(Sha256Of(Bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Test, PiecesGiveTheSameDigestAsTheWhole) {
  std::vector<std::uint8_t> data(100000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  Sha256 hash;
  std::span<const std::uint8_t> all(data);
  // The pieces are 1, 4095 and the remaining 95904 bytes, so one piece boundary falls inside a
  // 64-byte block and one falls on a block edge.
  hash.Update(all.first(1));
  hash.Update(all.subspan(1, 4095));
  hash.Update(all.subspan(4096));
  EXPECT_EQ(hash.Final(), Sha256Of(all));
}

}  // namespace
}  // namespace corvax
