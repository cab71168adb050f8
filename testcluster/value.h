// The test cluster's BSON tree moved to testcluster/core/value.h (below the authentication
// library); this header keeps older includes working.

#pragma once

#include "testcluster/core/value.h"
