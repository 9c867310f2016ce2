/*
 * Exits with 0, since Mid() returns Base() and they cancel.
 */
#include "base/base.h"
#include "mid/mid.h"
int main() { return Mid() - Base(); }
