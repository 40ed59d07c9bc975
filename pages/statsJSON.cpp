// pages::sendStatsJSON: renders the statistics figures as JSON. Texts go through escapeJSON (control bytes
// as \u00XX), keys are the XML names in lower case, and a JSONP name is checked before anything is built.
#include "pages/statsJSON.h"

#include "foundation/stringUtil.h"
#include "listeners/protocol_HTTPStyle.h"
#include "pages/pageReply.h"
#include "pages/statsFigures.h"
#include "service/cannedReplies.h"
#include "service/textHelpers.h"

using uniString::utf8;

namespace pages {

namespace {

// The value goes out as bare digits, so JSON readers get a number. It serves the server totals and
// each stream's ID.
void number(utf8 &out, const char *name, unsigned long value) {
    appendJSONKey(out, name);
    out += std::to_string(value);
}

} // namespace

void appendJSONKey(utf8 &out, const char *name) {
    // Only the last byte decides the comma, so out must never be empty here: callers start the
    // object with "{" first. After "{" the key follows directly. After a finished member, which
    // ends in a digit or a quote, a comma comes first, as in {"totalstreams":3,"activestreams":2.
    if (out.back() != '{')
        out += ",";
    out += "\"";
    // The name is lower-cased but not escaped, so it has to be a plain literal: "TOTALSTREAMS"
    // becomes "totalstreams".
    out += stringUtil::toLower(utf8(name));
    out += "\":";
}

void appendJSONText(utf8 &out, const char *name, const utf8 &value) {
    appendJSONKey(out, name);
    out += "\"" + escapeJSON(value) + "\"";
}

// bitrateAsText: the single-stream object quotes the bitrate; the objects of "streams" do not.
void appendStatsFieldsJSON(utf8 &out, const statsFields &fields, bool bitrateAsText) {
    for (const statsField &f : fields) {
        appendJSONKey(out, f.key);
        // A BITRATE of 128 becomes "128" in quotes for the single stream and bare 128 inside
        // "streams". Whatever is not quoted is copied as it stands, so such a value must already
        // be valid JSON digits.
        if (f.kind == statsField::TEXT || (f.kind == statsField::BITRATE && bitrateAsText))
            out += "\"" + escapeJSON(f.value) + "\"";
        else
            out += f.value;
    }
}

// With allStreams set, the figures are gathered with the default filter, which shows every stream.
// sendStatsJSON therefore takes its own filtered route for that form and calls this one only for a
// single stream.
utf8 statsJSONDocument(unsigned long sid, bool allStreams, const utf8 &streamPath, bool authenticated) {
    if (allStreams)
        return serverStatsJSON(gatherServerStats(authenticated));
    utf8 out = "{";
    appendStatsFieldsJSON(out, gatherStreamStats(sid, streamPath, authenticated).fields, true);
    appendJSONText(out, "VERSION", statsVersionText());
    out += "}";
    return out;
}

utf8 serverStatsJSON(const serverStatsFigures &server) {
    utf8 out = "{";
    number(out, "TOTALSTREAMS", server.totalStreams);
    number(out, "ACTIVESTREAMS", server.activeStreams);
    number(out, "CURRENTLISTENERS", server.listeners);
    number(out, "PEAKLISTENERS", server.peak);
    number(out, "MAXLISTENERS", server.maxListeners);
    number(out, "UNIQUELISTENERS", server.uniqueListeners);
    number(out, "AVERAGETIME", server.averageTime);
    appendJSONText(out, "VERSION", statsVersionText());
    // No stream listed: no "streams" member at all, not an empty array.
    if (!server.streams.empty()) {
        // This key is written by hand, so it brings its own comma. That is right only because
        // VERSION always precedes it.
        out += ",\"streams\":[";
        bool first = true;
        for (const streamStatsFigures &stream : server.streams) {
            if (!first)
                out += ",";
            first = false;
            out += "{";
            // ID must directly follow the "{" so that appendJSONKey leaves out the comma; the
            // stream's rows then each add theirs.
            number(out, "ID", stream.sid);
            appendStatsFieldsJSON(out, stream.fields, false);
            out += "}";
        }
        out += "]";
    }
    out += "}";
    return out;
}

void sendStatsJSON(protocol_HTTPStyle &handler, unsigned long sid, bool allStreams, const utf8 &streamPath,
                   bool authenticated, const utf8 &callback, runnable::timeSliceResult &result) {
    // An empty callback means plain JSON and skips the check. A refused name ends the request
    // here, before any figures are gathered.
    if (!callback.empty() && !isValidJsonpCallback(callback)) {
        handler.sendMessageAndClose(utf8(std::string(reply400BadRequest)), result);
        return;
    }
    utf8 body;
    if (allStreams) {
        serverStatsFigures server;
        // On false the answer is already queued on result, so sending anything more here would
        // queue a second reply.
        if (!gatherShownServerStats(handler, authenticated, server, result))
            return;
        body = serverStatsJSON(server);
    } else {
        body = statsJSONDocument(sid, false, streamPath, authenticated);
    }
    // The wrapper goes on before pageReply sees the body, so compression covers it too, and
    // jsonContentType gets the same callback to choose the type.
    if (!callback.empty())
        body = callback + "(" + body + ")";
    const bool gzip = (handler.request().acceptEncoding & 1) != 0;
    handler.sendMessageAndClose(pageReply(jsonContentType(callback), body, gzip), result);
}

} // namespace pages
