#include "core/seal_plaintext.h"
