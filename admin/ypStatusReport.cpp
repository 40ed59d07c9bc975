// The directory status report: the stream set, the per-stream rules and the two documents. Reads the stream
// registry, the stream information (with the directory client's facts inside it) and the configuration, each
// under its own lock for one lookup; writes nothing.
#include "admin/ypStatusReport.h"

#include "config/config.h"
#include "foundation/stringUtil.h"
#include "service/textHelpers.h"
#include "streams/directoryListing.h"

#include <map>

using uniString::utf8;

namespace ypStatusReport {

// Collects the ids of all streams that are running or configured, works out one status for each,
// and writes the list as XML or JSON. gather drives the first half: streamSet gives the ids in
// ascending order without duplicates, and lookup reads the facts for each and has decide rank
// them. The two document functions work on the finished list alone and read no shared state. Each
// stream is looked up by itself, so the list is not one snapshot: a stream can change or go
// between the taking of the ids and its own lookup.
std::vector<unsigned long> streamSet() {
    std::map<unsigned long, unsigned long> ids = streamData::getStreamIds();
    // Adds configured streams that are not running; the key 0 is left out because it is no stream
    // here. With 1 and 3 running and 0, 2 and 3 configured, the set becomes 1, 2, 3, since emplace
    // leaves an id that is already there alone.
    for (const auto &entry : globalConfig().getStreamConfigs(true))
        if (entry.first != 0)
            ids.emplace(entry.first, entry.first);
    std::vector<unsigned long> set;
    set.reserve(ids.size());
    for (const auto &entry : ids)
        set.push_back(entry.first);
    return set;
}

// The order of the tests is the rule: a moved stream reports moved even while a source is
// connected, and without a source the directory's facts are not looked at.
outcome decide(bool moved, const streamData::streamInfo &info, const streamData::extraInfo &extra) {
    if (moved)
        return outcome::moved;
    if (!extra.sourceConnected)
        return outcome::noSource;
    switch (
        directoryListingOf(info.streamPublic, extra.directoryState, extra.lastDirectoryCode, info.authHash)) {
    case directoryListing::notPublic:
        return outcome::notPublic;
    case directoryListing::listed:
        return outcome::listed;
    case directoryListing::emptyAuthhash:
        return outcome::emptyAuthhash;
    case directoryListing::invalidAuthhash:
        return outcome::invalidAuthhash;
    case directoryListing::waiting:
        return outcome::waiting;
    case directoryListing::unreachable:
        return outcome::directoryNotFound;
    case directoryListing::maintenance:
        return outcome::directoryMaintenance;
    case directoryListing::refused:
        // A refusal becomes the error outcome below, the one status that carries the directory's
        // code.
        break;
    }
    return outcome::error;
}

streamStatus lookup(unsigned long sid) {
    streamData::streamInfo info;
    streamData::extraInfo extra; // a code left 0 (no directory client answers for it) reads as waiting
    streamData::getStreamInfo(sid, info, extra);
    // Taken from the configuration and not from the stream's information, so a stream that is not
    // running can still report moved.
    const bool moved = !globalConfig().stream_movedUrl(sid).empty();

    streamStatus s;
    s.sid = sid;
    s.status = decide(moved, info, extra);
    // What number means depends on the status: a station id when listed, the directory's code on
    // error. For other outcomes it is not set here, and both documents test the status before they
    // write it.
    if (s.status == outcome::listed)
        s.number = streamData::getStnId(sid);
    else if (s.status == outcome::error)
        s.number = extra.lastDirectoryCode;
    return s;
}

std::vector<streamStatus> gather() {
    std::vector<streamStatus> all;
    for (const unsigned long sid : streamSet())
        all.push_back(lookup(sid));
    return all;
}

const char *xmlStatusText(outcome o) {
    switch (o) {
    case outcome::moved:
        return "MOVED";
    case outcome::noSource:
        return "NOSOURCE";
    case outcome::notPublic:
        return "PRIVATE";
    case outcome::listed:
        return "PUBLIC";
    case outcome::emptyAuthhash:
        return "EMPTY_AUTHHASH";
    case outcome::invalidAuthhash:
        return "INVALID_AUTHHASH";
    case outcome::waiting:
        return "WAITING";
    case outcome::directoryNotFound:
        return "YP_NOT_FOUND";
    case outcome::directoryMaintenance:
        return "YP_MAINTENANCE";
    case outcome::error:
        return "ERROR";
    }
    // Reached only by a value outside the cases above. With no default in the switch, a compiler
    // can warn when a new outcome is left out.
    return "ERROR";
}

// The same words as xmlStatusText in lower case. A new outcome needs an entry in both.
const char *jsonStatusWord(outcome o) {
    switch (o) {
    case outcome::moved:
        return "moved";
    case outcome::noSource:
        return "nosource";
    case outcome::notPublic:
        return "private";
    case outcome::listed:
        return "public";
    case outcome::emptyAuthhash:
        return "empty_authhash";
    case outcome::invalidAuthhash:
        return "invalid_authhash";
    case outcome::waiting:
        return "waiting";
    case outcome::directoryNotFound:
        return "yp_not_found";
    case outcome::directoryMaintenance:
        return "yp_maintenance";
    case outcome::error:
        return "error";
    }
    return "error";
}

// Nothing is escaped because only numbers and fixed words go in. A private stream 2 gives <STREAM
// id="2"><STATUS>PRIVATE</STATUS></STREAM>; an empty list gives just the root element.
utf8 xmlDocument(const std::vector<streamStatus> &streams) {
    utf8 out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><QUORVANESERVER>";
    for (const streamStatus &s : streams) {
        out +=
            "<STREAM id=\"" + stringUtil::tos(s.sid) + "\"><STATUS>" + xmlStatusText(s.status) + "</STATUS>";
        if (s.status == outcome::listed)
            out += "<STNID>" + stringUtil::tos(s.number) + "</STNID>";
        else if (s.status == outcome::error)
            out += "<CODE>" + stringUtil::tos(s.number) + "</CODE>";
        out += "</STREAM>";
    }
    out += "</QUORVANESERVER>";
    return out;
}

// callback is written as it comes, so it has to be checked beforehand, as sendYPStatusJSON does.
// With callback cb and one private stream 1 the result is
// cb({"streams":[{"id":1,"status":"private"}]}).
utf8 jsonDocument(const std::vector<streamStatus> &streams, const utf8 &callback) {
    utf8 out;
    if (!callback.empty())
        out += callback + "(";
    out += "{";
    // With no streams the object is {} and the streams key is absent, not an empty array, so a
    // reader has to allow for that.
    if (!streams.empty()) {
        out += "\"streams\":[";
        bool first = true;
        for (const streamStatus &s : streams) {
            if (!first)
                out += ",";
            first = false;
            out += "{\"id\":" + stringUtil::tos(s.sid) + ",\"status\":\"" +
                   escapeJSON(utf8(jsonStatusWord(s.status))) + "\"";
            if (s.status == outcome::listed)
                out += ",\"stnid\":" + stringUtil::tos(s.number);
            else if (s.status == outcome::error)
                out += ",\"code\":" + stringUtil::tos(s.number);
            out += "}";
        }
        out += "]";
    }
    out += "}";
    if (!callback.empty())
        out += ")";
    return out;
}

} // namespace ypStatusReport
