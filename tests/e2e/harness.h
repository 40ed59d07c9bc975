// Shared helpers for end-to-end tests: run the built qv_serv and collect what it prints, the exit status and
// (on request) the exit statuses of the processes it leaves behind, such as a daemon child; or start it as a
// running server on loopback with a temporary configuration, wait for its log, talk to it (as a listener or a
// framed encoder) and stop it.
#pragma once

#include "testKit/framedPeer.h"

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct runOptions {
    // Working directory of the server process; empty: the test's own.
    std::string workingDirectory;
    // Adopt every process the server leaves behind (this process becomes their reaper) and wait for each.
    bool reapOrphans = false;
};

struct orphanResult {
    int pid = 0;
    int exitCode = -1000; // -1000: ended by a signal
};

struct processResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    std::vector<orphanResult> orphans; // with reapOrphans, in the order they ended
};

// Runs qv_serv with the given arguments to completion. Output is read until every holder of the server's
// stdout and stderr has closed them, so a daemon child that keeps them is waited for too.
processResult runServer(const std::vector<std::string> &args);
processResult runServer(const std::vector<std::string> &args, const runOptions &options);

// A fresh private directory (mkdtemp) removed with everything in it when the object goes.
class tempDir {
public:
    tempDir();
    ~tempDir();
    tempDir(const tempDir &) = delete;
    tempDir &operator=(const tempDir &) = delete;
    const std::string &path() const { return m_path; }
    // Writes a file below the directory and returns its full path.
    std::string writeFile(const std::string &name, const std::string &contents) const;

private:
    std::string m_path;
};

// The whole file, empty when it cannot be read.
std::string readTextFile(const std::string &path);

// A TCP port that was free on 127.0.0.1 a moment ago; never the same one twice, in this process or another
// test process running beside it (testKit/freePort.h).
int freePort();

// A connected TCP socket to 127.0.0.1:port (blocking), or -1. The caller closes it.
int connectLoopback(int port);
// The same from another loopback address of 127/8 (a second peer the server tells apart by address).
int connectLoopbackFrom(const std::string &fromAddress, int port);

// A listening socket on 127.0.0.1 that holds a port for the life of the object (a port the server must find
// taken).
class heldPort {
public:
    heldPort();
    ~heldPort();
    heldPort(const heldPort &) = delete;
    heldPort &operator=(const heldPort &) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A sanitizer's runtime must be the first library loaded: a server given a preloaded one (a test's shim,
// libfaketime) ends at its start, so tests that preload skip in such a build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizedBuild = true;
#else
constexpr bool sanitizedBuild = false;
#endif

// One qv_serv process started on a configuration in its own temporary directory, which is also its working
// directory. Standard input is /dev/null, standard output and error go to files in the directory, and PATH
// is empty, so no helper program (such as a browser) is ever started; a test may add other variables. The
// destructor kills a server that is still running. Every wait has a generous watchdog; none of them measures
// time.
class serverProcess {
public:
    serverProcess();
    ~serverProcess();
    serverProcess(const serverProcess &) = delete;
    serverProcess &operator=(const serverProcess &) = delete;

    const tempDir &dir() const { return m_dir; }
    // The ports the standard configuration uses, free when the object was made.
    int basePort() const { return m_basePort; }
    int legacyPort() const { return m_legacyPort; }
    // Where the server logs (the standard configuration's `logfile`).
    std::string logPath() const;

    // A working configuration: both addresses 127.0.0.1, portbase and portlegacy on the free ports, distinct
    // passwords, the log file and every other file inside the directory. Lines in `extra` follow it, so they
    // override what it sets.
    std::string standardConfig(const std::string &extra = "") const;

    // Writes the configuration as "test.conf" and starts qv_serv on it; also again once it has ended.
    void start(const std::string &configText);
    // Starts qv_serv with these arguments in the directory.
    void startWithArgs(const std::vector<std::string> &args);
    // "NAME=value" given to the server's environment at every later start (LD_PRELOAD of a test library).
    void addEnvironment(const std::string &entry) { m_environment.push_back(entry); }

