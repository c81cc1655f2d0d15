#include "pi_runtime/compaction_state.h"
