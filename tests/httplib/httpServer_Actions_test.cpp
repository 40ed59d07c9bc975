// What a request gets from its listener's action table: texts and files byte for byte, the 404 and the
// listener's own default, exact path matching, callbacks called until done within one slice, requests
// answered by another thread through the queue, and sockets handed off.
#include "httplib/serverTestKit.h"
#include "testKit/tempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace serverTestKit;

// The reply for an action that yields nothing to serve. The length counts the 90 bytes of the
// page, so changing its wording means changing the number.
const std::string notFound =
    "HTTP/1.0 404 Resource Not Found\r\nContent-Type:text/html;charset=utf-8\r\n"
    "Content-Length:90\r\n\r\n<html><head><title>Not Found</title></head><body>Resource "
    "Not Found (Dallow)</body></html>";
// The same page as the 404, but sent with status 200 and HTTP/1.1; the status line is what tells
// the two cases apart.
const std::string listenerDefault = "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:90\r\n\r\n"
                                    "<html><head><title>Not Found</title></head><body>Resource Not Found "
                                    "(Dallow)</body></html>";
// Prefix of lastError when an exception leaves the state that runs the action; the exception's own
// text follows it.
const std::string completeSig =
    "trigger httpServer_Connection::requestCompleteState(const httpServer_Connection::message_t&) - ";

// Makes a new connection for each request, so no state carries over from one to the next. With
// bytewise set, the request arrives in single bytes and the parser must resume at any point.
std::string ask(httpServer_SocketListener &listener, const std::string &request, bool bytewise = false) {
    connectionRig rig(listener);
    rig.feed(bytewise ? byteByByte(request) : whole(request));
    return rig.received();
}

std::string get(const std::string &path) { return "GET " + path + " HTTP/1.1\r\n\r\n"; }

// The reply must not depend on how the request was split on its way in, so it is asked for whole
// and byte by byte.
TEST(ServerActions, TextActionIsAnsweredByteForByte) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    listener.actions.addTextAction("/hello", "text/plain", "hello");
    for (bool bytewise : {false, true})
        EXPECT_EQ(ask(listener, get("/hello"), bytewise),
                  "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:5\r\n\r\nhello");
    // The method is never looked at: HEAD gets the body too.
    EXPECT_EQ(ask(listener, "HEAD /hello HTTP/1.1\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:5\r\n\r\nhello");
}

TEST(ServerActions, FileActionServesTheFileOrTheNotFoundReply) {
    testKit::tempDir dir;
    const std::string present = dir.path() + "/page.bin", empty = dir.path() + "/empty.bin";
    // The length is given because a zero byte sits in the middle; without it the string would end
    // after "a".
    std::ofstream(present, std::ios::binary) << std::string("a\0b", 3);
    // Opening the stream creates the file, which stays at zero bytes.
    std::ofstream(empty, std::ios::binary).flush();
    httpServer_SocketListener listener(loopbackAny, {}, {});
    listener.actions.addFileAction("/present", "application/octet-stream", uniString::utf8(present));
    listener.actions.addFileAction("/empty", "text/plain", uniString::utf8(empty));
    listener.actions.addFileAction("/missing", "text/plain", uniString::utf8(dir.path() + "/none"));
    listener.actions.addFileAction("/folder", "text/plain", uniString::utf8(dir.path()));
    EXPECT_EQ(ask(listener, get("/present")),
              "HTTP/1.1 200 OK\r\nContent-Type:application/octet-stream\r\nContent-Length:3\r\n\r\n" +
                  std::string("a\0b", 3));
    // A file without content counts as not there, so a listener cannot serve an empty page through
    // a file action.
    EXPECT_EQ(ask(listener, get("/empty")), notFound);
    EXPECT_EQ(ask(listener, get("/missing")), notFound);
    // A directory is answered like a missing file, not with a listing or a closed connection.
    EXPECT_EQ(ask(listener, get("/folder")), notFound);
}

TEST(ServerActions, UnknownPathsGetTheDefaultAndOnlyExactPathsMatch) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    listener.actions.addTextAction("/a", "text/plain", "A");
    // The query is cut off before the table is searched, so "/a?x=1" finds "/a".
    EXPECT_EQ(ask(listener, get("/a?x=1")),
              "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:1\r\n\r\nA");
    // Other case, a trailing slash, a longer path and the root all miss: there is no prefix
    // matching and no tidying of paths.
    for (const char *path : {"/A", "/a/", "/a/b", "/"})
        EXPECT_EQ(ask(listener, get(path)), listenerDefault) << path;

    // A NO_ACTION in the map counts as none; a NO_ACTION default gives the 404.
    listener.actions.addAction("/a", httpServer_Actions::action());
    {
        // The default is assigned directly, not through a method of the table, so the lock is
        // taken by hand; the block frees it before the next request is made.
        KTQ_namespace::mutexLocker l(listener.actions.actionsLock);
        listener.actions.defaultAction = httpServer_Actions::action();
    }
    // The entry for "/a" is still in the map but empty, so the request falls through to the
    // default, which is now empty too.
    EXPECT_EQ(ask(listener, get("/a")), notFound);
    EXPECT_EQ(ask(listener, get("/other")), notFound);
}

