#pragma once
// SHA-256 of firmware images: what the upload records name and what tells a changed file apart.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace corvax {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Incremental hashing: Update any number of times, then Final once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const std::uint8_t> bytes);
  [[nodiscard]] Sha256Digest Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] Sha256Digest Sha256Of(std::span<const std::uint8_t> bytes);
// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string Sha256Hex(const Sha256Digest& digest);

}  // namespace corvax
