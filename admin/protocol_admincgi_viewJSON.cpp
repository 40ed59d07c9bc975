// protocol_admincgi::sendViewJSON, mode "viewjson": the admin statistics of sendViewXML page for page as
// JSON, or JSONP when a callback is named. Texts go through escapeJSON; the callback name is checked before
// anything is read.
#include "admin/adminStatsReport.h"
#include "admin/protocol_admincgi.h"

#include "foundation/stringUtil.h"
#include "pages/pageReply.h"
#include "pages/statsJSON.h"
#include "service/cannedReplies.h"
#include "service/textHelpers.h"

#include <memory>
#include <string>

using uniString::utf8;

namespace {

// Ends after the last header without the blank line that closes the head; the page 2 answer adds
// that itself.
const char jsonHead[] = "HTTP/1.1 200 OK\r\nContent-Type:application/json;charset=utf-8\r\n";

// Escapes first and adds the quotes afterwards, so the enclosing quotes are not escaped
// themselves.
utf8 quoted(const utf8 &text) { return "\"" + escapeJSON(text) + "\""; }
// Numbers go out as JSON strings, so 42 becomes "42". Clients that read these members expect text.
utf8 quotedNumber(long long value) { return utf8("\"" + stringUtil::tos(value) + "\""); }

// value must already be finished JSON, because it is added unchanged. The callers write no commas
// between members, so the separator is left to appendJSONKey.
void member(utf8 &out, const char *key, const utf8 &value) {
    pages::appendJSONKey(out, key);
    out += value;
}

// Writes members without the surrounding braces, so that page 1 can close the object at once and
// the full page can go on with listeners and songs.
void summaryMembers(utf8 &out, const adminStatsReport &report) {
    // The song URL is shown in the XML only.
    pages::statsFields fields;
    for (const pages::statsField &f : report.summary)
        if (std::string(f.key) != "SONGURL")
            fields.push_back(f);
    pages::appendStatsFieldsJSON(out, fields, true);
    pages::appendJSONText(out, "VERSION", pages::statsVersionText());
}

// One member of the listener array; the first has no comma before it.
void listenerObject(utf8 &out, const adminStatsReport::listenerRow &row, bool first, bool addressOnly) {
    out += first ? "{" : ",{";
    member(out, "hostname", quoted(row.host));
    // The address-only form leaves an object with the single member hostname; the braces and the
    // comma rule stay the same.
    if (!addressOnly) {
        member(out, "useragent", quoted(row.userAgent));
        member(out, "connecttime", quotedNumber(row.connectedFor));
        member(out, "uid", quotedNumber(row.uid));
        member(out, "type", quotedNumber(row.kindBits));
    }
    out += "}";
}

// Writes a complete array, so a report without songs gives [] and the result can stand alone or as
// the value of a member.
void songArray(utf8 &out, const adminStatsReport &report) {
    out += "[";
    bool first = true;
    for (const streamData::songHistoryInfo &song : report.songs) {
        out += first ? "{" : ",{";
        first = false;
        member(out, "playedat", quotedNumber(static_cast<long long>(song.playedAt)));
        member(out, "title", quoted(song.title));
        out += "}";
    }
    out += "]";
}

// Lowercases before escaping, so that the escape sequences themselves are not altered.
utf8 lowerKey(const std::string &name) { return escapeJSON(stringUtil::toLower(utf8(name))); }

// Each child of the metadata root: its text, or for a child with children one single-member object per
// grandchild, keyed by its name and "seq" attribute. A grandchild with children of its own shows "".
void metadataObject(utf8 &out, const adminStatsReport &report) {
    out += "{";
    // Missing metadata is not parsed, and a failed parse gives no root either. Both end as an
    // empty object, which keeps the reply valid JSON.
    const std::unique_ptr<ktqxml::node> root =
        report.metadata.empty() ? nullptr : adminStatsReport::parseSongMetadata(report.metadata);
    if (root) {
        bool first = true;
        for (const ktqxml::node *child : root->children) {
            if (!first)
                out += ",";
            first = false;
            out += "\"" + lowerKey(child->name) + "\":";
            // A child without children is written as a plain string: TITLE with the text Blue
            // becomes "title":"Blue".
            if (child->children.empty()) {
                out += quoted(utf8(child->text));
                continue;
            }
            out += "[";
            bool firstGrandchild = true;
            for (ktqxml::node *grandchild : child->children) {
                out += firstGrandchild ? "{" : ",{";
                firstGrandchild = false;
                // The attribute is joined to the name to tell repeated elements apart: two ARTIST
                // elements with seq 1 and 2 become artist1 and artist2. Without the attribute the
                // name stands alone.
                const std::string seq = ktqxml::attributeText(grandchild, "seq", "");
                out += "\"" + lowerKey(grandchild->name + seq) + "\":";
                out += grandchild->children.empty() ? quoted(utf8(grandchild->text)) : utf8("\"\"");
                out += "}";
            }
            out += "]";
        }
    }
    out += "}";
}

void configObject(utf8 &out, const adminStatsReport &report) {
    out += "{";
    member(out, "requireconfigs", utf8(report.requireConfigs ? "\"1\"" : "\"0\""));
    member(out, "maxlisteners", quotedNumber(static_cast<long long>(report.serverMaxListeners)));
    member(out, "maxbitrate", quotedNumber(report.serverMaxBitrate));
    member(out, "total", quotedNumber(static_cast<long long>(report.configs.size())));
    // With no configured streams the member is left out rather than sent as an empty array, and
    // total reads "0".
    if (!report.configs.empty()) {
        // This key is written by hand with its comma, since its value is built piece by piece and
        // does not pass through member. The members above guarantee that a comma is right here.
        out += ",\"streams\":[";
        bool first = true;
        for (const adminStatsReport::streamConfigRow &row : report.configs) {
            out += first ? "{" : ",{";
            first = false;
            using R = adminStatsReport::streamConfigRow;
            // The id is a bare JSON number, unlike the quoted numbers around it.
            member(out, "id", utf8(stringUtil::tos(row.sid)));
            // An empty or invalid authhash is reported by a word for its state; the stored text is
            // sent in the remaining case.
            member(out, "authhash",
                   quoted(row.authhashState == R::EMPTY     ? utf8("empty")
                          : row.authhashState == R::INVALID ? utf8("invalid")
                                                            : row.authhash));
            member(out, "path", quoted(row.path));
            member(out, "relayurl", quoted(row.relayURL));
            member(out, "backupurl", quoted(row.backupURL));
            member(out, "maxlisteners",
                   row.maxListeners != 0 ? quotedNumber(static_cast<long long>(row.maxListeners))
                                         : utf8("\"maxlisteners\""));
            member(out, "maxbitrate",
                   row.maxBitrate > 0 ? quotedNumber(row.maxBitrate) : utf8("\"maxbitrate\""));
            member(out, "public", quoted(row.publicSetting));
            member(out, "allowrelay", utf8(row.allowRelay ? "\"1\"" : "\"0\""));
            member(out, "publicrelay", utf8(row.allowPublicRelay ? "\"1\"" : "\"0\""));
            out += "}";
        }
        out += "]";
    }
    out += "}";
}

} // namespace

