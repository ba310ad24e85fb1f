#pragma once

// What a reader a file took over would do to starve the application: start
// as many threads as it can, up to `most`, each waiting for good. Returns how
// many it started.

#include <pthread.h>
#include <unistd.h>

inline int startThreadBomb(int most = 256)
{
    pthread_attr_t small;
    pthread_attr_init(&small);
    pthread_attr_setstacksize(&small, 64 << 10);
    int started = 0;
    for (; started < most; ++started) {
        pthread_t thread;
        if (pthread_create(&thread, &small, [](void*) -> void* { for (;;) ::pause(); }, nullptr) != 0)
            break;
        pthread_detach(thread);
    }
    pthread_attr_destroy(&small);
    return started;
}
