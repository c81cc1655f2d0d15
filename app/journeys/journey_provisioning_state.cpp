#include "journeys/journey_provisioning_state.h"
