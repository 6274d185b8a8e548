/*
 * Keyed SipHash-c-d over a byte string, plus the default key for SeededHash. The input is absorbed
 * as little-endian 8-byte words, then one last word holding the leftover bytes and the length,
 * before the finalization rounds. Only the 1-3 and 2-4 variants are instantiated here. The default
 * constructor draws its 128-bit key from the OS random source, falling back to a key derived from
 * the steady clock and the object's address.
 */
#include "registry/seeded_hash.h"

#include <bit>
#include <chrono>

#include "platform/random.h"

namespace brisklet {
namespace {

uint64_t load_le64(const char* p) {
  uint64_t v = 0;
  // Shifts in from p[7] down to p[0], so p[0] ends in the low byte whatever the host byte order.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

template <int kCompressionRounds, int kFinalRounds>
uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
             k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  const char* p = data.data();
  size_t left = data.size();
  auto absorb = [&s](uint64_t m) {
    s.v3 ^= m;
    for (int i = 0; i < kCompressionRounds; ++i) s.round();
    s.v0 ^= m;
  };
  for (; left >= 8; p += 8, left -= 8) absorb(load_le64(p));
  // Only the low byte of the length survives the shift: 300 bytes puts 0x2C in the top byte, with
  // the up to seven leftover bytes packed below it.
  uint64_t last = static_cast<uint64_t>(data.size()) << 56;
  for (size_t i = 0; i < left; ++i) {
    last |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  }
  absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < kFinalRounds; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

template uint64_t siphash<1, 3>(uint64_t, uint64_t, std::string_view);
template uint64_t siphash<2, 4>(uint64_t, uint64_t, std::string_view);

SeededHash::SeededHash() {
  uint64_t key[2];
  if (os_random_bytes(key, sizeof key) != 0) {
    // Without the OS source the table still works; the key is then merely
    // hard to guess rather than secret.
    uint64_t t = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    key[0] = t ^ reinterpret_cast<uintptr_t>(this);
    key[1] = std::rotl(t, 29) ^ 0x9E3779B97F4A7C15ULL;
  }
  k0_ = key[0];
  k1_ = key[1];
}

}  // namespace brisklet
