// The one definition of the build date (see serverIdentity.h).
#include "foundation/serverIdentity.h"

namespace serverIdentity {

const char *const buildDate = __DATE__;

} // namespace serverIdentity
