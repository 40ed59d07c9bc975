// The constant texts of id3v2Texts.h. Nothing writes them after static initialisation.
#include "codecs/id3v2Texts.h"

namespace ID3V2 {

const uniString::utf8 openAngle("<");
const uniString::utf8 closeAngle(">");
const uniString::utf8 endTagOpen("</");
const uniString::utf8 emptyText;

} // namespace ID3V2
