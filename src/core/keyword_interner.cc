#include "core/keyword_interner.h"
