// protocol_admincgi's registration page ("Authhash Management"): its own frame and menu, the form of the
// page kind, the directory request an update or remove page starts first, and the script after the
// document. Values go into the markup HTML-escaped and into the script through its string escape; the page
// holds no password.
#include "admin/authhashPageScript.h"
#include "admin/protocol_admincgi.h"

#include "config/config.h"
#include "directory/yp2.h"
#include "foundation/ktqxml.h"
#include "foundation/serverIdentity.h"
#include "foundation/serverLinks.h"
#include "foundation/stringUtil.h"
#include "service/serverInfo.h"
#include "service/textHelpers.h"

#include <map>
#include <random>
#include <set>
#include <string>

using uniString::utf8;

namespace {

// Eight decimal digits naming one directory request until the page collects its outcome.
utf8 temporaryId() {
    // One engine per worker thread, seeded at that thread's first call: concurrent pages need no
    // lock, and later calls go on with the same sequence instead of seeding again.
    thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<int> digit(0, 9);
    // Built as text, not as a number, so leading zeros stay: the digits 0, 0, 4, 1, 2, 9, 0, 7
    // give "00412907". Eight digits also fit the 1 to 9 that the authhash actions accept for a
    // temporary id.
    std::string id;
    for (int i = 0; i < 8; ++i)
        id += static_cast<char>('0' + digit(engine));
    return utf8(id);
}

// For text and for double-quoted attribute values alike. Apply it once, as the last step: a second
// pass would show the entities themselves, and cutting an escaped text could split one.
utf8 esc(const utf8 &text) { return ktqxml::escapeXML(text.toStdString()); }

// The first count characters, never cutting a UTF-8 sequence.
utf8 firstCharacters(const utf8 &text, std::size_t count) {
    // Works on the UTF-8 bytes, so at is a byte offset while seen counts characters.
    const std::string in = text.toStdString();
    std::size_t at = 0, seen = 0;
    while (at < in.size()) {
        // Continuation bytes have the form 10xxxxxx, so anything else starts a character. The stop
        // comes at the start of the character after the last wanted one, not on reaching the
        // count, which keeps trailing bytes. With "aéb" (61 C3 A9 62) and count 2, C3 raises seen
        // to 2, A9 is passed over and 62 stops the loop at offset 3, giving "aé". A shorter text
        // comes back whole, and count 0 gives an empty one.
        if ((static_cast<unsigned char>(in[at]) & 0xC0) != 0x80) {
            if (seen == count)
                break;
            ++seen;
        }
        ++at;
    }
    return utf8(in.substr(0, at));
}

// Has to be the first output of the page: browsers choose their layout mode from it, and markup in
// front of it would put them into quirks mode.
const char *const doctype = "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                            "\"http://www.w3.org/TR/html4/loose.dtd\">";

// Closes its own tables but leaves the body element open; the caller adds the form and then the
// closing body and html tags. The build date, version and link constants go in unescaped, so they
// must already be fit for markup and for a quoted attribute.
utf8 pageTop() {
    utf8 page = doctype;
    page +=
        "<html><head><title>Quorvane Authhash Management</title><link href=\"index.css\" "
        "rel=\"stylesheet\" type=\"text/css\"></head><body style=\"margin: 0px;\"><table width=\"100%\" "
        "border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td><font class=\"logo\">&nbsp;Quorvane "
        "Authhash Management</font></td></tr><tr><td align=\"right\"><a target=\"_blank\" title=\"Built: ";
    page += serverIdentity::buildDate;
    page += "\" href=\"";
    page += serverLinks::homePageURL;
    page += "\">Quorvane Server v" + getVersionInfo() + "/" + serverIdentity::platformWord +
            "</a>&nbsp;</td></tr>";
    page += "<tr><td class=\"thr\" align=\"center\"><table width=\"100%\" border=\"0\" cellpadding=\"0\" "
            "cellspacing=\"0\"><tr class=\"tnl\"><td style=\"width:40%;\" align=\"left\">&nbsp;<a "
            "target=\"_blank\" href=\"";
    page += serverLinks::supportForumURL;
    page += "\">Help</a>&nbsp;&nbsp;|&nbsp;&nbsp; <a target=\"_blank\" href=\"";
    page += serverLinks::documentationURL;
    page += "\">Documentation</a> <font style=\"font-size:10pt;\">&rarr;</font> <a target=\"_blank\" href=\"";
    page += serverLinks::authhashDocumentationURL;
    page +=
        "\">Authhash Management</a></td><td align=\"center\"><a href=\"admin.cgi\">Server "
        "Summary</a></td><td "
        "align=\"right\"><a href=\"index.html\">Server Logout&nbsp;</a></td></tr></table></td></tr></table>";
    return page;
}

// Lead and tail are inserted as markup, unescaped, so pass literals only. The leading utf8 makes
// the plus signs join text; two plain char pointers could not be added.
utf8 supportSentence(const char *lead, const char *tail) {
    return utf8(lead) + "<a target=\"_blank\" href=\"" + serverLinks::authhashSupportURL +
           "\"><b>this forum thread</b></a>" + tail;
}

// Opens the form with two floated columns, the information text on the left and the table with id
// "details" on the right, and leaves that table, its div and the form open for the caller's rows;
// formClose must follow. The information is taken as ready markup. A false return from
// validateForm() keeps the browser from submitting.
utf8 formOpen(const utf8 &information) {
    return "<br><form id=\"processing\" method=\"GET\" autocomplete=\"off\" onsubmit=\"return "
           "validateForm();\">"
           "<div style=\"float:left;width:250px;padding:0 10px;\"><table class=\"ent\" width=\"100%\" "
           "border=\"0\" cellpadding=\"5\" cellspacing=\"0\"><tr><td "
           "style=\"white-space:normal;text-align:left;font-weight:normal;\"><div align=\"center\" "
           "class=\"infh\">Information</div>" +
           information +
           "</td></tr></table></div><div style=\"float:left;width:450px;padding:0 10px;\"><table "
           "id=\"details\" style=\"width:450px;\" align=\"left\" border=\"0\">";
}

// Closes in reverse order what formOpen left open.
const char *const formClose = "</table></div></form>";

// Of type "button", so a click leaves for the summary page without submitting the form or running
// validateForm().
const char *const cancelButton = "<input class=\"submit\" value=\"Cancel\" type=\"button\" "
                                 "onclick=\"window.location='admin.cgi?sid=0';\">";

// Rows for the create page only. Station name and website are prefilled from the stream; the other
// fields start empty. The row with the status cell has no id "hide", unlike the field rows above
// it.
utf8 createRows(const streamData::streamInfo &info) {
    utf8 rows =
        "<tr id=\"hide\"><td style=\"width:25%;\" align=\"right\"><b>Station Name</b></td><td "
        "colspan=\"2\"><input type=\"text\" style=\"width:100%;\" name=\"stationname\" id=\"stationname\" "
        "maxlength=\"100\" value=\"";
    // Cut first, then escaped: an "&" counts as one of the 100 characters, not as the five of its
    // entity, and no entity is split. The cut is needed although the input has a maxlength, as
    // browsers apply that limit to typing and not to a preset value.
    rows += esc(firstCharacters(info.streamName, 100));
    rows +=
        "\"></td></tr><tr id=\"hide\"><td valign=\"top\" align=\"right\"><b>Description</b></td><td "
        "colspan=\"2\"><textarea style=\"resize:none;width:100%;\" rows=\"4\" cols=\"25\" id=\"description\" "
        "maxlength=\"150\" name=\"description\"></textarea></td></tr><tr id=\"hide\"><td "
        "align=\"right\"><b>Tags</b></td><td colspan=\"2\"><input style=\"width:100%;\" type=\"text\" "
        "id=\"keywords\" name=\"keywords\" maxlength=\"120\"></td></tr><tr id=\"hide\"><td "
        "align=\"right\"><b>Website</b></td><td colspan=\"2\"><input style=\"width:100%;\" type=\"text\" "
        "id=\"website\" name=\"website\" maxlength=\"128\" value=\"";
    rows += esc(firstCharacters(info.streamURL, 128));
    // Genre, language, country and state each pair a visible list with a text input that is not
    // displayed. The lists have no name, so a form submission leaves them out and the value must
    // be in the named input. The lists hold only "Loading..." here, and the confirm button starts
    // disabled: both wait for the page's script.
    rows +=
        "\"></td></tr><tr id=\"hide\"><td align=\"right\"><b>Genre</b></td><td width=\"35%\"><div "
        "style=\"display:none;\"><input type=\"text\" name=\"genre\" id=\"genre\"></div><div "
        "id=\"primarygenre\"><select style=\"width:100%;\"><option "
        "value=\"Loading...\">Loading...</option></select></div></td><td><div id=\"subgenre\"><select "
        "style=\"display:none;width:100%;\"><option value=\"Loading...\">Loading...</option></select></div>"
        "</td></tr><tr id=\"hide\"><td align=\"right\"><b>Language</b></td><td width=\"35%\"><div "
        "style=\"display:none;\"><input type=\"text\" name=\"langid\" id=\"langid\"></div><div id=\"lang\">"
        "<select style=\"width:100%;\"><option value=\"Loading...\">Loading...</option></select></div></td>"
        "</tr><tr id=\"hide\"><td align=\"right\"><b>Country</b></td><td width=\"35%\"><div "
        "style=\"display:none;\"><input type=\"text\" name=\"countryiso\" id=\"countryiso\"></div><div "
        "id=\"ctry\"><select style=\"width:100%;\"><option value=\"Loading...\">Loading...</option></select>"
        "</div></td><td><div style=\"display:none;\"><input type=\"text\" name=\"stateiso\" "
        "id=\"stateiso\"></div><div id=\"us_states\"><select style=\"display:none;width:100%;\"><option "
        "value=\"Loading...\">Loading...</option></select></div></td></tr><tr id=\"hide\"><td "
        "align=\"right\"><b>City (Optional)</b></td><td><input style=\"width:100%;\" type=\"text\" "
        "id=\"city\" maxlength=\"128\" name=\"city\"></td></tr><tr id=\"hide\"><td align=\"right\"><b>Make "
        "Primary<br>Server Private</b></td><td><input type=\"checkbox\" onclick=\"changeCheckBoxValue()\" "
        "name=\"private\" id=\"private\"></td><td align=\"right\"><input class=\"submit\" type=\"button\" "
        "id=\"help\" value=\"?\" onclick=\"showHelp()\"></td></tr><tr><td id=\"status\" align=\"center\" "
        "colspan=\"3\"><input id=\"confirm\" class=\"submit\" type=\"submit\" value=\"Create Authhash\" "
        "disabled>";
    rows += cancelButton;
    rows += "</td></tr>";
    return rows;
}

} // namespace

