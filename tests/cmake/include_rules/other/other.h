/*
 * Supplies the constant 3, inline and without including anything else.
 */
#pragma once
inline int Other() { return 3; }
