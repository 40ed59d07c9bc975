// protocol_admincgi's authhash actions: the registration page's form forwarded to the directory, the polls
// that report and apply the directory's outcome (configuration file, running option, live stream), the
// manual edit and mode "register". Every path answers; directory texts reach the answers only escaped.
#include "admin/authhashReplies.h"
#include "admin/protocol_admincgi.h"

#include "config/config.h"
#include "directory/yp2.h"
#include "foundation/authhashForm.h"
#include "foundation/httpRedirect.h"
#include "foundation/stringUtil.h"
#include "foundation/systemLogger.h"
#include "foundation/urlUtils.h"
#include "streams/streamData.h"

#include <atomic>
#include <map>
#include <memory>
#include <string>

using uniString::utf8;
namespace answers = authhashReplies;

namespace {

// The posted form: Latin-1 bytes split at "&", each side of the first "=" unescaped ("+" stays a plus
// sign, as the page encodes blanks as %20); a later name replaces an earlier one.
std::map<utf8, utf8> formParameters(const utf8 &content) {
    std::map<utf8, utf8> params;
    const std::string bytes = content.toANSI(true);
    for (const std::string &piece :
         stringUtil::tokenizer_if(bytes, [](unsigned char c) { return c == '&'; })) {
        const std::size_t eq = piece.find('=');
        if (eq == std::string::npos)
            params[urlUtils::unescapeString(piece)] = utf8();
        else
            params[urlUtils::unescapeString(piece.substr(0, eq))] =
                urlUtils::unescapeString(piece.substr(eq + 1));
    }
    return params;
}

const char *const badTemporaryId = "A temporary id is 1 to 9 decimal digits; nothing was done.";

// A request belongs to the stream it is for and to the credential that asked (by what it opens there).
yp2::authhashOwner ownerOf(unsigned long sid, accessRights rights) { return {sid, static_cast<int>(rights)}; }

utf8 optionName(unsigned long sid) { return "streamauthhash_" + stringUtil::tos(sid); }

// Only the form a listing accepts is saved: a hash the listing would refuse is of no use in the file.
bool usableAuthhash(const utf8 &authhash) { return isAuthhashForm(authhash); }

// The stream's authhash replaced, its path and limits kept, when the stream is live.
void applyToStream(unsigned long sid, const utf8 &authhash, const utf8 &logPrefix) {
    streamData *stream = streamData::accessStream(sid);
    if (!stream)
        return;
    streamData::streamInfo info;
    stream->getAllInfo(info);
    stream->applyStreamConfig(sid, authhash, info.publicURL.path, info.streamMaxUser, info.streamMaxBitrate);
    streamData::releaseStream(logPrefix, stream);
}

bool sourceConnected(unsigned long sid, const utf8 &logPrefix) {
    streamData *stream = streamData::accessStream(sid);
    if (!stream)
        return false;
    const bool connected = streamData::isStreamSourceConnected(stream);
    streamData::releaseStream(logPrefix, stream);
    return connected;
}

// The stream's streamauthhash line in the loaded file: true when the file now holds it. The administrator's
// change wins: a creation the stream itself still waits for is no longer used.
bool rewriteAuthhashLine(unsigned long sid, const utf8 &authhash, bool add) {
    yp2::dropAutomaticAuthhashCreation(sid);
    bool written = false, streamIdFound = false;
    return config::rewriteStreamAuthHash(sid, globalConfig().loadedFileName(), authhash, add, written,
                                         streamIdFound, true) &&
           written;
}

} // namespace

utf8 protocol_admincgi::developerKey() {
    const utf8 key = globalConfig().ypDeveloperKey();
    static std::atomic<bool> warned{false};
    if (key.empty() && !warned.exchange(true))
        logWarning("[ADMINCGI] No ypdeveloperkey is set: the directory will refuse authhash requests.");
    return key;
}

void protocol_admincgi::sendAuthhashAnswer(const char *head, const utf8 &body, timeSliceResult &result) {
    sendOnePieceReply(head, body, result);
}

