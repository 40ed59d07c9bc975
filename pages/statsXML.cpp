// pages::sendStatsXML: renders the statistics figures as XML. Every text goes through ktqxml::escapeXML,
// which also drops the control bytes XML cannot carry, so the document always parses.
#include "pages/statsXML.h"

#include "foundation/ktqxml.h"
#include "listeners/protocol_HTTPStyle.h"
#include "pages/pageReply.h"
#include "pages/statsFigures.h"

using uniString::utf8;

namespace pages {

namespace {

// Decimal digits need no escaping, so the results can go straight to appendXMLElement.
utf8 number(unsigned long value) { return utf8(std::to_string(value)); }

} // namespace

// The content is copied untouched, so the caller must pass digits or text that is already escaped.
// Empty content still gives both tags, as in <A></A>.
void appendXMLElement(utf8 &out, const char *name, const utf8 &content) {
    out += "<";
    out += name;
    out += ">";
    out += content;
    out += "</";
    out += name;
    out += ">";
}

void appendXMLTextElement(utf8 &out, const char *name, const utf8 &text) {
    appendXMLElement(out, name, ktqxml::escapeXML(text.toStdString()));
}

void appendStatsFieldsXML(utf8 &out, const statsFields &fields) {
    for (const statsField &f : fields) {
        // Only TEXT needs escaping. BITRATE is treated like NUMBER here, since XML has no quoted
        // and unquoted form to choose between.
        if (f.kind == statsField::TEXT)
            appendXMLTextElement(out, f.key, f.value);
        else
            appendXMLElement(out, f.key, f.value);
    }
}

// As in the JSON writer, the allStreams branch applies no visibility filter. sendStatsXML gathers
// the filtered figures itself and uses this function for one stream only.
utf8 statsXMLDocument(unsigned long sid, bool allStreams, const utf8 &streamPath, bool authenticated) {
    if (allStreams)
        return serverStatsXML(gatherServerStats(authenticated));
    utf8 out = xmlDeclaration;
    out += "<QUORVANESERVER>";
    appendStatsFieldsXML(out, gatherStreamStats(sid, streamPath, authenticated).fields);
    // The gathered rows do not contain VERSION, so it is added here as the last element before the
    // root closes.
    appendXMLTextElement(out, "VERSION", statsVersionText());
    out += "</QUORVANESERVER>";
    return out;
}

utf8 serverStatsXML(const serverStatsFigures &server) {
    utf8 out = xmlDeclaration;
    // The totals and the STREAM elements share the STREAMSTATS wrapper, whereas the single-stream
    // form puts its rows directly under the root.
    out += "<QUORVANESERVER><STREAMSTATS>";
    appendXMLElement(out, "TOTALSTREAMS", number(server.totalStreams));
    appendXMLElement(out, "ACTIVESTREAMS", number(server.activeStreams));
    appendXMLElement(out, "CURRENTLISTENERS", number(server.listeners));
    appendXMLElement(out, "PEAKLISTENERS", number(server.peak));
    appendXMLElement(out, "MAXLISTENERS", number(server.maxListeners));
    appendXMLElement(out, "UNIQUELISTENERS", number(server.uniqueListeners));
    appendXMLElement(out, "AVERAGETIME", number(server.averageTime));
    appendXMLTextElement(out, "VERSION", statsVersionText());
    // With no streams the loop adds nothing and the totals stand alone. Otherwise the elements
    // keep the order of the vector, which is ascending by id.
    for (const streamStatsFigures &stream : server.streams) {
        // The id is a number turned into digits, so it can stand in the attribute without
        // escaping.
        out += "<STREAM id=\"" + std::to_string(stream.sid) + "\">";
        appendStatsFieldsXML(out, stream.fields);
        out += "</STREAM>";
    }
    out += "</STREAMSTATS></QUORVANESERVER>";
    return out;
}

void sendStatsXML(protocol_HTTPStyle &handler, unsigned long sid, bool allStreams, const utf8 &streamPath,
                  bool authenticated, runnable::timeSliceResult &result) {
    utf8 body;
    if (allStreams) {
        serverStatsFigures server;
        // False means the handler already has its answer on result, so this function must return
        // without sending a body.
        if (!gatherShownServerStats(handler, authenticated, server, result))
            return;
        body = serverStatsXML(server);
    } else {
        body = statsXMLDocument(sid, false, streamPath, authenticated);
    }
    // The lowest bit of acceptEncoding tells pageReply whether a gzip body may be used for this
    // client.
    const bool gzip = (handler.request().acceptEncoding & 1) != 0;
    handler.sendMessageAndClose(pageReply("text/xml", body, gzip), result);
}

} // namespace pages
