// The distance-RMS deviation matrix and the kernels that fill it.
#pragma once

#include "matrix/segments.h"
#include "store/coord_store.h"

namespace segdrms {

// dist(i, j), first index fastest: dist[(j - 1) * k_max_models + (i - 1)].
extern double dist[k_max_models * k_max_models];

inline double& dist_at(int i, int j) noexcept { return dist[(j - 1) * k_max_models + (i - 1)]; }

// Called with row i before any entry of row i that is not yet known is computed.
using row_hook = void (*)(int row);

// The inter-segment CA-CA distances of model m (1-based), in the pair order of
// the computation: segment pairs (1,2), (1,3), (2,3), atom p outer, q inner.
void model_distances(int m, double* out) noexcept;

// The reference: every entry of rows and columns 1..n from the per-model
// distances, each entry summed in its own order. n <= 0 computes nothing.
void compute_matrix_scalar(int n, row_hook before_row) noexcept;

// The matrix by the fastest kernel this machine runs; same bits as the reference.
void compute_matrix(int n, row_hook before_row) noexcept;

}  // namespace segdrms