TEST(ServerActions, AddActionOverwritesEveryFieldAndRefusesWhatCannotBeAnswered) {
    httpServer_Actions table;
    // Starts with a handler and the tag 9, so that anything left behind by the overwrite would
    // show.
    table.addHandoffAction(
        "/p", [](refPtr<httpServer_RequestEntry>, socketOps::tSOCKET) {}, 9);
    table.addTextAction("/p", "text/plain", "x");
    const httpServer_Actions::action a = table.lookup("/p");
    EXPECT_EQ(a.kind, httpServer_Actions::TEXT_ACTION);
    EXPECT_EQ(a.socketHandler, nullptr);
    EXPECT_EQ(a.tag, 0);
    EXPECT_EQ(a.content, "x");
    // Removing a path that is not there is no error and leaves the other entry alone.
    table.removeAction("/none");
    EXPECT_EQ(table.actionMap.size(), 1u);
    table.removeAction("/p");
    // A table on its own starts without a default, unlike a listener's, so a miss gives NO_ACTION
    // here.
    EXPECT_EQ(table.lookup("/p").kind, httpServer_Actions::NO_ACTION);

    httpServer_Actions::action bad;
    // 6 and -1 lie just outside the accepted kinds, one at each end.
    bad.kind = 6;
    EXPECT_THROW(table.addAction("/bad", bad), std::logic_error);
    bad.kind = -1;
    EXPECT_THROW(table.addAction("/bad", bad), std::logic_error);
    // A callback or handoff without its function could never be answered, so it is refused when
    // added, not when a request arrives.
    bad.kind = httpServer_Actions::CALLBACK_ACTION;
    EXPECT_THROW(table.addAction("/bad", bad), std::logic_error);
    bad.kind = httpServer_Actions::HANDOFF_ACTION;
    EXPECT_THROW(table.addAction("/bad", bad), std::logic_error);
    EXPECT_THROW(table.setDefaultCallbackAction(nullptr, 1), std::logic_error);
    // The one good entry was removed earlier, so an empty map shows that the refused ones left
    // nothing behind.
    EXPECT_TRUE(table.actionMap.empty());
}

int calls = 0;
// Returning false means "not yet" and leaves the response empty; the third call fills it before
// returning true, since true lets it be sent.
bool finishOnThirdCall(refPtr<httpServer_RequestEntry> entry) {
    if (++calls < 3)
        return false;
    entry->response = "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n";
    return true;
}

TEST(ServerActions, CallbackIsCalledAgainAtOnceUntilItIsDoneWithinOneSlice) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    listener.actions.addCallbackAction("/cb", &finishOnThirdCall, 3);
    calls = 0;
    connectionRig rig(listener);
    // Sent directly instead of through feed, so that the test itself decides how many slices run.
    ASSERT_TRUE(sendAll(rig.pair.client, get("/cb")));
    pollfd readable{rig.pair.server, POLLIN, 0};
    // Without this wait the slice could find no data yet, and the count of three would depend on
    // timing.
    ASSERT_EQ(::poll(&readable, 1, 20000), 1);
    // The whole request is there: one listener slice reads it and calls the callback three times.
    rig.slice();
    EXPECT_EQ(calls, 3);
    // The tag given with the action is copied to the request, which lets one function serve
    // several paths.
    EXPECT_EQ(rig.connection->request->actionTag, 3);
    EXPECT_EQ(rig.received(), "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n");
}

bool throwingCallback(refPtr<httpServer_RequestEntry>) { throw std::runtime_error("boom"); }

// The exception stops at the connection: the peer sees a close with no bytes, and the cause is
// kept in lastError.
TEST(ServerActions, CallbackThatThrowsClosesWithoutReply) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    listener.actions.addCallbackAction("/cb", &throwingCallback, 0);
    connectionRig rig(listener);
    rig.feed(whole(get("/cb")));
    EXPECT_EQ(rig.received(), "");
    EXPECT_EQ(rig.connection->lastError, completeSig + "boom");
}

