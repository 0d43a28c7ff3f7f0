// The segment table: runs of atom ordinals whose cross pairs are compared. The tool's table
// is built in; the engine takes any table of two or more disjoint runs.
#pragma once

#include <algorithm>
#include <cstdint>

#include "base/storage.h"

namespace segdrms {

// The tool's three segments: first and last CA ordinal of each.
inline constexpr int k_nseg = 3;
inline constexpr int ps[k_nseg] = {1, 149, 199};
inline constexpr int pe[k_nseg] = {132, 164, 214};

// Pairs of atoms that join two different segments of the tool's table: 132*16 + 132*16 +
// 16*16.
inline constexpr int k_npair = 4480;

// A run of atom ordinals, first to last, both included, counted from 1.
struct segment {
  int first;
  int last;
};

// Why a table was refused, for a caller to say (the tool's own table is never refused).
enum class segment_error : std::uint8_t {
  none,
  too_few,         // fewer than two runs
  empty_run,       // a run whose last ordinal lies before its first
  out_of_range,    // an ordinal outside 1..atoms
  overlap,         // an ordinal in two runs
  too_many_pairs,  // more pairs than a table indexes
  storage,         // the pair list could not be obtained
};

// The text of an error, for messages: "segment %d ..." where the caller names the run.
const char* segment_error_text(segment_error e) noexcept;

// The pairs of a table, in the order every entry is summed in: for runs a < b in the
// table's order, atom p of run a ascending, atom q of run b ascending. The pairs of one
// segment pair (a, b) are a span of places; in an aligned table each span begins at a
// multiple of the alignment, the places before it holding no pair, so a computation cut at
// those multiples can finish each span on its own. The pairs are made from the runs as they
// are walked: the table holds no list of them.
class segment_table {
 public:
  // The table of `count` runs for models of `atoms` atoms. `bad` names the run at fault
  // (from 0), when there is one. align 1: the pairs one after another.
  static segment_error make(const segment* runs, int count, int atoms, segment_table& out,
                            int* bad = nullptr, int align = 1) noexcept;

  // The tool's table, for models of 214 CA atoms.
  static segment_error builtin(segment_table& out) noexcept;

  int npair() const noexcept { return npair_; }
  // Places of pairs: the pairs, and in an aligned table the gaps between spans.
  int stored() const noexcept { return stored_; }
  // The highest ordinal any pair uses: the atoms of a model the computation reads.
  int atoms_used() const noexcept { return atoms_used_; }
  // The divisor of the mean: the pair count as a 4-byte real widened back, exact for every
  // count below 2^24 (4480 for the tool's table); the count itself beyond.
  double divisor() const noexcept { return divisor_; }

  // The segment pairs (a, b), a < b, in the order their spans come: (0, 1), (0, 2), ...
  int spans() const noexcept { return spans_; }
  int span_begin(int k) const noexcept { return span_[static_cast<std::size_t>(k)].begin; }
  int span_pairs(int k) const noexcept { return span_[static_cast<std::size_t>(k)].pairs; }
  double span_divisor(int k) const noexcept { return divisor_of(span_pairs(k)); }

  static constexpr std::int32_t k_no_atom = -1;
  static double divisor_of(int pairs) noexcept;

  // Calls place(p, q) for the places begin..end - 1 in order: the atom ordinals (from 0) of
  // each pair, k_no_atom for both at a place that holds none (a gap, or past the last pair).
  template <class Place>
  void walk(int begin, int end, Place&& place) const noexcept {
    int k = begin;
    int s = 0;
    while (s < spans_ &&
           span_[static_cast<std::size_t>(s)].begin + span_[static_cast<std::size_t>(s)].pairs <=
               k) {
      ++s;
    }
    while (k < end) {
      if (s == spans_ || k < span_[static_cast<std::size_t>(s)].begin) {
        const int gap_end =
            s == spans_ ? end : std::min(end, span_[static_cast<std::size_t>(s)].begin);
        for (; k < gap_end; ++k) place(k_no_atom, k_no_atom);
        continue;
      }
      const span& sp = span_[static_cast<std::size_t>(s)];
      const int width = sp.last_b - sp.first_b + 1;
      const int offset = k - sp.begin;
      const int stop = std::min(end, sp.begin + sp.pairs);
      int p = sp.first_a + offset / width;
      int q = sp.first_b + offset % width;
      for (; k < stop; ++k) {
        place(p, q);
        if (++q > sp.last_b) {
          q = sp.first_b;
          ++p;
        }
      }
      ++s;
    }
  }

 private:
  struct span {
    int begin;  // the place of its first pair
    int pairs;
    int first_a, first_b, last_b;  // atom ordinals from 0
  };
  heap_array<span> span_;
  int npair_ = 0;
  int stored_ = 0;
  int spans_ = 0;
  int atoms_used_ = 0;
  double divisor_ = 1.0;
};

}  // namespace segdrms
