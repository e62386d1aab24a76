// SHA-256 (FIPS 180-4), for the checksums of kept package files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class Sha256 {
 public:
  static constexpr size_t kDigestSize = 32;
  using Digest = std::array<uint8_t, kDigestSize>;

  Sha256();
  // Adds bytes to the message; any split of the message gives one digest.
  void Update(std::string_view data);
  // The digest of everything added. The object is spent afterwards.
  Digest Final();

 private:
  void Block(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes added
};

// The digest in lower-case hexadecimal, 64 characters.
std::string HexDigest(const Sha256::Digest& digest);

// The lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace platform
