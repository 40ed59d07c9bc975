// The whole rewrite of the configuration file over any file and one include file (fields split by 0x1E;
// includes the input names are off, the one include is ours): loaded, rewritten, loaded again and rewritten
// again, with and without skipping defaults, the two rewrites must give the same file and the two loads the
// same streams.
#include "fuzzKit/fuzzKit.h"

#include "config/configRoundTrip.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > 16 * 1024)
        return 0;
    std::vector<std::string> parts = fuzzKit::fields(data, size, 2);
    for (std::string &part : parts)
        fuzzKit::disableIncludes(part);
    for (const bool skipDefaults : {false, true}) {
        std::string top = parts[0];
        if (!parts[1].empty())
            top = "include=" + fuzzKit::writeScratchFile("rewrite-include.conf", parts[1]) + "\n" + top;
        const std::string file = fuzzKit::writeScratchFile("rewrite.conf", top);
        const configRoundTrip::result r = configRoundTrip::run(file, skipDefaults);
        if (!r.firstRewritten)
            continue; // a value the file cannot hold: nothing was written
        fuzzKit::require(r.rewritten, "the rewritten file could not be rewritten");
        fuzzKit::require(r.secondFile == r.firstFile, "a second rewrite changed the file");
        fuzzKit::require(r.secondStreams == r.firstStreams, "the rewritten file configures other streams");
    }
    return 0;
}
