/*
 * Computes a minimal insert/delete edit script between two uint32 token sequences, and separately
 * the length of their longest common subsequence. myers calls diff_into, which strips the common
 * prefix and suffix and handles an empty side directly. Otherwise diff_into calls bisect, which
 * finds where the forward and reverse searches meet and runs diff_into on each half. Every level
 * appends to one output vector, in sequence order. lcs_length runs only a forward search and
 * derives its result from the edit distance.
 */
#include "myers.hpp"

#include <algorithm>

namespace tessary_pruv_dev_mcp::diff {
namespace {

using Seq = std::span<const std::uint32_t>;

// Appends n copies of op; n may be zero.
void emit(std::vector<Op>& out, Op op, std::size_t n) { out.insert(out.end(), n, op); }

void diff_into(Seq a, Seq b, std::vector<Op>& out);

// Finds a point on a minimal edit path by running the forward and the
// reverse search until they meet, then diffs the two halves on their own.
void bisect(Seq a, Seq b, std::vector<Op>& out) {
  const auto n = static_cast<std::ptrdiff_t>(a.size());
  const auto m = static_cast<std::ptrdiff_t>(b.size());
  // Each search runs at most (n + m + 1) / 2 rounds; for example, n=3 and m=2 give 3.
  const std::ptrdiff_t max_d = (n + m + 1) / 2;
  // Diagonal k is stored at index k + offset so negative k fits. Two extra slots cover k ± 1 at
  // the edges.
  const std::ptrdiff_t offset = max_d;
  const std::ptrdiff_t length = 2 * max_d + 2;
  std::vector<std::ptrdiff_t> v1(static_cast<std::size_t>(length), -1);
  std::vector<std::ptrdiff_t> v2(static_cast<std::size_t>(length), -1);
  // -1 marks a diagonal not yet reached. Seeding k=1 with 0 makes round 0 start diagonal 0 at x =
  // 0.
  v1[static_cast<std::size_t>(offset + 1)] = 0;
  v2[static_cast<std::size_t>(offset + 1)] = 0;
  const std::ptrdiff_t delta = n - m;
  // When n − m is odd, the paths first meet during a forward step; when it is even, they meet
  // during a reverse step. So only that pass checks for overlap.
  const bool front = (delta % 2) != 0;
  std::ptrdiff_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;

  // Diffs a[0,x) against b[0,y), then the rest, in that order, so the script stays in sequence
  // order.
  auto split = [&](std::ptrdiff_t x, std::ptrdiff_t y) {
    diff_into(a.first(static_cast<std::size_t>(x)), b.first(static_cast<std::size_t>(y)), out);
    diff_into(a.subspan(static_cast<std::size_t>(x)), b.subspan(static_cast<std::size_t>(y)), out);
  };
  auto at = [](std::vector<std::ptrdiff_t>& v, std::ptrdiff_t i) -> std::ptrdiff_t& {
    return v[static_cast<std::size_t>(i)];
  };

  for (std::ptrdiff_t d = 0; d < max_d; ++d) {
    // k1start and k1end narrow the range from either side once a path has left the grid, so later
    // rounds skip that diagonal.
    for (std::ptrdiff_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
      const std::ptrdiff_t k1o = offset + k1;
      // Extends whichever neighbour reached farther. Coming from k+1 is an insert; coming from k−1
      // is a delete, which adds one to x.
      std::ptrdiff_t x1 = (k1 == -d || (k1 != d && at(v1, k1o - 1) < at(v1, k1o + 1)))
                              ? at(v1, k1o + 1)
                              : at(v1, k1o - 1) + 1;
      std::ptrdiff_t y1 = x1 - k1;
      while (x1 < n && y1 < m && a[static_cast<std::size_t>(x1)] == b[static_cast<std::size_t>(y1)]) {
        ++x1;
        ++y1;
      }
      at(v1, k1o) = x1;
      if (x1 > n) {
        k1end += 2;
      } else if (y1 > m) {
        k1start += 2;
      } else if (front) {
        // Forward diagonal k1 lines up with reverse diagonal delta − k1, because the reverse
        // search counts from the ends of both sequences.
        const std::ptrdiff_t k2o = offset + delta - k1;
        // The paths overlap when forward x plus the reverse reach on that diagonal covers all of
        // a; (x1, y1) then lies on a minimal path.
        if (k2o >= 0 && k2o < length && at(v2, k2o) != -1 && x1 >= n - at(v2, k2o)) {
          split(x1, y1);
          return;
        }
      }
    }
    for (std::ptrdiff_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
      const std::ptrdiff_t k2o = offset + k2;
      std::ptrdiff_t x2 = (k2 == -d || (k2 != d && at(v2, k2o - 1) < at(v2, k2o + 1)))
                              ? at(v2, k2o + 1)
                              : at(v2, k2o - 1) + 1;
      std::ptrdiff_t y2 = x2 - k2;
      while (x2 < n && y2 < m &&
             a[static_cast<std::size_t>(n - x2 - 1)] == b[static_cast<std::size_t>(m - y2 - 1)]) {
        ++x2;
        ++y2;
      }
      at(v2, k2o) = x2;
      if (x2 > n) {
        k2end += 2;
      } else if (y2 > m) {
        k2start += 2;
      } else if (!front) {
        const std::ptrdiff_t k1o = offset + delta - k2;
        if (k1o >= 0 && k1o < length && at(v1, k1o) != -1) {
          const std::ptrdiff_t x1 = at(v1, k1o);
          // y1 = x1 − k1, written with the stored index k1o = offset + k1.
          const std::ptrdiff_t y1 = offset + x1 - k1o;
          if (x1 >= n - x2) {
            split(x1, y1);
            return;
          }
        }
      }
    }
  }
  // Nothing in common at all.
  emit(out, Op::Delete, a.size());
  emit(out, Op::Insert, b.size());
}

void diff_into(Seq a, Seq b, std::vector<Op>& out) {
  // Example: a = [1,2,3,4] and b = [1,5,4] emit Equal, then the ops for [2,3] against [5], then
  // Equal.
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  emit(out, Op::Equal, prefix);
  a = a.subspan(prefix);
  b = b.subspan(prefix);
  std::size_t suffix = 0;
  while (suffix < a.size() && suffix < b.size() &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  a = a.first(a.size() - suffix);
  b = b.first(b.size() - suffix);
  // An empty side needs no search: the rest of the other side is all inserts or all deletes, and
  // both sides empty emit nothing.
  if (a.empty()) {
    emit(out, Op::Insert, b.size());
  } else if (b.empty()) {
    emit(out, Op::Delete, a.size());
  } else {
    bisect(a, b, out);
  }
  emit(out, Op::Equal, suffix);
}

}  // namespace

std::vector<Op> myers(Seq a, Seq b) {
  std::vector<Op> out;
  out.reserve(a.size() + b.size());
  diff_into(a, b, out);
  return out;
}

std::size_t lcs_length(Seq a, Seq b) {
  // The forward greedy search alone gives the edit distance D; the common
  // part is what the edits leave: (N + M - D) / 2.
  const auto n = static_cast<std::ptrdiff_t>(a.size());
  const auto m = static_cast<std::ptrdiff_t>(b.size());
  // An empty side shares nothing, so the search is skipped.
  if (n == 0 || m == 0) return 0;
  const std::ptrdiff_t max = n + m;
  // The zero fill doubles as the seed: at d = 0, k = 0 reads at(1) = 0 and starts at x = 0.
  std::vector<std::ptrdiff_t> v(static_cast<std::size_t>(2 * max + 2), 0);
  auto at = [&](std::ptrdiff_t k) -> std::ptrdiff_t& { return v[static_cast<std::size_t>(k + max)]; };
  for (std::ptrdiff_t d = 0; d <= max; ++d) {
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      std::ptrdiff_t x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
      std::ptrdiff_t y = x - k;
      while (x < n && y < m && a[static_cast<std::size_t>(x)] == b[static_cast<std::size_t>(y)]) {
        ++x;
        ++y;
      }
      at(k) = x;
      // Example: a = [1,2,3] and b = [1,3] reach the end at d = 1 (delete 2), giving (3 + 2 − 1) /
      // 2 = 2.
      if (x >= n && y >= m) return static_cast<std::size_t>((n + m - d) / 2);
    }
  }
  return 0;
}

}  // namespace tessary_pruv_dev_mcp::diff
