// The segment table's checks and its pair list.
#include "matrix/segments.h"

#include <climits>

#include "store/coord_store.h"

namespace segdrms {

const char* segment_error_text(segment_error e) noexcept {
  switch (e) {
    case segment_error::none:
      return "";
    case segment_error::too_few:
      return "a segment table needs at least two segments";
    case segment_error::empty_run:
      return "ends before it starts";
    case segment_error::out_of_range:
      return "lies outside the atoms of a model";
    case segment_error::overlap:
      return "overlaps an earlier segment";
    case segment_error::too_many_pairs:
      return "the segments make more atom pairs than can be indexed";
    case segment_error::storage:
      return "storage for the pair list cannot be obtained";
  }
  return "";
}

double segment_table::divisor_of(int pairs) noexcept {
  // A float holds each integer up to 2^24 exactly, but 2^24 + 1 would round to 2^24, hence the
  // double beyond.
  constexpr int k_exact_in_float = 1 << 24;
  return pairs < k_exact_in_float ? static_cast<double>(static_cast<float>(pairs))
                                  : static_cast<double>(pairs);
}

// Validates all runs before touching out, then lays out one span per segment pair. Use out only
// after none is returned; bad is written only on a refusal.
segment_error segment_table::make(const segment* runs, int count, int atoms, segment_table& out,
                                  int* bad, int align) noexcept {
  auto refuse = [bad](segment_error e, int run) {
    if (bad != nullptr) *bad = run;
    return e;
  };
  if (count < 2) return refuse(segment_error::too_few, 0);
  if (align < 1) align = 1;
  long long pairs = 0;
  long long atoms_before = 0;
  int used = 0;
  for (int a = 0; a < count; ++a) {
    const segment& r = runs[a];
    if (r.last < r.first) return refuse(segment_error::empty_run, a);
    if (r.first < 1 || r.last > atoms) return refuse(segment_error::out_of_range, a);
    for (int b = 0; b < a; ++b) {
      // Two inclusive ranges meet when each starts no later than the other ends, so sharing a
      // single ordinal is already an overlap.
      if (r.first <= runs[b].last && runs[b].first <= r.last) {
        return refuse(segment_error::overlap, a);
      }
    }
    const long long size = static_cast<long long>(r.last) - r.first + 1;
    // Each run pairs with all atoms of the runs before it. The built-in table adds 0, then 132 *
    // 16 = 2112, then 148 * 16 = 2368, giving 4480.
    pairs += atoms_before * size;
    atoms_before += size;
    if (pairs > INT_MAX / 2) return refuse(segment_error::too_many_pairs, a);
    if (r.last > used) used = r.last;
  }
  const auto nspans = static_cast<std::size_t>(count) * static_cast<std::size_t>(count - 1) / 2;
  out.span_ = obtain<span>(nspans);
  if (!out.span_) return refuse(segment_error::storage, 0);
  // Each span but the last rounded up to the alignment, a gap before the next.
  long long place = 0;
  std::size_t k = 0;
  for (int a = 0; a < count; ++a) {
    for (int b = a + 1; b < count; ++b) {
      const long long size = (static_cast<long long>(runs[a].last) - runs[a].first + 1) *
                             (static_cast<long long>(runs[b].last) - runs[b].first + 1);
      // Ordinals drop by one here, from the runs' count from 1 to the walk's count from 0.
      out.span_[k++] = {static_cast<int>(place), static_cast<int>(size), runs[a].first - 1,
                        runs[b].first - 1, runs[b].last - 1};
      place += size;
      // With align 8, a span ending at place 10 moves the next to 16, leaving 10 to 15 as a gap. k
      // is already advanced, so the last span gets no padding and stored_ ends at its last pair.
      if (k < nspans) place = (place + align - 1) / align * align;
      // Checked again because gaps can push the places past the limit even when the pair count
      // passed.
      if (place > INT_MAX / 2) return refuse(segment_error::too_many_pairs, b);
    }
  }
  out.npair_ = static_cast<int>(pairs);
  out.stored_ = static_cast<int>(place);
  out.spans_ = static_cast<int>(nspans);
  out.atoms_used_ = used;
  out.divisor_ = divisor_of(out.npair_);
  return segment_error::none;
}

segment_error segment_table::builtin(segment_table& out) noexcept {
  segment runs[k_nseg];
  for (int a = 0; a < k_nseg; ++a) runs[a] = {ps[a], pe[a]};
  return make(runs, k_nseg, k_max_ca, out);
}

}  // namespace segdrms