TEST(ServerActions, QueuedRequestIsAnsweredByAnotherThread) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    listener.actions.setDefaultQueuedAction(11);
    std::atomic<bool> answeredOne{false};
    std::string seenPath, seenBody;
    int seenTag = 0;
    // Plays the application: it waits for the event, then pops until it gets an empty reference,
    // so requests queued behind a single signal would be handled too.
    std::thread application([&] {
        listener.requestQueued.wait();
        for (refPtr<httpServer_RequestEntry> e = listener.popRequest(); e; e = listener.popRequest()) {
            seenPath = e->path;
            seenBody = e->body;
            seenTag = e->actionTag;
            // From here the listener's side may send the reply, so what the test wants from the
            // entry is read before this call.
            e->setResponse("done", 4, "text/plain");
        }
        answeredOne = true;
    });
    connectionRig rig(listener);
    rig.feed(whole("POST /any/path HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody"));
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:4\r\n\r\ndone";
    // The connection moves only when its slices run, so this thread keeps driving it while the
    // other one answers.
    ASSERT_TRUE(rig.runUntil([&] { return rig.received() == reply; }));
    // The seen values are plain variables; the join is what makes reading them here sound.
    application.join();
    // The reply can reach the client before the connection has moved on, so it gets time to return
    // to its first state.
    rig.settle();
    EXPECT_TRUE(answeredOne);
    EXPECT_EQ(seenPath, "/any/path");
    EXPECT_EQ(seenBody, "body");
    EXPECT_EQ(seenTag, 11);
    EXPECT_TRUE(listener.isRequestQueueEmpty());
    EXPECT_FALSE(listener.popRequest());
    EXPECT_EQ(rig.connection->currentState, &httpServer_Connection::readRequestLineState); // kept
}

TEST(ServerActions, UnansweredQueuedRequestWaitsOnItsPipeNotItsSocket) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    listener.actions.addQueuedAction("/q", 0);
    listener.limits.idleLimitMs = 1; // an application taking its time is no idle peer
    connectionRig rig(listener);
    rig.feed(whole(get("/q")));
    refPtr<httpServer_RequestEntry> entry = listener.popRequest();
    ASSERT_TRUE(entry);
    // Repeated slices with pauses between them give the 1 ms idle limit its chance to end the
    // connection, which it must not take while the answer is due.
    for (int i = 0; i < 20; ++i) {
        rig.slice();
        rig.waitBriefly(2);
    }
    EXPECT_FALSE(rig.finished());
    // The read end of the entry's pipe is the one thing waited for, so further bytes from the
    // client do not wake the connection.
    ASSERT_EQ(rig.readSockets.size(), 1u);
    EXPECT_EQ(rig.readSockets[0], entry->responsePipe[0]);
    EXPECT_TRUE(rig.writeSockets.empty());
    entry->response = "HTTP/1.0 204 No Content\r\n\r\n";
    // Assigning the response tells nobody; this call does, and it has to come second or an
    // unfinished text could be sent.
    entry->signalResponseReady();
    ASSERT_TRUE(rig.runUntil([&] { return rig.finished(); })); // HTTP/1.1 keeps, but idle 1 ms ends it
    // The text goes out exactly as the application wrote it: no length is added and its version is
    // not changed.
    EXPECT_EQ(rig.received(), "HTTP/1.0 204 No Content\r\n\r\n");
}

socketOps::tSOCKET handedSocket = -1;
// Gets the open socket as its own. MSG_NOSIGNAL turns a send to a closed peer into an error return
// instead of a SIGPIPE that would end the process.
void sayBye(refPtr<httpServer_RequestEntry> entry, socketOps::tSOCKET s) {
    handedSocket = s;
    const std::string text = "bye " + entry->path;
    ::send(s, text.data(), text.size(), MSG_NOSIGNAL);
}

TEST(ServerActions, HandoffGivesTheSocketToTheHandler) {
    httpServer_SocketListener listener(loopbackAny, {}, {});
    listener.actions.addHandoffAction("/h", &sayBye, 5);
    connectionRig rig(listener);
    // Noted now, because the connection forgets its socket at the handoff and the number is needed
    // for the comparison.
    const int server = rig.pair.server;
    rig.feed(whole(get("/h")));
    ASSERT_TRUE(rig.runUntil([&] { return rig.finished(); }));
    // The connection counts as finished but has let go of the socket, so ending it cannot close
    // what the handler now owns.
    EXPECT_EQ(rig.connection->connectionSocket, -1);
    EXPECT_EQ(handedSocket, server);
    EXPECT_EQ(rig.connection->request->actionTag, 5);
    rig.reader.take(rig.pair.client);
    EXPECT_EQ(rig.reader.bytes, "bye /h");
    EXPECT_FALSE(rig.reader.eof); // still open: the handler's to close
    ::close(handedSocket);
}

} // namespace
