// Texts of the setup and configuration-builder page frames and of their missing-files block. The version
// row and the links come from serverIdentity, getVersionInfo and serverLinks.
#include "listeners/setupPageFrame.h"

#include "config/config.h"
#include "foundation/serverIdentity.h"
#include "foundation/serverLinks.h"

namespace {

using setupPageFrame::tool;

const char *const doctype = "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
                            "\"http://www.w3.org/TR/html4/loose.dtd\">";

// The url, text and title are inserted as they are, so they must already be fit for HTML and the
// attribute values must hold no double quote.
std::string newWindowLink(const char *url, const std::string &text, const std::string &title = "") {
    std::string link = "<a target=\"_blank\" href=\"" + std::string(url) + "\"";
    // An empty title leaves the attribute out altogether.
    if (!title.empty())
        link += " title=\"" + title + "\"";
    return link + ">" + text + "</a>";
}

} // namespace

namespace setupPageFrame {

// Leaves body and html open, so that the tool's HTML or errorBlock() can follow. Any value other
// than BUILDER gets the setup texts.
std::string frame(tool which, bool withScript, const std::string &token) {
    const bool builder = which == BUILDER;
    std::string page = doctype;
    if (builder)
        page += "<html><head><title>Quorvane Configuration Builder</title>"
                "<link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\">"
                "<link href=\"config_builder.css\" rel=\"stylesheet\" type=\"text/css\">";
    else
        page += "<html><head><title>Quorvane VELD Setup</title>"
                "<link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\">";
    // Placed in the head ahead of the script tag, so the element already exists when the tool's
    // script runs. The token is written without escaping and must hold no double quote.
    if (!token.empty())
        page += "<meta name=\"qv-setup-token\" content=\"" + token + "\">";
    // The conditional is evaluated before the append, so exactly one of the two script tags is
    // added.
    if (withScript)
        page += builder
                    ? "<script type=\"text/javascript\" language=\"javascript\" "
                      "src=\"config_builder.js\"></script>"
                    : "<script type=\"text/javascript\" language=\"javascript\" src=\"setup.js\"></script>";

    // The head ends here, so anything meant for it has to be added above. The table opened here
    // stays open through the rows below and is closed after the link row.
    page += "</head><body style=\"margin: 0px;\">"
            "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">"
            "<tr><td><font class=\"logo\">";
    page += builder ? "&nbsp;Quorvane Configuration Builder" : "&nbsp;Quorvane VELD Setup";
    page += "</font></td></tr>";

    // The link text has the form "Quorvane Server v<version>/<platform>", and the build date shows
    // only as the link's hover title.
    page += "<tr><td align=\"right\">" +
            newWindowLink(serverLinks::homePageURL,
                          "Quorvane Server v" + getVersionInfo().toStdString() + "/" +
                              serverIdentity::platformWord,
                          std::string("Built: ") + serverIdentity::buildDate) +
            "</td></tr>";

    // A table nested in the last row; the final text closes both it and the outer table.
    page += "<tr class=\"thr\"><td><table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\">"
            "<tr class=\"tnl\"><td>&nbsp;" +
            newWindowLink(serverLinks::supportForumURL, "Help") + "&nbsp;&nbsp;|&nbsp;&nbsp; " +
            newWindowLink(serverLinks::documentationURL, "Documentation") +
            "</td></tr></table></td></tr></table>";
    if (builder)
        page += "<br>";
    return page;
}

// Goes after the text from frame(), since it closes the body and html elements opened there.
std::string errorBlock(tool which, const std::string &exitURL) {
    const bool builder = which == BUILDER;
    // The id marks the cell that the exit() script below looks up and overwrites, so the two names
    // must stay the same.
    std::string block =
        "<br><table width=\"100%\" cellpadding=\"5\"><tr><td align=\"center\" id=\"counter\">";
    // Both branches stop in mid-sentence at "If this message", and the shared text after them goes
    // on with "remains, you will need". The retry link leads back to the page of the tool in
    // question.
    if (builder)
        block += "There was an error finding the files required for running the configuration builder.<br>"
                 "Check that there is a 'config_builder' folder in the same folder as the server.<br>"
                 "<a href=\"/builder\">Click here</a> to try loading the configuration builder files again. "
                 "If this message<br>";
    else
        block +=
            "There was an error finding the files required for running setup.<br>"
            "Check there is a 'setup' folder in the same folder as the server.<br>"
            "<a href=\"/setup\">Click here</a> to try loading the setup files again. If this message<br>";
    block += "remains, you will need to seek assistance via the " +
             newWindowLink(serverLinks::supportForumURL, "help forum") + ".<br><br>";
    // The button stands before the script that defines exit(); this works because the name is
    // looked up only on a click.
    block += "<input class=\"submit\" type=\"button\" value=\"Exit\" onclick=\"exit()\">"
             "</td></tr></table></body>";
    // exit() replaces the cell's content, button included, and then posts the four-character body
    // "exit" asynchronously. The exitURL text lands inside a quoted script string, so "/a" gives
    // x.open("POST","/a",true); it must hold no double quote or backslash. ActiveXObject serves
    // old Internet Explorer, which has no XMLHttpRequest of its own.
    block += "<script type=\"text/javascript\">"
             "function $(id){return document.getElementById(id);}"
             "function exit(){"
             "$(\"counter\").innerHTML=\"<span><b>Server Stopped</b></span><br><br>"
             "The server has now been stopped.<br>"
             "Please fix the issue shown on the prior page and retry running setup if required.\";"
             "var x=window.XMLHttpRequest?new XMLHttpRequest():new ActiveXObject(\"Microsoft.XMLHTTP\");"
             "x.open(\"POST\",\"" +
             exitURL +
             "\",true);"
             "x.setRequestHeader(\"Content-length\",4);"
             "x.send(\"exit\");}"
             "</script></html>";
    return block;
}

} // namespace setupPageFrame
