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

// An empty value is written as a start and an end tag, never as an empty-element tag.
void element(utf8 &out, const char *name, const utf8 &content) {
    out += "<";
    out += name;
    out += ">";
    out += content;
    out += "</";
    out += name;
    out += ">";
}

void textElement(utf8 &out, const char *name, const utf8 &text) {
    element(out, name, ktqxml::escapeXML(text.toStdString()));
}

void streamElements(utf8 &out, const statsFields &fields) {
    for (const statsField &f : fields) {
        if (f.kind == statsField::TEXT)
            textElement(out, f.key, f.value);
        else
            element(out, f.key, f.value);
    }
}

utf8 number(unsigned long value) { return utf8(std::to_string(value)); }

} // namespace

utf8 statsXMLDocument(unsigned long sid, bool allStreams, const utf8 &streamPath, bool authenticated) {
    utf8 out = xmlDeclaration;
    out += "<QUORVANESERVER>";
    if (!allStreams) {
        streamElements(out, gatherStreamStats(sid, streamPath, authenticated).fields);
        textElement(out, "VERSION", statsVersionText());
    } else {
        const serverStatsFigures server = gatherServerStats(authenticated);
        out += "<STREAMSTATS>";
        element(out, "TOTALSTREAMS", number(server.totalStreams));
        element(out, "ACTIVESTREAMS", number(server.activeStreams));
        element(out, "CURRENTLISTENERS", number(server.listeners));
        element(out, "PEAKLISTENERS", number(server.peak));
        element(out, "MAXLISTENERS", number(server.maxListeners));
        element(out, "UNIQUELISTENERS", number(server.uniqueListeners));
        element(out, "AVERAGETIME", number(server.averageTime));
        textElement(out, "VERSION", statsVersionText());
        for (const streamStatsFigures &stream : server.streams) {
            out += "<STREAM id=\"" + std::to_string(stream.sid) + "\">";
            streamElements(out, stream.fields);
            out += "</STREAM>";
        }
        out += "</STREAMSTATS>";
    }
    out += "</QUORVANESERVER>";
    return out;
}

void sendStatsXML(protocol_HTTPStyle &handler, unsigned long sid, bool allStreams, const utf8 &streamPath,
                  bool authenticated, runnable::timeSliceResult &result) {
    const bool gzip = (handler.request().acceptEncoding & 1) != 0;
    handler.sendMessageAndClose(
        pageReply("text/xml", statsXMLDocument(sid, allStreams, streamPath, authenticated), gzip), result);
}

} // namespace pages
