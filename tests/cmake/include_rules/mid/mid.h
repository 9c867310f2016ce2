/*
 * Passes Base()'s 1 on, so includers also get base.h.
 */
#pragma once
#include "base/base.h"
inline int Mid() { return Base(); }
