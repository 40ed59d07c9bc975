// adminPageFrame: the shared page head, banner and both menus. The version texts come from serverIdentity
// and getVersionInfo, the outside links from serverLinks; the only options read are streamadminpassword and
// the stream's list files.
#include "admin/adminPageFrame.h"

#include "admin/adminListTargets.h"
#include "config/config.h"
#include "foundation/serverIdentity.h"
#include "foundation/serverLinks.h"
#include "foundation/stringUtil.h"

using uniString::utf8;

namespace {

// Has to be the very first text of the page: with anything missing or placed before it, browsers
// may fall back to their quirks layout.
const char *const doctype = "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                            "\"http://www.w3.org/TR/html4/loose.dtd\">";

// Opens a row in the banner table that top leaves open, then a table of its own for the cells.
// menuClose ends both tables, so the two constants only work as a pair and only after the banner.
const char *const menuOpen =
    "<tr><td class=\"thr\" align=\"center\" colspan=\"2\"><table width=\"100%\" "
    "border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr align=\"center\" class=\"tnl\">";
const char *const menuClose = "</tr></table></td></tr></table>";
const char *const separator = "<td>&nbsp;|&nbsp;</td>";

// The cells are the same for every viewer, as neither a stream nor a credential is passed in. The
// links are relative, so they resolve against the directory of the page that shows them.
utf8 serverMenu() {
    utf8 menu = menuOpen;
    menu += "<td align=\"left\">&nbsp;<a target=\"_blank\" href=\"";
    menu += serverLinks::supportForumURL;
    menu += "\">Help</a>&nbsp;&nbsp;|&nbsp;&nbsp;&nbsp;<a target=\"_blank\" href=\"";
    menu += serverLinks::documentationURL;
    menu += "\">Documentation</a></td>";
    menu += separator;
    menu += "<td><a href=\"admin.cgi?mode=bandwidth\">Bandwidth Use</a></td>";
    menu += separator;
    menu += "<td><a href=\"admin.cgi\">Server Summary</a></td>";
    menu += separator;
    menu += "<td><a href=\"admin.cgi?mode=viewlog&server=1\">Log</a> (<a "
            "href=\"admin.cgi?mode=viewlog&server=1&viewlog=tail\">Tailing</a>&nbsp;|&nbsp;<a "
            "href=\"admin.cgi?mode=viewlog&server=1&viewlog=save\">Save</a>)</td>";
    menu += separator;
    menu += "<td><a href=\"index.html\">Server Logout&nbsp;</a></td>";
    menu += menuClose;
    return menu;
}

// Each optional cell brings its own separator along, so leaving one out never puts two bars side
// by side. The last cell is unconditional and has none after it.
utf8 streamMenu(unsigned long sid, accessRights credential) {
    const std::string n = stringUtil::tos(sid);
    utf8 menu = menuOpen;
    menu += "<td><a href=\"admin.cgi?sid=" + n + "\">Listeners</a></td>" + separator;
    // Only the emptiness of the option counts, not the viewer's rights: once the stream has its
    // own password, even the global administrator gets no log cell in this menu.
    if (globalConfig().stream_adminPassword(sid).empty())
        menu += "<td><a href=\"admin.cgi?sid=" + n + "&mode=viewlog\">Log</a> (<a href=\"admin.cgi?sid=" + n +
                "&mode=viewlog&viewlog=tail\">Tailing</a>&nbsp;|&nbsp;<a href=\"admin.cgi?sid=" + n +
                "&mode=viewlog&viewlog=save\">Save</a>)</td>" + separator;
    menu += "<td><a href=\"admin.cgi?sid=" + n + "&mode=history\">Song History</a></td>" + separator;
    // A link that would only answer 401 is left out: the global lists are the global administrator's.
    if (adminListTargets::opensBanList(sid, credential))
        menu += "<td><a href=\"admin.cgi?sid=" + n + "&mode=viewban\">Ban List</a></td>" + separator;
    // Asked apart from the ban list because a stream may have a file of its own for one list and
    // share the other. With only a ban file set, a stream credential sees Ban List but not
    // Reserved List.
    if (adminListTargets::opensRipList(sid, credential))
        menu += "<td><a href=\"admin.cgi?sid=" + n + "&mode=viewrip\">Reserved List</a></td>" + separator;
    menu += "<td><a href=\"index.html?sid=" + n + "\">Admin Logout</a></td>" + separator;
    menu += "<td><a href=\"admin.cgi\">Server Login</a></td>";
    menu += menuClose;
    return menu;
}

} // namespace

namespace adminPageFrame {

// With 5 and "/admin.cgi?sid=1" the content attribute reads "5; url=/admin.cgi?sid=1". The target
// is not escaped here, so it must already fit inside the quotes.
utf8 refreshElement(int seconds, const utf8 &target) {
    return "<meta http-equiv=\"refresh\"content=\"" + utf8(stringUtil::tos(seconds)) + "; url=" + target +
           "\">";
}

// On return the banner table is closed but body and html are still open, so the caller's content
// follows directly and must end the document.
utf8 top(const utf8 &pageName, variant which, unsigned long sid, accessRights credential,
         const utf8 &refresh) {
    // The server variant ignores sid and credential; they matter only to the stream menu.
    const bool server = which == variant::server;
    utf8 page = doctype;
    page += "<html><head><title>";
    page += server ? "Quorvane Server Administrator" : "Quorvane Administrator";
    page += "</title><link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\">";
    // Must stay inside the head, which the next append closes. An empty refresh adds nothing, and
    // the page then stays as loaded.
    page += refresh;
    page += "</head><body style=\"margin: 0px;\"><table width=\"100%\" border=\"0\" cellpadding=\"0\" "
            "cellspacing=\"0\"><tr><td colspan=\"2\"><font class=\"logo\">&nbsp;Quorvane ";
    page += pageName;
    page +=
        "</font></td></tr><tr><td id=\"up\"></td><td align=\"right\"><a target=\"_blank\" title=\"Built: ";
    page += serverIdentity::buildDate;
    page += "\" href=\"";
    page += serverLinks::homePageURL;
    page += "\">Quorvane Server v" + getVersionInfo() + "/" + serverIdentity::platformWord +
            "</a>&nbsp;</td></tr>";
    // The menu comes last because its closing markup also ends the table that holds the banner
    // rows.
    page += server ? serverMenu() : streamMenu(sid, credential);
    return page;
}

} // namespace adminPageFrame
