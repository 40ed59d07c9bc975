// The bodies of the authhash workflow's coded answers. The directory's texts pass through escapeXML before
// they reach a body; the texts of this server are literals here or in the handlers.
#include "admin/authhashReplies.h"

#include "foundation/stringUtil.h"

using uniString::utf8;

namespace authhashReplies {

namespace {
// Used for element text and for double-quoted attribute values alike, so the escape has to cover
// quotes as well as "<" and "&".
utf8 esc(const utf8 &text) { return ktqxml::escapeXML(text.toStdString()); }
// The fallback is escaped too, so it must be given as plain text, not markup.
utf8 at(ktqxml::node *root, const char *path, const char *fallback = "") {
    return esc(ktqxml::subNodeText(root, path, fallback));
}
} // namespace

// The script reads the number at the start and cuts five characters before showing the rest, so
// code needs three digits: "667" plus CR LF is five. 200, 666 and 668 steer the script, as done,
// waiting and form rows, and should not head an error text.
utf8 codedBody(int code, const utf8 &text) { return stringUtil::tos(code) + "\r\n" + text; }

utf8 transportErrorBody(int httpCode, const utf8 &answer) { return codedBody(httpCode, esc(answer)); }

// For 480, "Bad name" and "too short" the body is "480", CR LF, "Bad name.<br>[too short]". Only
// the directory's texts are escaped; the break and the brackets stay markup.
utf8 refusalBody(int statusCode, const utf8 &statusText, const utf8 &detail) {
    utf8 body = codedBody(statusCode, esc(statusText));
    // Without a detail the whole suffix is left out, so no empty brackets are shown.
    if (!detail.empty())
        body += ".<br>[" + esc(detail) + "]";
    return body;
}

utf8 saveFailedBody(bool created, const utf8 &authhash) {
    utf8 body = "667\r\nError saving configuration file. Check that you have<br>write access and the "
                "configuration file still exists.";
    // The authhash is in force but in no file, so this answer lets the user copy it before a
    // reload or restart loses it.
    if (created)
        body += "<br><br>Generated authhash is: " + esc(authhash) +
                "<br><br>The new authhash has been applied but will not be<br>remembered if you reload the "
                "server configuration<br>or restart the server without manually adding the<br>authhash into "
                "the appropriate configuration file.";
    return body;
}

utf8 manualSaveFailedBody() {
    return "667\r\nError saving changes to the configuration file.<br>Check that you have write access and "
           "the<br>specified configuration file still exists.<br><br>The requested authhash change was "
           "applied.";
}

// The script puts these rows in a new table in place of the element "details". The ids and names
// are a contract with it: it finds fields by id, and formBody sends those that have a name.
utf8 checkRows(ktqxml::node *root) {
    // Kept unescaped because it is only compared with "1"; a missing element counts as "0", so the
    // box stays unticked.
    const utf8 isPrivate = ktqxml::subNodeText(root, "/response/data/private", "0");
    utf8 rows = "668\r\n<tr id=\"hide\"><td style=\"width:25%;\" align=\"right\"><b>Station Name</b></td><td "
                "colspan=\"2\"><input type=\"text\" style=\"width:100%;\" name=\"stationname\" "
                "id=\"stationname\" maxlength=\"100\" value=\"";
    rows += at(root, "/response/data/stationname");
    rows += "\"></td></tr><tr id=\"hide\"><td valign=\"top\" align=\"right\"><b>Description</b></td><td "
            "colspan=\"2\"><textarea style=\"resize:none;width:100%;\" rows=\"5\" cols=\"25\" "
            "id=\"description\" maxlength=\"150\" name=\"description\">";
    // Inside a textarea the escape also keeps a "</textarea>" in the description from closing the
    // field early.
    rows += at(root, "/response/data/description");
    rows +=
        "</textarea></td></tr><tr id=\"hide\"><td align=\"right\"><b>Tags</b></td><td colspan=\"2\"><input "
        "style=\"width:100%;\" type=\"text\" id=\"keywords\" name=\"keywords\" maxlength=\"120\" value=\"";
    rows += at(root, "/response/data/keywords");
    rows += "\"></td></tr><tr id=\"hide\"><td align=\"right\"><b>Website</b></td><td colspan=\"2\"><input "
            "style=\"width:100%;\" type=\"text\" id=\"website\" name=\"website\" maxlength=\"128\" value=\"";
    rows += at(root, "/response/data/website");
    rows += "\"></td></tr><tr id=\"hide\"><td align=\"right\"><b>Genre</b></td><td width=\"35%\"><div "
            "style=\"display:none;\"><input type=\"text\" name=\"genre\" id=\"genre\" value=\"";
    rows += at(root, "/response/data/genre");
    // The placeholder select has no id, so the script finds no "prigenre" until the directory's
    // list replaces it. The hidden genre input holds the stored value meanwhile, and validateForm
    // overwrites it with the choice made.
    rows += "\"></div><div id=\"primarygenre\"><select style=\"width:100%;\"><option "
            "value=\"Loading...\">Loading...</option></select></div></td><td><div id=\"subgenre\"><select "
            "style=\"display:none;width:100%;\"><option "
            "value=\"Loading...\">Loading...</option></select></div></td></tr><tr id=\"hide\"><td "
            "align=\"right\"><b>Language</b></td><td width=\"35%\"><div style=\"display:none;\"><input "
            "type=\"text\" name=\"langid\" id=\"langid\" value=\"";
    rows += at(root, "/response/data/langid");
    rows += "\"></div><div id=\"lang\"><select style=\"width:100%;\"><option "
            "value=\"Loading...\">Loading...</option></select></div></td></tr><tr id=\"hide\"><td "
            "align=\"right\"><b>Country</b></td><td width=\"35%\"><div style=\"display:none;\"><input "
            "type=\"text\" name=\"countryiso\" id=\"countryiso\" value=\"";
    rows += at(root, "/response/data/countryiso");
    rows +=
        "\"></div><div id=\"ctry\"><select style=\"width:100%;\"><option "
        "value=\"Loading...\">Loading...</option></select></div></td><td><div style=\"display:none;\"><input "
        "type=\"text\" name=\"stateiso\" id=\"stateiso\" value=\"";
    rows += at(root, "/response/data/stateiso");
    // The states placeholder starts hidden; its replacement is shown only when the country is
    // "US". The stored code waits in the hidden stateiso input until that list arrives.
    rows +=
        "\"></div><div id=\"us_states\"><select style=\"display:none;width:100%;\"><option "
        "value=\"Loading...\">Loading...</option></select></div></td></tr><tr id=\"hide\"><td "
        "align=\"right\"><b>City (Optional)</b></td><td><input style=\"width:100%;\" type=\"text\" "
        "id=\"city\" maxlength=\"128\" name=\"city\"></td></tr><tr id=\"hide\"><td align=\"right\"><b>Make "
        "Primary<br>Server Private</b></td><td><input type=\"checkbox\" onclick=\"changeCheckBoxValue()\" "
        "name=\"private\" id=\"private\"";
    if (isPrivate == "1")
        rows += "checked=\"true\"";
    rows += " value=\"";
    // Empty when the element is missing, unlike isPrivate above. This does not reach the server,
    // since validateForm sets the value from the tick and formBody sends the field only when it is
    // "1".
    rows += at(root, "/response/data/private");
    // The last row lacks the id "hide", so hideRows leaves it visible. Its cell "status" is where
    // show() writes, which replaces both buttons with the progress text and then the outcome.
    rows +=
        "\"></td><td align=\"right\"><input class=\"submit\" type=\"button\" id=\"help\" value=\"?\" "
        "onclick=\"showHelp()\"></td></tr><tr><td id=\"status\" align=\"center\" colspan=\"3\"><input "
        "id=\"confirm\" class=\"submit\" type=\"submit\" value=\"Update Authhash\"><input class=\"submit\" "
        "value=\"Cancel\" type=\"button\" onclick=\"window.location='admin.cgi?sid=0';\"></td></tr>";
    return rows;
}

} // namespace authhashReplies
