#include "core/datom.h"
