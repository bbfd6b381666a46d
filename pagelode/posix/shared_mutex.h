// A robust, process-shared pthread mutex, living in the arena itself.
#pragma once

#include <pthread.h>

namespace zavozi95::pagelode {

using SharedMutex = pthread_mutex_t;

}  // namespace zavozi95::pagelode
