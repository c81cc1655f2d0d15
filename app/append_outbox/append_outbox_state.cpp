#include "append_outbox/append_outbox_state.h"
