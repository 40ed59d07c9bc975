// The addresses the server's own pages link to: the product's home page, the support forum, the
// documentation and the messaging service's contact page. One place for every page that shows them.
#pragma once

namespace serverLinks {

inline constexpr const char *homePageURL = "http://www.example.org/";
inline constexpr const char *supportForumURL = "http://forums.example.org/";
inline constexpr const char *documentationURL = "http://docs.example.org/";
// Followed by the PXW contact, URI-escaped.
inline constexpr const char *pxwContactURL = "http://messages.example.org/contact?msgto=";

} // namespace serverLinks

// Directory pages the admin pages point at: the station search (the escaped station name follows), the
// help page for the directory's error codes and a listed station's page.
namespace serverLinks {

inline constexpr const char *directorySearchURL = "http://directory.example.org/search?query=";
inline constexpr const char *directoryErrorHelpURL = "http://docs.example.org/directory-errors";
// A listed station's page: the URI-escaped station name follows.
inline constexpr const char *directoryListingURL = "http://directory.example.org/Internet-Radio/";

} // namespace serverLinks

// The authhash registration page's outside help: the feature's documentation and the support thread for
// authhash problems.
namespace serverLinks {

inline constexpr const char *authhashDocumentationURL = "http://docs.example.org/authhash-management";
inline constexpr const char *authhashSupportURL = "http://forums.example.org/authhash-support";

} // namespace serverLinks
