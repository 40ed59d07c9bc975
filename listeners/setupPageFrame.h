// The frame the server puts around the setup tools' own HTML (head, title rows, version and link rows) and
// the error block sent in place of a tool's files when they are missing. Pure text; nothing here reads files.
#pragma once

#include <string>

namespace setupPageFrame {

enum tool { SETUP = 0, BUILDER = 1 };

// Frame head through the link row. withScript adds the tool's script tag; a non-empty token is carried in a
// <meta name="qv-setup-token"> element for the tool's scripts (the caller passes only the valid one).
std::string frame(tool which, bool withScript, const std::string &token);

// The block for missing tool files, closing the page. Its Exit button posts to exitURL.
std::string errorBlock(tool which, const std::string &exitURL);

} // namespace setupPageFrame
