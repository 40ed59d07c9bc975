// The configuration file reader over one file of any bytes (includes off: the word is changed so that no run
// reads another file), then the stream records built from what it stored. The configuration is cleared
// after every run.
#include "fuzzKit/fuzzKit.h"

#include "config/config.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr std::size_t maxInput = 32 * 1024;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    if (size > maxInput)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    fuzzKit::disableIncludes(text);
    const std::string path = fuzzKit::writeScratchFile("fuzz.conf", text);

    config &c = globalConfig();
    c.load(uniString::utf8(path), true);
    const config::streamConfigs_t records = c.getStreamConfigs(true);
    c.getStreamConfigs(false);
    c.getRelayConfigs();
    // Each look-up builds every record again: a few streams show the readers, more only slow the run.
    std::size_t looked = 0;
    for (const auto &[sid, record] : records) {
        if (++looked > 4)
            break;
        c.getBackupConfigs(sid);
        c.stream_hideStats(sid);
        c.checkHideStats(sid, true, false, false);
        c.effective_stream_listenerTime(sid);
        c.stream_autoDumpSourceTime(sid);
        uniString::utf8 server, urlPath;
        int port = 0;
        config::parseURL(record.relayURL.url, server, port, urlPath);
    }
    c.deferredMessageList();
    c.logFile();
    c.clearAll();
    return 0;
}
