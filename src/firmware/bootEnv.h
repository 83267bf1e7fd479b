#pragma once

// Boot environment variables on the MTD partition. The store itself is not built yet:
// envSet reports failure, so callers take their failure path.
int envSet(const char* name, const char* value);  // 0 on success
