// A service source cannot include the test seams: the product has no way into them.
#include "autoServer.h"
#include "testSeams.h"

int probeServiceCannotSeeSeams() { return 0; }
