// Thread names, so top, ps and perf tell the server's threads apart.
#pragma once

#include <pthread.h>

namespace halyx::platform {

// Names the calling thread; Linux keeps at most 15 characters.
inline void nameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace halyx::platform
