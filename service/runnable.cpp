// runnable: out-of-line key function so the vtable lives in one object file.
#include "service/runnable.h"

runnable::~runnable() = default;
