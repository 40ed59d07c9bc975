// protocol_HTTPStyle's playlists: "/listen.pls" (and "/listen"), ".m3u", ".asx", ".qtl" and ".xspf", each a
// small document pointing a player back at the stream and its directory backup servers, and the choice of
// the host written into those URLs. Values from the source and the directory are escaped in the XML forms
// and lose CR, LF and NUL in the line forms; a backup server is always written as an http(s) link.
#include "listeners/protocol_HTTPStyle.h"

#include "config/config.h"
#include "config/serviceFlags.h"
#include "foundation/gzipUtil.h"
#include "foundation/ktqxml.h"
#include "foundation/linkTarget.h"
#include "foundation/logSafeText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/cannedReplies.h"
#include "service/serverInfo.h"
#include "streams/browserSafetyHeads.h"
#include "streams/streamData.h"

#include <string>
#include <vector>

using uniString::utf8;

namespace {

// Everything a playlist says, worked out once per request.
struct playlistValues {
    utf8 name;        // the stream name, as the source gave it
    utf8 stationURL;  // the stream's URL, as the source gave it
    utf8 host;        // as choosePlaylistHost gave it
    std::string port; // basePort in decimal
    utf8 streamPath;  // the stream's public path
    bool wrz = false; // the stream is "video/wrz": players need the ";stream.wrz" hint
    unsigned long streamId = 1;
    std::vector<utf8> backups; // directory backup servers as links, in order
};

utf8 esc(const utf8 &text) { return ktqxml::escapeXML(text.toStdString()); }
utf8 line(const utf8 &text) { return utf8(replyHeaderValue(std::string_view(text.chars(), text.size()))); }

utf8 plsBody(const playlistValues &v) {
    const utf8 name = line(v.name);
    utf8 body =
        "[playlist]\nNumberOfEntries=" + stringUtil::tos(static_cast<unsigned long>(v.backups.size() + 1));
    body += "\nFile1=http://" + line(v.host) + ":" + v.port + v.streamPath + (v.wrz ? ";stream.wrz\n" : "\n");
    if (!name.empty())
        body += "Title1=" + name + "\n";
    body += "Length1=-1\n";
    unsigned long n = 2;
    for (const utf8 &backup : v.backups) {
        const std::string number = stringUtil::tos(n++);
        body += "File" + number + "=" + line(backup);
        if (!name.empty())
            body += "\nTitle" + number + "=" + name;
        body += "\nLength" + number + "=-1\n";
    }
    body += "Version=2";
    return body;
}

utf8 m3uBody(const playlistValues &v) {
    const utf8 name = line(v.name);
    utf8 body = "#EXTM3U\n#EXTINF:-1," + name;
    body += "\nhttp://" + line(v.host) + ":" + v.port + v.streamPath + (v.wrz ? ";stream.wrz" : "");
    for (const utf8 &backup : v.backups)
        body += "\n#EXTINF:-1," + name + "\n" + line(backup);
    return body;
}

utf8 asxBody(const playlistValues &v) {
    const utf8 title = v.name.empty() ? utf8() : "<title>" + esc(v.name) + "</title>\n";
    utf8 body = "<asx version=\"3.0\">\n" + title;
    body += "<entry>\n" + title + "<ref href=\"http://" + esc(v.host) + ":" + v.port + esc(v.streamPath) +
            (v.wrz ? ";stream.wrz" : "") + "\"/>\n</entry>";
    for (const utf8 &backup : v.backups)
        body += "\n<entry>\n" + title + "<ref href=\"" + esc(backup) + "\"/>\n</entry>";
    if (!v.backups.empty())
        body += "\n";
    body += "</asx>";
    return body;
}

utf8 qtlBody(const playlistValues &v) {
    // Points at this server's pls of the stream, never at the stream itself.
    utf8 body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><?quicktime type=\"application/x-quicktime-media-link\"?>"
        "<embed autoplay=\"true\" controller=\"true\" quitwhendone=\"false\" loop=\"false\" ";
    if (!v.name.empty())
        body += "moviename=\"" + esc(v.name) + "\" ";
    body += "src=\"http://" + esc(v.host) + ":" + v.port + "/listen.pls?sid=" + stringUtil::tos(v.streamId) +
            "\" />";
    return body;
}

utf8 xspfBody(const playlistValues &v) {
    const utf8 title = v.name.empty() ? utf8() : "<title>" + esc(v.name) + "</title>";
    const utf8 info = v.stationURL.empty() ? utf8() : esc(linkTarget(v.stationURL));
    utf8 body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<playlist version=\"1\" "
                "xmlns=\"http://xspf.org/ns/0/\">";
    body += title + "<info>" + info + "</info><trackList><track><location>http://" + esc(v.host) + ":" +
            v.port + esc(v.streamPath) + (v.wrz ? ";stream.wrz" : "") + "</location>" + title + "</track>";
    for (const utf8 &backup : v.backups)
        body += "\n<track><location>" + esc(backup) + "</location>\n" +
                (title.empty() ? title : title + "\n") + "</track>";
    if (!v.backups.empty())
        body += "\n";
    body += "</trackList></playlist>";
    return body;
}

struct formatRow {
    const char *head; // the fixed lines before Content-Encoding and Content-Length
    utf8 (*body)(const playlistValues &);
};

// Indexed by playlistFormat.
const formatRow formats[] = {
    {"HTTP/1.1 200 OK\r\nContent-Type:audio/x-scpls\r\nConnection:close\r\n", plsBody},
    {"HTTP/1.1 200 OK\r\nContent-Type:audio/x-mpegurl\r\nConnection:close\r\n", m3uBody},
    {"HTTP/1.1 200 OK\r\nContent-Type:video/x-ms-asf\r\nConnection:close\r\n", asxBody},
    {"HTTP/1.1 200 OK\r\nContent-Type:application/x-quicktimeplayer\r\nConnection:close\r\n", qtlBody},
    {"HTTP/1.1 200 OK\r\nContent-Type:application/xspf+xml\r\nConnection:close\r\n", xspfBody},
};

} // namespace

