/*
 * Combines base's public 1 and internal 2 into 3.
 */
#include "base/base.h"
#include "base/internal/detail.h"
int BaseDetail() { return Base() + Detail(); }
