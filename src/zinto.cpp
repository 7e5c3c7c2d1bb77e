#include "zinto.h"
#ifndef ZINTO_LIBRARY
int main() { return 0; }
#endif
