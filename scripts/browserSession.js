// Headless Chromium for the browser checks, driven over the DevTools protocol on the browser's own pipe (no
// port and no WebSocket client, so any Node.js from 18 on runs it): the browser found on PATH (or named by
// QV_CHROMIUM), started in a throw-away profile with background networking off (a closed network refuses
// it), and --no-sandbox only when running as root, where Chromium will not start without it. One page
// target; script errors on it are collected. Shared by the check scripts beside it.
'use strict';
const { makeProfile, removeProfile } = require('./browserProfile');
const { spawn, execFileSync } = require('child_process');

function findChromium() {
    if (process.env.QV_CHROMIUM)
        return process.env.QV_CHROMIUM;
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
        try {
            return execFileSync('sh', ['-c', 'command -v ' + name], { encoding: 'utf8' }).trim();
        } catch (e) {
            // not this one
        }
    }
    throw new Error('no chromium on PATH (scripts/install-deps.sh chromium installs it)');
}

function chromiumArgs(profile, windowSize, extraArgs) {
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync', '--hide-scrollbars',
        '--window-size=' + windowSize, '--remote-debugging-pipe', '--user-data-dir=' + profile];
    if (process.getuid && process.getuid() === 0)
        args.push('--no-sandbox');
    args.push(...extraArgs);
    args.push('about:blank');
    return args;
}

