/* The public header compiles as C and its exports link from C. */
#include "zavozi95.h"

int main(void) {
    ZORLastError record = {0, 0};
    ZORSegmentInfo info;
    (void)info;
    if (ZORVersion() != ZOR_VERSION) return 1;
    if (ZORGetLastError(&record) != 0) return 2; /* the engine has not started */
    return ZOR_EXPORT_COUNT == 23 ? 0 : 3;
}
