/*
 * Adds 2 from base's internal header to 3, giving 5.
 */
#include "base/internal/detail.h"
#include "other/other.h"
int Wrong() { return Detail() + Other(); }