// Builds the page for the kind that registerAuthHash chose. Opening it is not free of effects: an
// update page queues a check of the authhash and a remove page queues the removal itself, before
// any markup is built, so the finished page can already poll for the outcome under firstId. Create
// and manual pages queue nothing here. The kinds update and remove rely on the caller having seen
// a non-empty authhash.
void protocol_admincgi::sendAuthHashPage(unsigned long sid, int kind, const streamData::streamInfo &info,
                                         timeSliceResult &result) {
    // Drawn for every kind, as both scripts are given it; only update and remove use it up in this
    // method.
    utf8 firstId = temporaryId();
    utf8 secondId;
    if (kind == authhashPageUpdate || kind == authhashPageRemove) {
        // The same parameter names that authHashRequest sets for an update, with the authhash the
        // stream holds now.
        const std::map<utf8, utf8> params = {
            {"veld", "1"}, {"k", developerKey()}, {"authhash", info.authHash}};
        const bool update = kind == authhashPageUpdate;
        // Must be the same pair of stream and rights that authHashProcessing builds for a poll;
        // with another pair the poll is answered 404 and the outcome stays uncollected. Without a
        // directory client the loop below ends at once, since another id would not help, and the
        // poll then answers 503.
        const yp2::authhashOwner owner{sid, static_cast<int>(credentialRights(sid))};
        // An id another request holds is refused: a fresh one is drawn (a clash is one in 10^8).
        for (int attempt = 0; attempt < 4; ++attempt, firstId = temporaryId())
            if (yp2::runAuthHashAction(firstId, update ? yp2::cmdCheckAuthhash : yp2::cmdRemoveAuthhash,
                                       update ? "/checkauthhash" : "/removeauthhash", params, owner) ||
                !yp2::clientExists())
                break;
        // firstId is now bound to the check command, so a further request from the update page
        // needs an id of its own. For the other kinds this one stays empty.
        if (update)
            secondId = temporaryId();
    }

    utf8 page = pageTop();
    if (kind == authhashPageManual) {
        page +=
            formOpen("Manually editing is only required if you need to clone an authhash from an existing "
                     "system e.g. if setting up a relay of the original stream or if you know for certain "
                     "that the authhash is no longer valid then it can be manually removed.<br><br>" +
                     supportSentence("If you remove an authhash by mistake then you will need to contact "
                                     "support via ",
                                     " to get assistance in re-obtaining it (assuming it was valid)."));
        // Every stream's authhash is listed: only the server's own administrator may see them.
        std::set<std::string> existing;
        // For other credentials the set stays empty, which drops the list from the page and also
        // tells the script that there is none. As a set it is sorted and holds an authhash shared
        // by several streams, such as an original and its relay, once.
        if (credentialRights(sid) == rights::global)
            for (const auto &entry : globalConfig().getStreamConfigs(true))
                if (!entry.second.authHash.empty())
                    existing.insert(entry.second.authHash.toStdString());
        // The first option's value, "select", has 6 characters and so cannot be mistaken for an
        // authhash, which has 20.
        if (!existing.empty()) {
            page +=
                "<tr id=\"hide\"><td style=\"width:25%;\" align=\"right\"><b>Existing Authhash</b></td><td>"
                "<select style=\"width:100%;\" id=\"existing\"><option value=\"select\">Select an existing "
                "authhash to use if required...</option>";
            // Escaped in both places, as the configured values were tested only for not being
            // empty, not for the form of an authhash.
            for (const std::string &hash : existing)
                page += "<option value=\"" + esc(utf8(hash)) + "\">" + esc(utf8(hash)) + "</option>";
            page += "</select></td></tr>";
        }
        // The field may be saved empty: manualAuthHash takes that as removing the authhash, and
        // otherwise accepts exactly 20 letters or digits, which the maxlength matches.
        page +=
            "<tr id=\"hide\"><td style=\"width:25%;\" align=\"right\"><b>Stream Authhash</b></td><td><input "
            "style=\"width:100%;\" type=\"text\" name=\"authhash\" id=\"authhash\" maxlength=\"20\" "
            "value=\"" +
            esc(firstCharacters(info.authHash, 20)) +
            "\"></td></tr><tr><td id=\"status\" align=\"center\" colspan=\"3\"><input id=\"submit\" "
            "class=\"submit\" type=\"submit\" value=\"Save Authhash\">" +
            cancelButton + "</td></tr>";
        page += formClose;
        page += "</body></html>";
        // Added after the closing tags, so the elements it looks up by id have been parsed when it
        // runs. It gets the authhash with the same cut as the field but without esc(), because
        // entities are not decoded inside a script.
        page += authhashPageScript::manualScript(sid, actionToken(), firstId,
                                                 firstCharacters(info.authHash, 20), !existing.empty());
    } else {
        const utf8 information =
            kind == authhashPageCreate
                ? "Creating an authhash locks it to the IP of the machine used for registration. If this "
                  "changes "
                  "then you will need to contact support to be able to make any changes.<br><br>This <u>does "
                  "not</u> prevent you from using the authhash on other machines providing the same station "
                  "(i.e. in a server cluster).<br><br>"
                : "Creating an authhash will lock it to the IP of the machine used to register it so if this "
                  "changes then you will not be able to easily change or remove the authhash "
                  "created.<br><br>This "
                  "<u>does not</u> prevent you from using the authhash on other machines providing the same "
                  "station (i.e. in a cluster).<br><br>";
        page +=
            formOpen(information + supportSentence("If there is a problem or your IP changes and you need to "
                                                   "manage your authhash then you will need to contact "
                                                   "support via ",
                                                   " to get the issue fixed."));
        // Update and remove have nothing to ask for at this point, their request being queued
        // already, so they get only an empty status cell under the same id as on the create page.
        if (kind == authhashPageCreate)
            page += createRows(info);
        else
            page += "<tr><td id=\"status\" align=\"center\" colspan=\"3\"></td></tr>";
        page += formClose;
        page += "</body></html>";

        const config &cfg = globalConfig();
        const utf8 host = cfg.ypAddr();
        // A port that is not set or not positive becomes 80, so the base address below has a
        // usable port in it: 0 gives ":80/" and 8000 gives ":8000/".
        const int port = cfg.ypPort() > 0 ? cfg.ypPort() : 80;
        authhashPageScript::detailsValues v;
        v.kind = kind;
        v.sid = sid;
        v.actionToken = actionToken();
        v.firstId = firstId;
        // Empty for create and remove, filled for update.
        v.secondId = secondId;
        // Passed on whole and unescaped, unlike the name and website in the form: it goes into the
        // script, not into markup.
        v.streamGenre = info.streamGenre;
        v.directoryBase = "http://" + host + ":" + stringUtil::tos(port) + "/";
        v.directoryLink = urlLink(host, false);
        page += authhashPageScript::detailsScript(v);
    }
    // The page's own address holds its action token: no link of it to another site may carry it away in a
    // Referer.
    sendOnePieceReply("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nCache-Control:no-cache\r\n"
                      "Referrer-Policy:same-origin\r\n",
                      page, result);
}
