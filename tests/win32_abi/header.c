/* The public header on its own, in each language mode and for each target ABI. */
#include "qzwfpapi.h"
