#include "ostrel_host/ostrel_host_state.h"
