// The markup the Ban List and Reserved List pages share: the two-column layout around the list, the add
// forms in their cells, and the page in the stream frame. Pure text; the pages supply the entries.
#pragma once

#include "config/accessRights.h"
#include "foundation/uniString.h"

#include <string>

namespace adminListPage {

// Opens the layout table and the list's cell; layoutClose ends the table and the document.
inline constexpr const char *layoutOpen =
    "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr valign=\"top\"><td>";
inline constexpr const char *layoutClose = "</tr></table></body></html>";

std::string textField(const char *name, int size, int maxLength);
std::string hiddenField(const char *name, const std::string &value);

// One add form in a cell of its own. The first cell is padded on both sides and its table stands at the
// right; the second is padded on the right and its table stands at the left. The form's method "url" is
// one browsers do not know, so they send it as GET and the fields arrive as query parameters.
struct form {
    bool first;
    const char *heading;
    const char *hint;
    const char *example; // shown in italics under the hint
    const char *mode;
    unsigned long sid;
    std::string fields; // the visible fields and the form's own hidden ones
    const char *submit;
    std::string actionToken; // the page's, sent as the hidden field "tk"
};
std::string formCell(const form &f);

// The whole body: the stream frame named pageName for stream sid as credential sees it, the content (ending
// in layoutClose) and the server uptime script after the document.
uniString::utf8 page(const char *pageName, unsigned long sid, accessRights credential,
                     const std::string &content);

} // namespace adminListPage
