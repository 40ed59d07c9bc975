// The password check in front of the outputs that hidestats can hide (statistics, song history, next songs,
// titles, artwork). It reads the request and the configured passwords and changes nothing; it logs nothing.
#pragma once

class protocol_HTTPStyle;

namespace pages {

// passwordMatched: the request's credential (`pass`, the part after its first ':', else HTTP Basic) is the
// global administrator's, or, unless adminOnly (a document of every stream), stream sid's own admin
// password. A source password opens none of these outputs. fromAdminPage: the Referer contains
// "/admin.cgi"; it grants nothing. Returns passwordMatched and required.
bool checkStatsPassword(protocol_HTTPStyle &handler, unsigned long sid, bool adminOnly, bool &fromAdminPage,
                        bool required, bool &passwordMatched);

} // namespace pages
