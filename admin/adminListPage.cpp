// The shared markup of the two list pages (see adminListPage.h).
#include "admin/adminListPage.h"

#include "admin/adminPageFrame.h"
#include "admin/protocol_admincgi.h"
#include "foundation/stringUtil.h"

using uniString::utf8;

namespace adminListPage {

// maxlength limits only what a browser lets its user type, so the action that receives the field
// still has to check what arrives.
std::string textField(const char *name, int size, int maxLength) {
    return std::string("<input type=\"text\" name=\"") + name + "\" size=\"" + stringUtil::tos(size) +
           "\" maxlength=\"" + stringUtil::tos(maxLength) + "\">";
}

// Name and value are written as they are, so the caller must pass text that already fits inside a
// quoted attribute.
std::string hiddenField(const char *name, const std::string &value) {
    return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + value + "\">";
}

// Builds one complete cell, from its opening tag to its closing one, so a page can append the
// results one after another inside the row that layoutOpen started.
std::string formCell(const form &f) {
    std::string cell = f.first ? "<td style=\"padding-left:10px;padding-right:10px;\">"
                               : "<td style=\"padding-right:10px;\">";
    cell += "<form method=\"url\" action=\"/admin.cgi\"><table class=\"ent\" align=\"";
    cell += f.first ? "right" : "left";
    cell += "\" border=\"0\" cellpadding=\"5\" cellspacing=\"0\"><tr><td class=\"inp\" align=\"center\">";
    cell += f.heading;
    cell += "</td></tr><tr><td>";
    cell += f.hint;
    cell += "<br><i>";
    cell += f.example;
    cell += "</i></td></tr><tr><td>";
    // Every add form carries its action, stream and token ahead of its own fields, so f.fields
    // must not repeat mode, sid or tk.
    cell += hiddenField("mode", f.mode) + hiddenField("sid", stringUtil::tos(f.sid)) +
            hiddenField("tk", f.actionToken) + f.fields;
    cell += "</td></tr><tr><td align=\"center\"><input class=\"submit\" type=\"submit\" value=\"";
    cell += f.submit;
    cell += "\">&nbsp;<input class=\"submit\" type=\"reset\" value=\"Clear\"></td></tr></table></form></td>";
    return cell;
}

// No refresh element is passed to the frame, so a half-filled form is not lost to a reload.
utf8 page(const char *pageName, unsigned long sid, accessRights credential, const std::string &content) {
    utf8 body = adminPageFrame::top(utf8(pageName), adminPageFrame::variant::stream, sid, credential);
    body += content;
    body += protocol_admincgi::getUptimeScript(false);
    return body;
}

} // namespace adminListPage