    // Waits until the log file holds the text (or the server ended without writing it). True when found.
    bool waitForLog(const std::string &text, int watchdogSeconds = 60) const;
    // Waits until the log file holds the text `count` times.
    bool waitForLogCount(const std::string &text, std::size_t count, int watchdogSeconds = 60) const;
    std::string log() const;
    std::string out() const;
    std::string err() const;

    void signal(int signalNumber) const;
    // Waits for the end; the exit status as the shell sees it signed (-2 for 254), -1000 after a signal.
    // A server still running after the watchdog is killed and -2000 returned.
    int waitForExit(int watchdogSeconds = 60);
    // signal, then waitForExit.
    int stop(int signalNumber = SIGTERM);
    bool running() const { return m_pid > 0 && !m_exited; }
    // The server's process id while it runs (to look at its descriptors).
    pid_t pid() const { return m_pid; }

private:
    bool ended() const; // without reaping it

    tempDir m_dir;
    int m_basePort;
    int m_legacyPort;
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_exitCode = -1;
    std::vector<std::string> m_environment;
};

// The log lines whose text (after the time stamp and the type) is exactly `text`, as "<TYPE>\t<text>".
std::vector<std::string> logLinesWithText(const std::string &log, const std::string &text);
// The texts of the log's lines, in order, without time stamp and type.
std::vector<std::string> logTexts(const std::string &log);

// Sends every byte (MSG_NOSIGNAL); false when the peer is gone.
bool sendAll(int fd, const char *data, std::size_t size);
bool sendAll(int fd, const std::string &bytes);
// Up to `count` bytes, fewer when the peer closes or nothing comes for the watchdog.
std::string readUpTo(int fd, std::size_t count, int watchdogMs = 60000);
// A reply head's lines without their CR LF, up to the blank line.
std::vector<std::string> readHeadLines(int fd);

// One HTTP request on its own connection to 127.0.0.1:port, as a player sends it (User-Agent
// ExamplePlayer/1.0, then the extra header lines, each ending in CR LF): everything until the server closes.
struct httpReply {
    std::string head; // up to and with the blank line
    std::string body;
    // The value of the first head line "name:value" (exact name), empty when there is none.
    std::string header(const std::string &name) const;
};
httpReply httpGet(int port, const std::string &target, const std::string &headers = "");
// Everything the server answers to one "GET target HTTP/1.1" (Host: host, then the header lines, each ending
// in CR LF), read up to the close; "(no connection)" when the connect fails.
std::string askWhole(int port, const std::string &target, const std::string &headers = "",
                     const std::string &host = "127.0.0.1");
// The parts of a whole reply as askWhole returns it: its status line, its head up to and with the blank line,
// and what follows the head (empty when the head never ended).
std::string statusOf(const std::string &reply);
std::string headOf(const std::string &reply);
std::string bodyOf(const std::string &reply);
// How many times part stands in text (a log's lines holding a text, say).
std::size_t countOf(const std::string &text, const std::string &part);
// Polls done every 50 ms until it holds; false once the watchdog (a hang guard, never a measured time) is over.
bool waitUntil(const std::function<bool()> &done, int watchdogSeconds = 60);
// A v1 listener that comes, takes a little of the stream and goes (one W3C entry once it has gone); false when
// it could not connect.
bool visitAsListener(int port);
// The standard configuration's administrator ("admin:admin-test-secret") as an Authorization line.
extern const std::string globalAdminAuth;
// The lines every admin page reply carries right after its status line: never framed by another site, never
// sniffed.
inline const std::string adminSafetyHeads = "X-Frame-Options: SAMEORIGIN\r\n"
                                            "Content-Security-Policy: frame-ancestors 'self'\r\n"
                                            "X-Content-Type-Options: nosniff\r\n";
// The same on every other admin reply (reports, art, texts, empty answers): its one policy also runs nothing.
inline const std::string adminDataSafetyHeads =
    "X-Frame-Options: SAMEORIGIN\r\n"
    "Content-Security-Policy: default-src 'none'; sandbox; frame-ancestors 'self'\r\n"
    "X-Content-Type-Options: nosniff\r\n";
// The policy line of every public data document (statistics, song texts, histories, art, playlists).
inline const std::string dataDocumentPolicy = "Content-Security-Policy: default-src 'none'; sandbox\r\n";
// Reads until what arrived ends with tail, at most limit bytes in all, each wait bounded by watchdogMs;
// false when it never did.
bool readUntilTail(int fd, const std::string &tail, std::string &got, std::size_t limit,
                   int watchdogMs = 30000);

// A framed encoder on a server port, speaking through the test-side encoder of testKit/framedPeer.h (its own
// message builder and XTEA encipher). Each reply is read whole by its length field; every read has a generous
// watchdog. The socket closes with the object.
class framedTestSource {
public:
    explicit framedTestSource(int port);
    ~framedTestSource();
    framedTestSource(const framedTestSource &) = delete;
    framedTestSource &operator=(const framedTestSource &) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    // One message of the type; false when the server is gone.
    bool send(uint16_t type, const std::string &payload);
    // The next whole message as its bytes; what arrived of it when the server closed first (empty at once).
    std::string readMessage();
    // send, then readMessage.
    std::string request(uint16_t type, const std::string &payload);
    // The cipher request and the login with fields enciphered under key: both replies' bytes, in order.
    std::string logIn(const std::string &streamID, const std::string &user, const std::string &password,
                      const std::string &key = "plomek");
    // logIn as "dj" with key "plomek", the mime type and the data transfer mode, each answered ACK: the
    // stream is then on air for audio (0x7000) and metadata.
    bool startStream(const std::string &streamID, const std::string &password,
                     const std::string &mime = "audio/mpeg");
    // True once the server has closed the connection (nothing more to read).
    bool closedByServer();

private:
    int m_fd = -1;
};

using testKit::framedMessage;
using testKit::framedReply;

// ---- an ICY encoder ----
// The head a common encoder sends after its password line, byte for byte: among its lines icy-aim, icy-icq
// and icy-irc come with empty values. Every e2e ICY source sends exactly this.
extern const std::string encoderIcyHead;
// The server's answer to an accepted password line.
extern const std::string icySourceAccepted;
// An encoder on 127.0.0.1:port: the password line, the accepted answer, then encoderIcyHead. The connected
// socket (blocking; the caller closes it), or -1 when the server refused or answered anything else. A
// stationName replaces the head's icy-name value; extraHeadLines (each ending in CR LF) go before its blank
// line.
int connectIcySource(int port, const std::string &password, const std::string &stationName = "",
                     const std::string &extraHeadLines = "");
// The same with a head of the caller's own (its lines and the blank line).
int connectIcySourceWithHead(int port, const std::string &password, const std::string &head);

// A v1 listener on 127.0.0.1:port asking for "/" with these extra header lines (each ending in CR LF). It
// asks again while the answer is the 401 of a stream not on air yet. The socket once "ICY 200 OK" and its
// head have been read (head lines in `head`), or -1.
int connectV1Listener(int port, const std::string &extraHeaders, std::vector<std::string> &head);
// The same from fromAddress (connectLoopbackFrom).
int connectV1Listener(int port, const std::string &extraHeaders, std::vector<std::string> &head,
                      const std::string &fromAddress);
// The same for a stream path other than "/" (such as "/stream/2/").
int connectV1ListenerAt(int port, const std::string &path, const std::string &extraHeaders,
                        std::vector<std::string> &head, const std::string &fromAddress = "127.0.0.1");

// ---- what a server listens on ----
// The TCP ports the process has listening sockets on (its own descriptors matched in /proc), ascending.
std::vector<int> listeningPortsOf(pid_t pid);
// The ports the log's "[MICROSERVER] Listening for ... on port N" lines name, ascending.
std::vector<int> loggedListeningPorts(const std::string &log);

} // namespace e2e