void protocol_admincgi::authHashRequest(unsigned long sid, timeSliceResult &result) {
    const utf8 mode = queryValue("mode");
    const utf8 tempId = queryValue("tempid");
    if (!yp2::isTemporaryId(tempId)) {
        sendAuthhashAnswer(answers::headA, answers::codedBody(400, badTemporaryId), result);
        return;
    }
    const bool update = mode == "updateauthhash";
    std::map<utf8, utf8> params = formParameters(request().content);
    params["veld"] = "1";
    params["k"] = developerKey();
    if (update) {
        streamData::streamInfo info;
        streamData::extraInfo extra;
        streamData::getStreamInfo(sid, info, extra);
        params["authhash"] = info.authHash;
    }
    // Without a client nothing is queued; the poll says so.
    if (!yp2::runAuthHashAction(tempId, update ? yp2::cmdUpdateAuthhash : yp2::cmdCreateAuthhash, "/" + mode,
                                params, ownerOf(sid, credentialRights(sid))) &&
        yp2::clientExists()) {
        sendAuthhashAnswer(
            answers::headA,
            answers::codedBody(409,
                               "This temporary id belongs to another authhash request; nothing was sent."),
            result);
        return;
    }
    sendMessageAndClose(utf8(std::string(answers::requestQueued)), result);
}

void protocol_admincgi::authHashProcessing(unsigned long sid, timeSliceResult &result) {
    const utf8 tempId = queryValue("tempid");
    const yp2::authhashOwner owner = ownerOf(sid, credentialRights(sid));
    yp2::authhashResult outcome;
    // Without a client nothing was ever sent: saying "done" would report a success that never happened.
    if (!yp2::clientExists()) {
        sendAuthhashAnswer(answers::headA, answers::codedBody(503, "The directory client is not running."),
                           result);
        return;
    }
    if (!yp2::isTemporaryId(tempId)) {
        sendAuthhashAnswer(answers::headA, answers::codedBody(400, badTemporaryId), result);
        return;
    }
    // Another stream's or credential's request, or none: never "done", and the slot stays its owner's.
    // An answer is taken out before it is applied, so two polls never apply it twice.
    if (!yp2::getAuthHashResult(tempId, owner, outcome, false) ||
        (outcome.replyCode != 0 && !yp2::getAuthHashResult(tempId, owner, outcome, true))) {
        sendAuthhashAnswer(
            answers::headA,
            answers::codedBody(404, "No authhash request of this stream has this temporary id."), result);
        return;
    }
    if (outcome.replyCode == 0) {
        sendMessageAndClose(utf8(std::string(answers::waiting)), result);
        return;
    }
    // Every answer below is given once: the outcome is gone, a later poll of the id is refused.
    if (outcome.replyCode == -2) {
        sendAuthhashAnswer(answers::headA,
                           answers::codedBody(409,
                                              "The stream's automatic authhash creation was under way, so "
                                              "this request was not used; nothing was changed."),
                           result);
        return;
    }
    if (outcome.replyCode == -1) { // the client gave the request up after its retries
        sendAuthhashAnswer(answers::headA, answers::codedBody(504, "No answer from the directory server."),
                           result);
        return;
    }
    if (outcome.replyCode != 200) {
        sendAuthhashAnswer(answers::headA, answers::transportErrorBody(outcome.replyCode, outcome.replyBody),
                           result);
        return;
    }

    std::unique_ptr<ktqxml::node> root;
    try {
        root.reset(ktqxml::node::parse(outcome.replyBody));
    } catch (const std::runtime_error &e) {
        // Closing without a byte would read as "still waiting" to the page, which would then poll for ever.
        logError(m_logPrefix + e.what());
        sendAuthhashAnswer(answers::headA,
                           answers::codedBody(502, "The directory's answer could not be read."), result);
        return;
    }
    const int statusCode = ktqxml::subNodeText(root.get(), "/response/statusCode", "0").toInt();
    if (statusCode != 200) {
        sendAuthhashAnswer(
            answers::headB,
            answers::refusalBody(statusCode, ktqxml::subNodeText(root.get(), "/response/statusText", ""),
                                 ktqxml::subNodeText(root.get(), "/response/statusDetailText", "")),
            result);
        return;
    }

    const int cmd = outcome.cmd;
    const utf8 authhash = ktqxml::subNodeText(root.get(), "/response/data/authhash", "");
    if (cmd == yp2::cmdCreateAuthhash && !usableAuthhash(authhash)) {
        logError(
            "[ADMINCGI] Unable to create an authhash for stream #" + stringUtil::tos(sid) +
            ": the Directory's answer holds no usable authhash (20 letters or digits). Nothing was saved.");
        sendAuthhashAnswer(answers::headA,
                           answers::codedBody(400,
                                              "The directory's answer holds no usable authhash (20 letters "
                                              "or digits); nothing was changed."),
                           result);
        return;
    }
    bool written = false;
    if (cmd == yp2::cmdCreateAuthhash) {
        written = rewriteAuthhashLine(sid, authhash, true);
        if (written)
            logInfo("[CONFIG] Created authhash for stream #" + stringUtil::tos(sid));
    } else if (cmd == yp2::cmdRemoveAuthhash) {
        written = rewriteAuthhashLine(sid, utf8(), false);
        if (written)
            logInfo("[CONFIG] Removed authhash for stream #" + stringUtil::tos(sid));
    }

    if (written || cmd == yp2::cmdUpdateAuthhash) {
        sendMessageAndClose(utf8(std::string(answers::done)), result);
        if (outcome.detailsNotApplied) {
            logInfo(
                "[ADMINCGI] Forcing stream source disconnect as unable to directly update stream details.");
            streamData::killSource(sid);
        }
    } else if (cmd == yp2::cmdCheckAuthhash) {
        sendAuthhashAnswer(answers::headA, answers::checkRows(root.get()), result);
    } else {
        sendAuthhashAnswer(answers::headA, answers::saveFailedBody(cmd == yp2::cmdCreateAuthhash, authhash),
                           result);
    }

    if (cmd == yp2::cmdCreateAuthhash || cmd == yp2::cmdRemoveAuthhash) {
        const utf8 applied = cmd == yp2::cmdCreateAuthhash ? authhash : utf8();
        globalConfig().setOption(optionName(sid), applied);
        applyToStream(sid, applied, m_logPrefix);
    }
}

