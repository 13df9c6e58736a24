#include "core/idents.h"
