/*
 * Adds Mid(), which is 1, to Other()'s 3, giving 4.
 */
#include "mid/mid.h"
#include "other/other.h"
int MidValue() { return Mid() + Other(); }
