// protocol_admincgi: the metadata update ("updinfo"): the cleaning of song, url and dj, and the two update
// states that hand a title, URL and DJ name, or a whole XML metadata document, to the live stream. The stream
// reference taken here is always given back before the state returns.
#include "admin/protocol_admincgi.h"

#include "foundation/logSafeText.h"
#include "foundation/peerText.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "service/cannedReplies.h"
#include "streams/streamData.h"

#include <string>
#include <vector>

using uniString::utf8;

namespace {

// The framed type of XML title metadata.
constexpr int xmlTitleMetadataType = 0x3902;

// Gives the reference back however the state leaves.
class streamReference {
public:
    explicit streamReference(unsigned long sid) : m_stream(streamData::accessStream(sid)) {}
    ~streamReference() {
        if (m_stream)
            streamData::releaseStream("[ADMINCGI] ", m_stream);
    }
    streamReference(const streamReference &) = delete;
    streamReference &operator=(const streamReference &) = delete;
    streamData *get() const noexcept { return m_stream; }

private:
    streamData *m_stream;
};

} // namespace

utf8 protocol_admincgi::cleanMetadataText(const utf8 &text, bool plainText) {
    // UTF-8 arrives as sent, raw ISO 8859-1 as its UTF-8; an XML document that declares its own encoding is
    // left to the XML reader.
    const bool document = !plainText && text.find("<?xml ") != utf8::npos;
    return peerText::withoutControlBytes(document ? peerText::xmlDocumentToUtf8(text)
                                                  : peerText::toUtf8(text));
}

void protocol_admincgi::startMetadataUpdate(timeSliceResult &result) {
    m_songText = cleanMetadataText(queryValue("song"));
    m_songURL = cleanMetadataText(queryValue("url"), true);
    m_djName = cleanMetadataText(queryValue("dj"), true);
    m_state = m_songText.find("<?xml ") != utf8::npos ? &protocol_admincgi::state_UpdateXMLMetadata
                                                      : &protocol_admincgi::state_UpdateMetadata;
    result.runAgainNow = true;
}

namespace {

utf8 userAgentOf(const protocol_HTTPStyle::HTTPRequestInfo &request) {
    const auto found = request.headers.find(utf8("user-agent"));
    // Shown as the source's agent on the pages and in the documents: valid UTF-8 like the titles.
    return found == request.headers.end() ? utf8("Legacy / Unknown") : peerText::toUtf8(found->second);
}

} // namespace

runnable::timeSliceResult protocol_admincgi::state_UpdateMetadata() {
    if (m_songText.empty() && m_songURL.empty() && m_djName.empty())
        return finishMetadataUpdate();

    const std::string sid = stringUtil::tos(m_streamID);
    if (!m_songText.empty())
        logInfo("[ADMINCGI] Title update for stream #" + sid + " [" + logSafeText(m_songText) + "]");
    if (!m_songURL.empty())
        logInfo("[ADMINCGI] Song url update for stream #" + sid + " [" + logSafeText(m_songURL) + "]");
    if (!m_djName.empty())
        logInfo("[ADMINCGI] DJ update for stream #" + sid + " [" + logSafeText(m_djName) + "]");

    {
        const streamReference stream(m_streamID);
        if (stream.get()) {
            stream.get()->updateSourceUserAgent(userAgentOf(m_request), false);
            // Also with an empty title: an update of the URL or the DJ alone clears the title.
            stream.get()->addV1Metadata(m_songText, m_songURL);
            stream.get()->setDJName(m_djName);
        } else {
            logError("[ADMINCGI] Metadata update rejected as stream #" + sid + " does not exist");
        }
    }
    m_songText.clear();
    m_songURL.clear();
    m_djName.clear();
    return finishMetadataUpdate();
}

runnable::timeSliceResult protocol_admincgi::state_UpdateXMLMetadata() {
    if (m_songText.empty())
        return finishMetadataUpdate();

    logInfo("[ADMINCGI] XML title update [" + logSafeText(m_songText) + "]");
    {
        const streamReference stream(m_streamID);
        if (stream.get()) {
            const std::vector<unsigned char> document(m_songText.begin(), m_songText.end());
            stream.get()->updateSourceUserAgent(userAgentOf(m_request), false);
            stream.get()->addV2Metadata(xmlTitleMetadataType, document);
        } else {
            logError("[ADMINCGI] Title rejected. Stream does not exist");
        }
    }
    m_songText.clear();
    m_songURL.clear();
    return finishMetadataUpdate();
}

runnable::timeSliceResult protocol_admincgi::finishMetadataUpdate() {
    timeSliceResult result;
    sendMessageAndClose(utf8(std::string(replyMetadataUpdated)), result);
    return result;
}
