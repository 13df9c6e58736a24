#include "core/entity_id.h"
