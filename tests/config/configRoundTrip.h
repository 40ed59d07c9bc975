// A whole rewrite must write back what it read: load a file, rewrite it, load the result into a fresh object
// and rewrite again. Both rewrites must give the same file, and both loads the same streams (their records,
// with and without the server-wide values, and what the stream's own settings decide). Shared by the rewrite
// tests and the round-trip fuzz target.
#pragma once

#include "config/config.h"
#include "foundation/fileUtil.h"

#include <sstream>
#include <string>

namespace configRoundTrip {

inline std::string text(const uniString::utf8 &u) { return u.toStdString(); }

// Every stream of c, one line per record and per view.
inline std::string describeStreams(const config &c) {
    std::ostringstream out;
    for (const bool inherit : {false, true})
        for (const auto &[sid, r] : c.getStreamConfigs(inherit)) {
            out << (inherit ? "inherited " : "own ") << sid << ": id=" << r.streamID
                << " hash=" << text(r.authHash) << " path=" << text(r.path)
                << " admin=" << text(r.adminPassword) << " relay=" << text(r.relayURL.url)
                << " backup=" << text(r.backupURL.url) << " maxuser=" << r.maxUser
                << " password=" << text(r.password) << " public=" << text(r.publicServer)
                << " relays=" << r.allowRelay << r.allowPublicRelay << " bitrate=" << r.maxBitrate
                << " port=" << r.portLegacy;
            if (!inherit)
                out << " | dump=" << c.stream_autoDumpSourceTime(sid)
                    << " songs=" << c.stream_songHistory(sid) << " hide=" << text(c.stream_hideStats(sid))
                    << " listener=" << c.effective_stream_listenerTime(sid)
                    << " relay=" << c.effective_stream_allowRelay(sid)
                    << " dumpusers=" << c.effective_stream_autoDumpUsers(sid)
                    << " riponly=" << c.effective_stream_ripOnly(sid)
                    << " pw=" << text(c.effective_stream_password(sid))
                    << " adminpw=" << text(c.effective_stream_adminPassword(sid))
                    << " intro=" << text(c.effective_stream_introFile(sid))
                    << " backupfile=" << text(c.effective_stream_backupFile(sid));
            out << "\n";
        }
    return out.str();
}

struct result {
    bool firstRewritten = false; // a value the file cannot hold refuses the rewrite
    bool rewritten = false;      // both rewrites wrote
    std::string firstFile, secondFile;
    std::string firstStreams, secondStreams;
};

inline std::string fileText(const std::string &path) {
    std::string out;
    fileUtil::readWhole(path, out);
    return out;
}

// file is the top-level configuration file; it is rewritten in place (twice).
inline result run(const std::string &file, bool skipDefaults) {
    result r;
    config first;
    first.load(uniString::utf8(file), true);
    r.firstStreams = describeStreams(first);
    r.firstRewritten = first.rewriteConfigurationFile(skipDefaults, false);
    if (!r.firstRewritten)
        return r;
    r.firstFile = fileText(file);
    config second;
    second.load(uniString::utf8(file), true);
    r.secondStreams = describeStreams(second);
    r.rewritten = second.rewriteConfigurationFile(skipDefaults, false);
    r.secondFile = fileText(file);
    return r;
}

} // namespace configRoundTrip
