#include "protocol/codec_error.h"
