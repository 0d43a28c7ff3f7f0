// The coordinate store itself: static, all 0.0 at start, never cleared.
#include "store/coord_store.h"

namespace segdrms {

double coord[k_max_models][k_max_ca][3];

}  // namespace segdrms