utf8 protocol_HTTPStyle::choosePlaylistHost(bool streamPublic, const utf8 &publicIP, const utf8 &host) const {
    const utf8 serverAddress = publicAddress();
    if (globalConfig().httpStyleDebug())
        logDebug(m_logPrefix + "streamPublic: " + (streamPublic ? "1" : "0") + " publicIP: " +
                 logSafeText(publicIP) + " hostIP: " + logSafeText(host) + " clientAddr: " + serverAddress);
    if (streamPublic && !publicIP.empty())
        return publicIP;
    if (!host.empty())
        return host;
    return serverAddress;
}

void protocol_HTTPStyle::sendPlaylist(playlistFormat format, timeSliceResult &result) {
    const unsigned long sid = m_route.streamId;
    if (!isClientAllowed(sid, utf8(), 0)) {
        sendMessageAndClose(utf8(std::string(reply403Forbidden)), result);
        return;
    }

    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);

    playlistValues v;
    v.name = info.streamName;
    v.stationURL = info.streamURL;
    v.host = choosePlaylistHost(info.streamPublic, info.publicIP, m_route.hostHeader);
    v.port = stringUtil::tos(basePort.load());
    v.streamPath = m_route.streamPath;
    v.wrz = streamData::getStreamContentType(sid) == "video/wrz";
    v.streamId = sid;
    // The directory's list counts only behind its single backup server.
    if (!info.backupServer.empty()) {
        v.backups.push_back(linkTarget(info.backupServer));
        for (const utf8 &backup : info.backupServers)
            v.backups.push_back(linkTarget(backup));
    }

    const formatRow &row = formats[format];
    utf8 body = row.body(v);
    // Station names and URLs in the body are the source's.
    utf8 head = utf8(row.head) + browserSafetyHeads::noSniff + browserSafetyHeads::dataDocument;
    if (gzipAccepted() && gzipCompress(body))
        head += "Content-Encoding:gzip\r\n";
    head += "Content-Length:" + stringUtil::tos(static_cast<unsigned long>(body.size())) + "\r\n\r\n";
    sendMessageAndClose(head + body, result);
}
