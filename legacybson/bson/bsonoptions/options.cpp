#include "legacybson/bson/bsonoptions/options.h"
