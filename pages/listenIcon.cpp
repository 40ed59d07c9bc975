// pages::listenIconPNG: a loudspeaker with three sound waves, drawn for this server.
#include "pages/listenIcon.h"

namespace pages {

const char *const listenIconPNG = "iVBORw0KGgoAAAANSUhEUgAAABYAAAANCAQAAAAHrFboAAAASUlEQVR42mNgwAAB/"
                                  "9H4WxhwgYD/MMUBdwLuQBTjUA5SijAZoRynUpBimBYs"
                                  "ZsMUIRRjKserGObRAVaM080khQZZ4UxiDOJPGwCeLn/C4n1JFwAAAABJRU5ErkJggg==";

} // namespace pages
