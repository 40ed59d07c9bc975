// The password check in front of the outputs that hidestats can hide (statistics, song history, next songs,
// titles, artwork). It reads the request and the configured passwords and changes nothing; it logs nothing.
#pragma once

class protocol_HTTPStyle;

namespace pages {

// passwordMatched: the request's "pass" value (the part after its first ':') equals, byte for byte, one of
// the stream password (not when adminOnly), the stream admin password (each the stream's own when it is
// configured for the stream, even empty, else the global one), or the global credential token of the
// password (not when adminOnly) or of the admin password. Empty passwords match nothing. fromAdminPage: the
// Referer contains "/admin.cgi"; it grants nothing. Returns passwordMatched and required; without required
// an empty "pass" returns false at once.
bool checkStatsPassword(protocol_HTTPStyle &handler, unsigned long sid, bool adminOnly, bool &fromAdminPage,
                        bool required, bool &passwordMatched);

} // namespace pages
