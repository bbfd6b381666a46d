/*
 * Defines each thread's call state, starting outside any call with nothing waited.
 */
#include "platform/call_bound.h"

namespace zavozi95 {

constinit thread_local CallState t_call __attribute__((tls_model("initial-exec"))) = {0, 0};

}  // namespace zavozi95