void protocol_admincgi::manualAuthHash(unsigned long sid, timeSliceResult &result) {
    const utf8 authhash = queryValue("authhash");
    if (!sourceConnected(sid, m_logPrefix)) {
        sendAuthhashAnswer(
            answers::headA,
            answers::codedBody(404, "The stream has no connected source; nothing was changed."), result);
        return;
    }
    if (!authhash.empty() && !usableAuthhash(authhash)) {
        sendAuthhashAnswer(answers::headA,
                           answers::codedBody(400, "An authhash is exactly 20 letters or digits, or nothing; "
                                                   "nothing was changed."),
                           result);
        return;
    }
    const bool saved = rewriteAuthhashLine(sid, authhash, true);
    globalConfig().setOption(optionName(sid), authhash);
    applyToStream(sid, authhash, m_logPrefix);
    logInfo("[CONFIG] Changed authhash for stream #" + stringUtil::tos(sid));
    if (saved)
        sendMessageAndClose(utf8(std::string(answers::done)), result);
    else
        sendAuthhashAnswer(answers::headC, answers::manualSaveFailedBody(), result);
}

void protocol_admincgi::registerAuthHash(unsigned long sid, const utf8 &registerArg,
                                         timeSliceResult &result) {
    const utf8 back = httpRedirect(utf8("/admin.cgi"), gzipAccepted());
    if (noStreamId() || !sourceConnected(sid, m_logPrefix)) {
        sendMessageAndClose(back, result);
        return;
    }
    if (registerArg == "clear") {
        // Only a cleared line in the file is carried into the running stream: the page offers no message.
        if (rewriteAuthhashLine(sid, utf8(), true)) {
            globalConfig().setOption(optionName(sid), utf8());
            applyToStream(sid, utf8(), m_logPrefix);
        }
        sendMessageAndClose(back, result);
        return;
    }
    streamData::streamInfo info;
    streamData::extraInfo extra;
    streamData::getStreamInfo(sid, info, extra);
    const bool hasAuthhash = !info.authHash.empty();
    int kind = -1;
    if (registerArg == "manual")
        kind = authhashPageManual;
    else if (registerArg == "update" && hasAuthhash)
        kind = authhashPageUpdate;
    else if (registerArg == "remove" && hasAuthhash)
        kind = authhashPageRemove;
    else if (registerArg != "update" && registerArg != "remove" && !hasAuthhash)
        kind = authhashPageCreate;
    if (kind < 0)
        sendMessageAndClose(back, result);
    else
        sendAuthHashPage(sid, kind, info, result);
}
