#pragma once
#include <algorithm>
#include <vector>

#include "nostr/crypto.hpp"

// Repeats a fixed byte pattern so signatures and nonces are reproducible.
class FixedRng final : public nostr::Rng {
 public:
  explicit FixedRng(std::vector<std::uint8_t> pattern) : pattern_(std::move(pattern)) {}
  void fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = pattern_.empty() ? 0 : pattern_[pos_++ % pattern_.size()];
  }

 private:
  std::vector<std::uint8_t> pattern_;
  std::size_t pos_ = 0;
};
