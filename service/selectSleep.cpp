// selectSleep over select with empty sets: no descriptor is involved, so no descriptor limit applies.
#include "service/selectSleep.h"

#include <sys/select.h>

int selectSleep(int seconds, int microseconds) {
    timeval tv{};
    tv.tv_sec = seconds;
    tv.tv_usec = microseconds;
    return ::select(0, nullptr, nullptr, nullptr, &tv);
}
