// Headless Chromium for the browser checks, driven over the DevTools protocol: the browser found on PATH (or
// named by QV_CHROMIUM), started in a throw-away profile with background networking off (a closed network
// refuses it), and --no-sandbox only when running as root, where Chromium will not start without it. One
// page target; script errors on it are collected. Needs Node.js 20 or later, run with
// --experimental-websocket. Shared by the check scripts beside it.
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

function chromiumArgs(profile, windowSize) {
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync', '--hide-scrollbars',
        '--window-size=' + windowSize, '--remote-debugging-port=0', '--user-data-dir=' + profile];
    if (process.getuid && process.getuid() === 0)
        args.push('--no-sandbox');
    args.push('about:blank');
    return args;
}

// Starts the browser and connects to its page. Resolves to a session:
//   send(method, params) -> the result; evaluate(expression) -> its value;
//   onEvent(handler) for every event message; answerBasicChallenges(user, password); errors: script
//   errors so far; close() -> ends the browser.
function openBrowser(windowSize = '1280,900') {
    const profile = makeProfile();
    const browser = spawn(findChromium(), chromiumArgs(profile, windowSize), { stdio: ['ignore', 'ignore', 'pipe'] });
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
    return new Promise((resolve, reject) => {
        let stderr = '';
        browser.on('error', (e) => reject(e));
        browser.on('exit', (code) => reject(new Error('the browser ended (' + code + '): ' + stderr)));
        browser.stderr.on('data', (d) => {
            if (stderr === null)
                return;
            stderr += d;
            const m = stderr.match(/DevTools listening on (ws:\/\/\S+)/);
            if (m) {
                stderr = null;
                connect(m[1], close).then(resolve, reject);
            }
        });
    });
}

async function connect(browserUrl, close) {
    const port = new URL(browserUrl).port;
    const targets = await (await fetch('http://127.0.0.1:' + port + '/json/list')).json();
    const page = targets.find((t) => t.type === 'page');
    const ws = new WebSocket(page.webSocketDebuggerUrl);
    await new Promise((ok, fail) => {
        ws.addEventListener('open', ok);
        ws.addEventListener('error', () => fail(new Error('no DevTools connection')));
    });
    let nextId = 1;
    const pending = new Map();
    const handlers = [];
    const errors = [];
    ws.addEventListener('message', (event) => {
        const msg = JSON.parse(event.data);
        if (msg.id && pending.has(msg.id)) {
            pending.get(msg.id)(msg.result || {});
            pending.delete(msg.id);
            return;
        }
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
    });
    const send = (method, params = {}) => new Promise((ok) => {
        const id = nextId++;
        pending.set(id, ok);
        ws.send(JSON.stringify({ id, method, params }));
    });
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
    return {
        send, evaluate, errors, answerBasicChallenges,
        onEvent: (h) => handlers.push(h),
        close: () => {
            ws.close();
            return close();
        },
    };
}

module.exports = { openBrowser };
