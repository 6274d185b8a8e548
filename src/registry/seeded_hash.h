// SipHash with a per-table 128-bit key, so that keys chosen by an adversary
// cannot be lined up into one hash bucket: the one hash of brisklet's tables
// (job ids in the registry, execution ids in the in-flight table). A value
// type: the key is fixed at construction, hashing touches no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace brisklet {

// SipHash-c-d of `data` under key (k0, k1); SipHash-1-3 for the tables,
// SipHash-2-4 to check against the published reference vectors.
template <int kCompressionRounds, int kFinalRounds>
uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view data);

extern template uint64_t siphash<1, 3>(uint64_t, uint64_t, std::string_view);
extern template uint64_t siphash<2, 4>(uint64_t, uint64_t, std::string_view);

// Transparent hasher for unordered containers keyed by std::string (lookups
// by std::string_view need no temporary string) or by uint64_t.
class SeededHash {
 public:
  using is_transparent = void;

  // A key from the OS random source (a fixed-but-varying fallback if the
  // source fails, since a table must still be usable).
  SeededHash();
  SeededHash(uint64_t k0, uint64_t k1) : k0_(k0), k1_(k1) {}

  size_t operator()(std::string_view s) const { return siphash<1, 3>(k0_, k1_, s); }
  size_t operator()(const std::string& s) const { return (*this)(std::string_view(s)); }
  size_t operator()(uint64_t key) const {
    char bytes[sizeof key];
    std::memcpy(bytes, &key, sizeof key);
    return (*this)(std::string_view(bytes, sizeof bytes));
  }

 private:
  uint64_t k0_;
  uint64_t k1_;
};

}  // namespace brisklet
