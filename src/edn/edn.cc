#include "edn/edn.h"
