// The shared admin page frame byte for byte: the server frame, and the stream frame whose log cell depends
// only on the stream's own admin password (set, empty, unset; the global one is not inherited), with and
// without a refresh element, and whose list cells are there only for a credential that opens the list.
#include "admin/adminPageFrame.h"

#include "admin/adminTestKit.h"
#include "config/config.h"
#include "foundation/serverIdentity.h"

#include <gtest/gtest.h>

#include <string>

using namespace adminTestKit;

namespace {

// Builds the expected HTML of an admin page's top from literal pieces and compares it with what
// adminPageFrame::top returns. Each frameCase holds the options to load, the frame variant, the
// credential and the full expected string, which is this function's head followed by serverMenu or
// a streamMenu result. The one parameterized test loads the options into the global configuration,
// renders, compares and clears the configuration again. The build date and platform word come from
// serverIdentity, so they follow the build, while the version text is a literal that has to change
// together with the frame. The refresh text goes in unaltered after the stylesheet link, and an
// empty string leaves no trace.
std::string head(const std::string &title, const std::string &pageName, const std::string &refresh) {
    return "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
           "\"http://www.w3.org/TR/html4/loose.dtd\"><html><head><title>" +
           title + "</title><link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\">" + refresh +
           "</head><body style=\"margin: 0px;\"><table width=\"100%\" border=\"0\" cellpadding=\"0\" "
           "cellspacing=\"0\"><tr><td colspan=\"2\"><font class=\"logo\">&nbsp;Quorvane " +
           pageName +
           "</font></td></tr><tr><td id=\"up\"></td><td align=\"right\"><a target=\"_blank\" "
           "title=\"Built: " +
           serverIdentity::buildDate + "\" href=\"http://www.example.org/\">Quorvane Server v2.2.1.109/" +
           serverIdentity::platformWord + "</a>&nbsp;</td></tr>";
}

// Shared by both menus. It has to stay above serverMenu, because namespace-scope strings in one
// source file are initialized from top to bottom and serverMenu copies this one while it is being
// built.
const std::string menuOpen =
    "<tr><td class=\"thr\" align=\"center\" colspan=\"2\"><table width=\"100%\" "
    "border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr align=\"center\" class=\"tnl\">";
const std::string menuClose = "</tr></table></td></tr></table>";

// Its links carry no sid, although the test passes stream 2 to top() for the server variant as
// well.
const std::string serverMenu =
    menuOpen +
    "<td align=\"left\">&nbsp;<a target=\"_blank\" href=\"http://forums.example.org/\">Help</a>&nbsp;&nbsp;|"
    "&nbsp;&nbsp;&nbsp;<a target=\"_blank\" href=\"http://docs.example.org/\">Documentation</a></td>"
    "<td>&nbsp;|&nbsp;</td><td><a href=\"admin.cgi?mode=bandwidth\">Bandwidth Use</a></td>"
    "<td>&nbsp;|&nbsp;</td><td><a href=\"admin.cgi\">Server Summary</a></td>"
    "<td>&nbsp;|&nbsp;</td><td><a href=\"admin.cgi?mode=viewlog&server=1\">Log</a> (<a "
    "href=\"admin.cgi?mode=viewlog&server=1&viewlog=tail\">Tailing</a>&nbsp;|&nbsp;<a "
    "href=\"admin.cgi?mode=viewlog&server=1&viewlog=save\">Save</a>)</td>"
    "<td>&nbsp;|&nbsp;</td><td><a href=\"index.html\">Server Logout&nbsp;</a></td>" +
    menuClose;

// The links are fixed to sid=2, the stream number the test passes to top(). Each optional cell
// brings its own trailing separator, so leaving one out never puts two separators side by side.
// For example, streamMenu(false, true, false) gives Listeners, Song History, Ban List, Admin
// Logout and Server Login with one separator between neighbours.
std::string streamMenu(bool logCell, bool banCell = true, bool ripCell = true) {
    std::string menu = menuOpen + "<td><a href=\"admin.cgi?sid=2\">Listeners</a></td><td>&nbsp;|&nbsp;</td>";
    if (logCell)
        menu += "<td><a href=\"admin.cgi?sid=2&mode=viewlog\">Log</a> (<a "
                "href=\"admin.cgi?sid=2&mode=viewlog&viewlog=tail\">Tailing</a>&nbsp;|&nbsp;<a "
                "href=\"admin.cgi?sid=2&mode=viewlog&viewlog=save\">Save</a>)</td><td>&nbsp;|&nbsp;</td>";
    menu += "<td><a href=\"admin.cgi?sid=2&mode=history\">Song History</a></td><td>&nbsp;|&nbsp;</td>";
    if (banCell)
        menu += "<td><a href=\"admin.cgi?sid=2&mode=viewban\">Ban List</a></td><td>&nbsp;|&nbsp;</td>";
    if (ripCell)
        menu += "<td><a href=\"admin.cgi?sid=2&mode=viewrip\">Reserved List</a></td><td>&nbsp;|&nbsp;</td>";
    return menu +
           "<td><a href=\"index.html?sid=2\">Admin Logout</a></td><td>&nbsp;|&nbsp;</td>"
           "<td><a href=\"admin.cgi\">Server Login</a></td>" +
           menuClose;
}

// The cases fill this by position, so reordering fields means reordering every case. The
// credential stays last because it has a default: a case that omits it renders with global rights.
struct frameCase {
    const char *name;
    listenerTestKit::optionList options;
    adminPageFrame::variant which;
    int refreshSeconds; // 0: none
    std::string expected;
    accessRights credential = accessRights::global;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in frameCase's namespace. It
// makes a failure show the case name instead of a dump of the struct.
void PrintTo(const frameCase &c, std::ostream *os) { *os << c.name; }

class frameBytes : public ::testing::TestWithParam<frameCase> {
protected:
    // The configuration is global to the process, so options left behind would reach whichever
    // test runs next.
    void TearDown() override { globalConfig().clearAll(); }
};

TEST_P(frameBytes, MatchTheSharedFrame) {
    const frameCase &c = GetParam();
    // Clearing before loading keeps an option unset unless the case lists it, which is what
    // separates the unset password case from the empty one.
    globalConfig().clearAll();
    listenerTestKit::loadOptions(c.options);
    // Zero seconds passes an empty string rather than an element with a zero delay. With 5, the
    // element must contain "5; url=admin.cgi?sid=2".
    const utf8 refresh =
        c.refreshSeconds ? adminPageFrame::refreshElement(c.refreshSeconds, "admin.cgi?sid=2") : utf8();
    // Only the page name is passed in. The title is chosen by top() from the variant, so the
    // expected strings check that choice too.
    EXPECT_EQ(adminPageFrame::top(c.which == adminPageFrame::variant::server ? "Server Summary" : "Ban List",
                                  c.which, 2, c.credential, refresh)
                  .toStdString(),
              c.expected);
}

// Stream 2 exists here but has no admin password key of its own, so the stream case using these
// options expects the log cell.
const listenerTestKit::optionList globalOnly = {{"adminpassword", "adminpw"}, {"streamid_2", "2"}};

// The last argument turns each case name into part of the test name, so names must be unique and
// use only letters and digits. StreamWithOwnPassword keeps the global credential: it loses the log
// cell yet keeps both list cells without any list file configured. With the stream credential each
// list cell needs its own non-empty file option, so the empty streamripfile_2 beside two.ban gives
// streamMenu(false, true, false).
INSTANTIATE_TEST_SUITE_P(
    admin, frameBytes,
    ::testing::Values(
        frameCase{"Server", globalOnly, adminPageFrame::variant::server, 0,
                  head("Quorvane Server Administrator", "Server Summary", "") + serverMenu},
        frameCase{"ServerWithRefresh", globalOnly, adminPageFrame::variant::server, 5,
                  head("Quorvane Server Administrator", "Server Summary",
                       "<meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=2\">") +
                      serverMenu},
        frameCase{"StreamWithoutOwnPassword", globalOnly, adminPageFrame::variant::stream, 0,
                  head("Quorvane Administrator", "Ban List", "") + streamMenu(true)},
        frameCase{"StreamWithEmptyOwnPassword",
                  {{"adminpassword", "adminpw"}, {"streamid_2", "2"}, {"streamadminpassword_2", ""}},
                  adminPageFrame::variant::stream,
                  0,
                  head("Quorvane Administrator", "Ban List", "") + streamMenu(true)},
        frameCase{"StreamWithOwnPassword",
                  {{"adminpassword", "adminpw"}, {"streamid_2", "2"}, {"streamadminpassword_2", "own"}},
                  adminPageFrame::variant::stream,
                  0,
                  head("Quorvane Administrator", "Ban List", "") + streamMenu(false)},
        // The stream's own administrator opens the global lists nowhere: only the stream's own list files.
        frameCase{"StreamAdministratorWithoutOwnLists",
                  {{"adminpassword", "adminpw"}, {"streamid_2", "2"}, {"streamadminpassword_2", "own"}},
                  adminPageFrame::variant::stream,
                  0,
                  head("Quorvane Administrator", "Ban List", "") + streamMenu(false, false, false),
                  accessRights::stream},
        frameCase{"StreamAdministratorWithOwnBanFile",
                  {{"adminpassword", "adminpw"},
                   {"streamid_2", "2"},
                   {"streamadminpassword_2", "own"},
                   {"streambanfile_2", "two.ban"},
                   {"streamripfile_2", ""}},
                  adminPageFrame::variant::stream,
                  0,
                  head("Quorvane Administrator", "Ban List", "") + streamMenu(false, true, false),
                  accessRights::stream},
        frameCase{"StreamAdministratorWithBothOwnLists",
                  {{"adminpassword", "adminpw"},
                   {"streamid_2", "2"},
                   {"streamadminpassword_2", "own"},
                   {"streambanfile_2", "two.ban"},
                   {"streamripfile_2", "two.rip"}},
                  adminPageFrame::variant::stream,
                  0,
                  head("Quorvane Administrator", "Ban List", "") + streamMenu(false, true, true),
                  accessRights::stream}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
