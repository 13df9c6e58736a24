#include "core/value_encoding.h"
