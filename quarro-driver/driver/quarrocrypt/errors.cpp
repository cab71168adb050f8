#include "quarro-driver/driver/quarrocrypt/errors.h"
