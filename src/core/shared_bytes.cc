#include "core/shared_bytes.h"
