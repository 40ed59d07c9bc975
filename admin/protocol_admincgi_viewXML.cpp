// protocol_admincgi::sendViewXML, mode "viewxml": one stream's admin statistics as XML, by page (summary,
// listeners, song history, song metadata, stream configurations). Every text is escaped, except song
// metadata that is well-formed XML, which is copied as it is. The listeners are written a share per slice.
#include "admin/adminStatsReport.h"
#include "admin/protocol_admincgi.h"

#include "foundation/ktqxml.h"
#include "foundation/stringUtil.h"
#include "pages/pageReply.h"
#include "pages/statsXML.h"

#include <memory>
#include <string>

using uniString::utf8;

namespace {

// Turns one gathered adminStatsReport into a reply made of three pieces: the text before the
// listener rows, the rows, and the text after them. The block helpers append to whichever string
// they are given and know nothing of the page; the switch in sendViewXML picks the blocks and
// their order. appendXMLTextElement is for text that needs escaping, appendXMLElement for numbers,
// fixed words and ready XML. The row callback shares ownership of the report, so the rows can
// still be read in slices that run after sendViewXML has returned.
const char xmlHead[] = "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n";

utf8 number(long long value) { return utf8(stringUtil::tos(value)); }

void summaryBlock(utf8 &out, const adminStatsReport &report) {
    pages::appendStatsFieldsXML(out, report.summary);
    pages::appendXMLTextElement(out, "VERSION", pages::statsVersionText());
}

// Called once per row from the callback in sendViewXML, possibly in different slices, so it must
// leave a complete element behind each time. With addressOnly the element holds nothing but
// HOSTNAME.
void listenerElement(utf8 &out, const adminStatsReport::listenerRow &row, bool addressOnly) {
    out += "<LISTENER>";
    pages::appendXMLTextElement(out, "HOSTNAME", row.host);
    if (!addressOnly) {
        pages::appendXMLTextElement(out, "USERAGENT", row.userAgent);
        pages::appendXMLElement(out, "CONNECTTIME", number(row.connectedFor));
        pages::appendXMLElement(out, "UID", number(row.uid));
        pages::appendXMLElement(out, "TYPE", number(row.kindBits));
    }
    out += "</LISTENER>";
}

void songBlock(utf8 &out, const adminStatsReport &report) {
    out += "<SONGHISTORY>";
    for (const streamData::songHistoryInfo &song : report.songs) {
        out += "<SONG>";
        pages::appendXMLElement(out, "PLAYEDAT", number(static_cast<long long>(song.playedAt)));
        pages::appendXMLTextElement(out, "TITLE", song.title);
        out += "</SONG>";
    }
    out += "</SONGHISTORY>";
}

// Empty metadata takes the first branch without being parsed and gives an empty element. Metadata
// such as <a>1</a> parses and becomes child elements, while "A & B" does not parse and is written
// as "A &amp; B".
void metadataBlock(utf8 &out, const adminStatsReport &report) {
    // Copied as XML only when it is XML; anything else would break the document around it.
    if (report.metadata.empty() || adminStatsReport::parseSongMetadata(report.metadata))
        pages::appendXMLElement(out, "SONGMETADATA", report.metadata);
    else
        pages::appendXMLTextElement(out, "SONGMETADATA", report.metadata);
}

// The server-wide limits come before the rows because a row without a limit of its own names the
// server element instead of repeating its number.
void configBlock(utf8 &out, const adminStatsReport &report) {
    out += "<STREAMCONFIGS>";
    pages::appendXMLElement(out, "REQUIRECONFIGS", utf8(report.requireConfigs ? "1" : "0"));
    pages::appendXMLElement(out, "SERVERMAXLISTENERS",
                            number(static_cast<long long>(report.serverMaxListeners)));
    pages::appendXMLElement(out, "SERVERMAXBITRATE", number(report.serverMaxBitrate));
    pages::appendXMLElement(out, "TOTALCONFIGS", number(static_cast<long long>(report.configs.size())));
    for (const adminStatsReport::streamConfigRow &row : report.configs) {
        out += "<STREAMCONFIG id=\"" + stringUtil::tos(row.sid) + "\">";
        using R = adminStatsReport::streamConfigRow;
        // The state is looked at before the hash: the stored text is written only when the state
        // is neither EMPTY nor INVALID, so a reader gets a fixed word in those two cases.
        pages::appendXMLTextElement(out, "STREAMAUTHHASH",
                                    row.authhashState == R::EMPTY     ? utf8("EMPTY")
                                    : row.authhashState == R::INVALID ? utf8("INVALID")
                                                                      : row.authhash);
        pages::appendXMLTextElement(out, "STREAMPATH", row.path);
        pages::appendXMLTextElement(out, "STREAMRELAYURL", row.relayURL);
        pages::appendXMLTextElement(out, "STREAMBACKUPURL", row.backupURL);
        // A limit of 0 means the stream has none of its own: 0 writes the word SERVERMAXLISTENERS,
        // 50 writes 50. The bitrate below follows the same idea, but there negative values count
        // as unset too.
        pages::appendXMLElement(out, "STREAMMAXLISTENERS",
                                row.maxListeners != 0 ? number(static_cast<long long>(row.maxListeners))
                                                      : utf8("SERVERMAXLISTENERS"));
        pages::appendXMLElement(out, "STREAMMAXBITRATE",
                                row.maxBitrate > 0 ? number(row.maxBitrate) : utf8("SERVERMAXBITRATE"));
        pages::appendXMLTextElement(out, "STREAMPUBLIC", row.publicSetting);
        pages::appendXMLElement(out, "STREAMALLOWRELAY", utf8(row.allowRelay ? "1" : "0"));
        pages::appendXMLElement(out, "STREAMPUBLICRELAY", utf8(row.allowPublicRelay ? "1" : "0"));
        out += "</STREAMCONFIG>";
    }
    out += "</STREAMCONFIGS>";
}

} // namespace

