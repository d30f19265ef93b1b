// Must not build: the services sit beside the link, not above it.
#include "provider/NetCon.h"

int ServicesSeeTheLink() {
    return 0;
}
