// The setup tools' pages and folder files, read from the "setup" and "config_builder" folders of the
// working directory on each request. Paths come from the peer: one with a ".." segment or a NUL byte reads
// nothing, so no file outside the two folders is ever served.
#include "listeners/protocol_HTTPStyle.h"

#include "foundation/fileUtil.h"
#include "foundation/httpRedirect.h"
#include "foundation/loadLocalFile.h"
#include "listeners/setupPageFrame.h"
#include "service/microServer.h"
#include "service/setupMode.h"

#include <string>
#include <utility>

using uniString::utf8;

namespace {

const char *const folderNames[] = {"setup", "config_builder"};

bool contains(const utf8 &text, const char *needle) { return text.find(needle) != utf8::npos; }

bool leavesFolder(const utf8 &path) {
    if (path.find('\0') != utf8::npos)
        return true;
    utf8::size_type start = 0;
    while (start <= path.size()) {
        utf8::size_type end = path.find('/', start);
        if (end == utf8::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

} // namespace

int protocol_HTTPStyle::setupFolderOf() const {
    const auto found = m_request.headers.find(utf8("referer"));
    const utf8 referer = found == m_request.headers.end() ? utf8() : found->second;
    if (contains(referer, "/setup") || m_request.url == "/setup.txt")
        return 0;
    if (contains(referer, "/builder") || m_request.url == "/config_builder.txt")
        return 1;
    return -1;
}

void protocol_HTTPStyle::sendSetupPage(int which, timeSliceResult &result) {
    if (!(m_allowConnect & microServer::ALLOW_SETUP)) {
        sendMessageAndClose(httpRedirect("/index.html", gzipAccepted()), result);
        return;
    }
    const auto tool = which == 1 ? setupPageFrame::BUILDER : setupPageFrame::SETUP;
    const std::string folder = fileUtil::getCurrentDirectory() + folderNames[tool] + "/" + folderNames[tool];
    const utf8 htmlFile(folder + ".html");
    const std::size_t htmlSize = fileUtil::fileSize(htmlFile);
    const std::size_t scriptSize = fileUtil::fileSize(utf8(folder + ".js"));

    // Only the page the operator was sent to carries the token on to its scripts.
    const std::string carried = setupTokenGiven() ? setupToken().toStdString() : std::string();

    std::string page = setupPageFrame::frame(tool, htmlSize != 0, carried);
    if (htmlSize != 0 && scriptSize != 0)
        page += loadLocalFile(htmlFile).toStdString();
    else
        page += setupPageFrame::errorBlock(tool, carried.empty() ? "exit" : "exit?token=" + carried);
    sendMessageAndClose(
        setupReply("HTTP/1.1 200 OK\r\nContent-Type:text/html;charset=utf-8\r\nConnection:close\r\n",
                   utf8(page)),
        result);
}

void protocol_HTTPStyle::sendSetupFile(int folder, timeSliceResult &result) {
    const std::string path = m_request.url.toStdString();
    utf8 body;
    if (!leavesFolder(m_request.url))
        body = loadLocalFile(utf8(fileUtil::getCurrentDirectory() + folderNames[folder == 1 ? 1 : 0] + path));

    // Browsers may cache nothing of a tool that is being edited; no other origin may read these files.
    std::string head = "HTTP/1.1 200 OK\r\nCache-Control:no-cache\r\nConnection:close\r\n";
    if (!body.empty()) {
        std::string type = "text/plain";
        if (path.find(".js") != std::string::npos)
            type = "text/javascript";
        if (folder == 1) {
            if (path.find(".css") != std::string::npos)
                type = "text/css";
            if (path.find(".png") != std::string::npos)
                type = "image/png";
        }
        head += "Content-Type:" + type + "\r\n";
    }
    sendMessageAndClose(setupReply(std::move(head), std::move(body)), result);
}