// Turns the gathered report into a fixed text before the listener rows, the rows, and a fixed text
// after them, then hands these to the sliced reply. Pages without listeners put their whole
// document in the first part.
void protocol_admincgi::sendViewJSON(unsigned long sid, int page, int ipOnly, const utf8 &callback,
                                     timeSliceResult &result) {
    // Page 2 gets a head with an empty body. It is answered before the callback is looked at and
    // before a report is gathered.
    if (page == 2) {
        sendMessageAndClose(utf8(std::string(jsonHead) + "\r\n"), result);
        return;
    }
    // The name is written unescaped in front of the bracket, so it has to pass this check first.
    // An empty name means plain JSON and is accepted.
    if (!callback.empty() && !isValidJsonpCallback(callback)) {
        sendMessageAndClose(utf8(std::string(reply400BadRequest)), result);
        return;
    }
    // Shared because the row writer at the end keeps using the report in later slices, after this
    // function has returned. The const keeps the rows and their number unchanged meanwhile.
    auto report = std::make_shared<const adminStatsReport>(gatherAdminStatsReport(sid, page));
    const bool addressOnly = ipOnly != 0;

    // The listener array is the part that grows: what surrounds it is made now, its members are written a
    // share per slice.
    utf8 before = callback.empty() ? utf8() : callback + "(";
    utf8 after;
    bool listeners = false;
    // Uses the page recorded in the report, not the argument, so the text matches what was
    // gathered. Other numbers lead to the full document in the default case.
    switch (report->page) {
    case 1:
        before += "{";
        summaryMembers(before, *report);
        before += "}";
        break;
    case 3:
        listeners = true;
        break;
    case 4:
        songArray(before, *report);
        break;
    case 5:
        metadataObject(before, *report);
        break;
    case 6:
        configObject(before, *report);
        break;
    // The object is split around the listener array: the first part stops right after the
    // listeners key, and the second starts with the comma before songs and closes the object.
    default:
        before += "{";
        summaryMembers(before, *report);
        before += ",\"listeners\":";
        listeners = true;
        after += ",\"songs\":";
        songArray(after, *report);
        after += "}";
        break;
    }
    // The brackets are added here for both listener pages. On page 3 they are the whole fixed text
    // apart from a callback; on the full page the closing one goes in front of the songs text.
    if (listeners) {
        before += "[";
        after = "]" + after;
    }
    // Must come after the bracket step, so that the call's closing bracket ends the document.
    if (!callback.empty())
        after += ")";
    // With 0 rows the reply is just the two fixed parts, which is right for the other pages and
    // gives [] when nobody is listening.
    const std::size_t rows = listeners ? report->listeners.size() : 0;
    // JSONP goes as a script, as the public documents do: the saved login never opens it (only pass= does).
    sendSlicedReply("HTTP/1.1 200 OK\r\nContent-Type:" + utf8(pages::jsonContentType(callback)) + "\r\n",
                    rowsBody(
                        std::move(before), rows,
                        [report, addressOnly](utf8 &out, std::size_t i) {
                            // Index 0 marks the member without a leading comma, which works across
                            // slices because the position comes from the index and not from a flag
                            // that would have to be kept.
                            listenerObject(out, report->listeners[i], i == 0, addressOnly);
                        },
                        std::move(after)),
                    false, result);
}
