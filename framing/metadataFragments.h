// Reading back stored framed metadata messages: the text their fragments carry, joined in order, without the
// message framing or the fragment headers. Only bytes that the length fields and the held bytes agree on are
// read.
#pragma once

#include <string>
#include <vector>

namespace metadataFragments {

// The fragment data of each whole message in turn; stops at the first byte that does not begin a message or
// at a message longer than what is held. A message too short for a fragment header adds nothing.
std::string joinedData(const std::vector<unsigned char> &messages);

} // namespace metadataFragments
