// The segment table: runs of atom ordinals whose cross pairs are compared. The tool's table
// is built in; the engine takes any table of two or more disjoint runs.
#pragma once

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
// table's order, atom p of run a ascending, atom q of run b ascending.
class segment_table {
 public:
  // The table of `count` runs for models of `atoms` atoms. `bad` names the run at fault
  // (from 0), when there is one.
  static segment_error make(const segment* runs, int count, int atoms, segment_table& out,
                            int* bad = nullptr) noexcept;

  // The tool's table, for models of 214 CA atoms.
  static segment_error builtin(segment_table& out) noexcept;

  int npair() const noexcept { return npair_; }
  // Atom ordinals of pair t, counted from 0.
  const std::int32_t* first_atoms() const noexcept { return p_.get(); }
  const std::int32_t* second_atoms() const noexcept { return q_.get(); }
  // The highest ordinal any pair uses: the atoms of a model the computation reads.
  int atoms_used() const noexcept { return atoms_used_; }
  // The divisor of the mean: the pair count as a 4-byte real widened back, exact for every
  // count below 2^24 (4480 for the tool's table); the count itself beyond.
  double divisor() const noexcept { return divisor_; }

 private:
  heap_array<std::int32_t> p_;
  heap_array<std::int32_t> q_;
  int npair_ = 0;
  int atoms_used_ = 0;
  double divisor_ = 1.0;
};

}  // namespace segdrms
