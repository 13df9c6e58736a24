#include "protocol/payload_codec.h"