// Starts the browser (with extraArgs after its own, such as --host-resolver-rules) and connects to its page.
// Resolves to a session:
//   send(method, params) -> the result; evaluate(expression) -> its value;
//   onEvent(handler) for every event message; answerBasicChallenges(user, password); openAsLoggedIn(user,
//   password); recordResponses(base) -> { responses, waitForResponse(part, seconds) }; errors: script
//   errors so far; close() -> ends the browser.
function openBrowser(windowSize = '1280,900', extraArgs = []) {
    const profile = makeProfile();
    // The DevTools pipe: the browser reads commands on its descriptor 3 and writes on 4, each message ended
    // by a NUL.
    const browser = spawn(findChromium(), chromiumArgs(profile, windowSize, extraArgs),
        { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    let closing = null;
    const close = () => {
        if (!closing)
            closing = new Promise((done) => {
                browser.on('exit', () => {
                    removeProfile(profile);
                    done();
                });
                if (browser.exitCode !== null || browser.signalCode !== null) {
                    removeProfile(profile);
                    done();
                } else {
                    browser.kill();
                }
            });
        return closing;
    };
    let stderr = '';
    browser.stderr.on('data', (d) => {
        if (stderr.length < 65536)
            stderr += d;
    });
    const ended = new Promise((ok, fail) => {
        browser.on('error', (e) => fail(e));
        browser.on('exit', (code) => fail(new Error('the browser ended (' + code + '): ' + stderr)));
    });
    ended.catch(() => {});
    return Promise.race([connect(browser, close), ended]);
}

async function connect(browser, close) {
    const toBrowser = browser.stdio[3];
    const fromBrowser = browser.stdio[4];
    // A browser that has ended is reported by its exit; a write after it must not end the check on its own.
    toBrowser.on('error', () => {});
    let nextId = 1;
    const pending = new Map();
    const handlers = [];
    const errors = [];
    let sessionId = null;
    const onMessage = (msg) => {
        if (msg.id && pending.has(msg.id)) {
            pending.get(msg.id)(msg.result || {});
            pending.delete(msg.id);
            return;
        }
        // Events of the page only: the browser's own are not the page's.
        if (!sessionId || msg.sessionId !== sessionId)
            return;
        if (msg.method === 'Runtime.exceptionThrown') {
            const d = msg.params.exceptionDetails;
            errors.push(d.exception ? d.exception.description : d.text);
        } else if (msg.method === 'Runtime.consoleAPICalled' && msg.params.type === 'error') {
            errors.push(msg.params.args.map((a) => a.value).join(' '));
        } else if (msg.method === 'Log.entryAdded' && msg.params.entry.level === 'error' &&
                   msg.params.entry.source === 'javascript') {
            errors.push(msg.params.entry.text);
        }
        for (const h of handlers)
            h(msg);
    };
    let buffered = '';
    fromBrowser.setEncoding('utf8');
    fromBrowser.on('data', (chunk) => {
        buffered += chunk;
        let end;
        while ((end = buffered.indexOf('\0')) >= 0) {
            const text = buffered.slice(0, end);
            buffered = buffered.slice(end + 1);
            onMessage(JSON.parse(text));
        }
    });
    const sendTo = (session, method, params = {}) => new Promise((ok) => {
        const id = nextId++;
        pending.set(id, ok);
        const msg = { id, method, params };
        if (session)
            msg.sessionId = session;
        toBrowser.write(JSON.stringify(msg) + '\0');
    });
    // The page the browser opens at start may not be listed at once.
    let page;
    for (let tries = 0; !page && tries < 100; ++tries) {
        if (tries)
            await new Promise((ok) => setTimeout(ok, 100));
        const { targetInfos = [] } = await sendTo(null, 'Target.getTargets');
        page = targetInfos.find((t) => t.type === 'page');
    }
    if (!page)
        throw new Error('the browser shows no page');
    sessionId = (await sendTo(null, 'Target.attachToTarget', { targetId: page.targetId, flatten: true }))
        .sessionId;
    const send = (method, params = {}) => sendTo(sessionId, method, params);
    const evaluate = async (expression) =>
        (await send('Runtime.evaluate', { expression, returnByValue: true })).result.value;
    await send('Runtime.enable');
    await send('Log.enable');
    // Answers every Basic challenge of the pages as a browser with saved credentials does.
    const answerBasicChallenges = async (username, password) => {
        handlers.push((msg) => {
            if (msg.method === 'Fetch.requestPaused')
                send('Fetch.continueRequest', { requestId: msg.params.requestId });
            else if (msg.method === 'Fetch.authRequired')
                send('Fetch.continueWithAuth', { requestId: msg.params.requestId,
                    authChallengeResponse: { response: 'ProvideCredentials', username, password } });
        });
        await send('Fetch.enable', { handleAuthRequests: true, patterns: [{ urlPattern: '*' }] });
    };
    // The administrator's browser: network events on, downloads refused (a stream the browser does not show
    // is offered as one), every Basic challenge answered with the saved login.
    const openAsLoggedIn = async (username, password) => {
        await send('Network.enable');
        await send('Page.enable');
        await send('Page.setDownloadBehavior', { behavior: 'deny' });
        await answerBasicChallenges(username, password);
    };
    // Records every answer the page's requests got (a redirect answers its request too): url, status, mimeType;
    // waitForResponse(part, seconds) finds the first one under base whose URL holds part, or null at the end.
    const recordResponses = (base) => {
        const responses = [];
        handlers.push((msg) => {
            if (msg.method === 'Network.responseReceived')
                responses.push({ url: msg.params.response.url, status: msg.params.response.status,
                    mimeType: msg.params.response.mimeType });
            if (msg.method === 'Network.requestWillBeSent' && msg.params.redirectResponse)
                responses.push({ url: msg.params.redirectResponse.url, status: msg.params.redirectResponse.status,
                    mimeType: msg.params.redirectResponse.mimeType });
        });
        const waitForResponse = async (part, seconds = 30) => {
            for (let i = 0; i < seconds * 10; ++i) {
                const found = responses.find((r) => r.url.startsWith(base) && r.url.includes(part));
                if (found)
                    return found;
                await new Promise((ok) => setTimeout(ok, 100));
            }
            return null;
        };
        return { responses, waitForResponse };
    };
    return {
        send, evaluate, errors, answerBasicChallenges, openAsLoggedIn, recordResponses,
        onEvent: (h) => handlers.push(h),
        close: () => {
            toBrowser.end();
            return close();
        },
    };
}

// Runs a check's main (a promise of its exit code) and exits with that code; a check that has not ended after
// seconds, or that throws, exits with 1.
function runCheck(main, seconds = 240) {
    const watchdog = setTimeout(() => {
        console.log('watchdog: the check did not end');
        process.exit(1);
    }, seconds * 1000);
    main().then((code) => {
        clearTimeout(watchdog);
        process.exit(code);
    }, (e) => {
        console.log('failed: ' + (e && e.stack ? e.stack : e));
        process.exit(1);
    });
}

// A made-up site of the attacker's on address: pages.set(path, html) puts a page's body there; resolves to
// { server, pages, port }.
function attackerSite(address) {
    const http = require('http');
    const pages = new Map();
    const server = http.createServer((req, res) => {
        const page = pages.get(req.url);
        res.writeHead(page ? 200 : 404, { 'Content-Type': 'text/html' });
        res.end(page ? '<!DOCTYPE html><html><body>' + page + '</body></html>' : '');
    });
    return new Promise((ok) => server.listen(0, address, () => ok({ server, pages, port: server.address().port })));
}

// One GET to the server at 127.0.0.1:port as a plain client (no browser), with Host hostHeader and the given
// Authorization value (none when empty); resolves to everything read up to the close.
function askPlainly(port, hostHeader, authorization, target) {
    const net = require('net');
    return new Promise((resolve) => {
        const socket = net.connect(port, '127.0.0.1');
        let got = '';
        socket.setTimeout(20000, () => socket.destroy());
        socket.on('connect', () => socket.write('GET ' + target + ' HTTP/1.0\r\nHost: ' + hostHeader + '\r\n' +
            (authorization ? 'Authorization: ' + authorization + '\r\n' : '') + '\r\n'));
        socket.on('data', (d) => { got += d.toString('latin1'); });
        socket.on('error', (e) => { got += '(' + e.code + ')'; });
        socket.on('close', () => resolve(got));
    });
}

module.exports = { openBrowser, runCheck, attackerSite, askPlainly };
