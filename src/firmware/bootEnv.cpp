#include "firmware/bootEnv.h"

int envSet(const char*, const char*) { return -1; }
