/*
 * Wraps the inline Other() in an ordinary function returning 3.
 */
#include "other/other.h"
int OtherValue() { return Other(); }
