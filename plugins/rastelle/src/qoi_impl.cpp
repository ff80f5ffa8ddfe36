// The one definition of the QOI codec's functions.
#define QOI_NO_STDIO
#define QOI_IMPLEMENTATION
#include <qoi.h>
