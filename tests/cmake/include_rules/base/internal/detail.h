/*
 * Supplies the constant 2 that base.cc adds to Base().
 */
#pragma once
inline int Detail() { return 2; }