void protocol_admincgi::sendViewXML(unsigned long sid, int page, int ipOnly, timeSliceResult &result) {
    // Decided on the requested page before anything is gathered, so this answer costs no report.
    // xmlHead stops after its last header line; the extra line break here ends the head.
    if (page == 2) {
        // A bare head, for a program that only checks that the server answers.
        sendMessageAndClose(utf8(std::string(xmlHead) + "\r\n"), result);
        return;
    }
    auto report = std::make_shared<const adminStatsReport>(gatherAdminStatsReport(sid, page));
    const bool addressOnly = ipOnly != 0;

    // The listeners are the part that grows: the document around them is made now, they are written a
    // share per slice.
    utf8 before = pages::xmlDeclaration;
    before += "<QUORVANESERVER>";
    utf8 after;
    bool listeners = false;
    // Switches on the page the report carries, not on the argument, so gatherAdminStatsReport has
    // the last word on which page is built. The default is the full document: summary, listeners
    // and song history, without metadata or configurations.
    switch (report->page) {
    case 1:
        summaryBlock(before, *report);
        break;
    case 3:
        listeners = true;
        break;
    case 4:
        songBlock(before, *report);
        break;
    case 5:
        metadataBlock(before, *report);
        break;
    case 6:
        configBlock(before, *report);
        break;
    default:
        summaryBlock(before, *report);
        listeners = true;
        // Goes into after, not before, because the song history has to follow the listener rows,
        // which are not written yet.
        songBlock(after, *report);
        break;
    }
    if (listeners) {
        before += "<LISTENERS>";
        // The closing tag is put in front of what after already holds. On the default page that
        // gives </LISTENERS><SONGHISTORY>...; appending it would leave the song history inside
        // LISTENERS.
        after = "</LISTENERS>" + after;
    }
    after += "</QUORVANESERVER>";
    // Pages without listeners run with 0 rows, so before and after simply meet. Page 3 with nobody
    // listening still gives an empty LISTENERS element.
    const std::size_t rows = listeners ? report->listeners.size() : 0;
    // before and after are moved away here and must not be used afterwards. The callback holds the
    // report by value of its shared pointer; the report is const, so the row count taken above
    // stays true for every later slice.
    sendSlicedReply(utf8(xmlHead),
                    rowsBody(
                        std::move(before), rows,
                        [report, addressOnly](utf8 &out, std::size_t i) {
                            listenerElement(out, report->listeners[i], addressOnly);
                        },
                        std::move(after)),
                    false, result);
}
