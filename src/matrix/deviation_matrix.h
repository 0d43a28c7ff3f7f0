// The distance-RMS deviation matrix and the kernels that fill it.
#pragma once

#include "matrix/segments.h"
#include "store/coord_store.h"

namespace segdrms {

// dist(i, j), first index fastest: dist[(j - 1) * k_max_models + (i - 1)].
extern double dist[k_max_models * k_max_models];

inline double& dist_at(int i, int j) noexcept { return dist[(j - 1) * k_max_models + (i - 1)]; }

// Rows are computed in groups of k_group_rows.
inline constexpr int k_group_rows = 64;

// Called with row i before any entry of row i that is not yet known is computed.
using row_hook = void (*)(int row);

// The inter-segment CA-CA distances of model m (1-based), in the pair order of
// the computation: segment pairs (1,2), (1,3), (2,3), atom p outer, q inner.
void model_distances(int m, double* out) noexcept;

// The reference: every entry of rows and columns 1..n from the per-model
// distances, each entry summed in its own order. n <= 0 computes nothing.
void compute_matrix_scalar(int n, row_hook before_row) noexcept;

// The matrix of n <= 1000 models by the fastest kernel this machine runs, on the run's
// threads; same bits as the reference. Rows are announced in order, a group of 64 as the
// group's first task starts (several groups may be in work at once). False when storage
// for the distance table cannot be obtained.
bool compute_matrix(int n, row_hook before_row) noexcept;

// A count above 1000: the matrix a band of rows at a time, every column of each, entry
// (i, j) of rows first_row.. at band[(i - first_row) * n + (j - 1)]. A band starts at row
// k * k_band_rows + 1 and holds k_band_rows rows, or the rest at the end.
inline constexpr int k_band_rows = 256;
struct band_plan;
// The distance table of models 1..n, on the run's threads; null when storage for it
// cannot be obtained.
band_plan* begin_bands(int n) noexcept;
void compute_band(band_plan& plan, int first_row, int rows, double* band) noexcept;
// The same band's work as tasks, for a caller that shares them out with work of its own:
// tasks 0..band_task_count - 1, each run once, in any order, on any thread. The rows of the
// band's group g (k_group_rows rows from first_row + g * k_group_rows) are finished when
// every task whose band_task_group is g has run; the tasks come group by group.
int band_task_count(const band_plan& plan, int first_row, int rows) noexcept;
int band_task_group(const band_plan& plan, int first_row, int rows, int task) noexcept;
void run_band_task(const band_plan& plan, int first_row, int rows, double* band, int task) noexcept;
void end_bands(band_plan* plan) noexcept;

}  // namespace segdrms
