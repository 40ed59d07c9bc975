// Opens an admin page of a running qv_serv in headless Chromium with Basic credentials and reports what a
// visitor would see: script errors, the uptime cell and the countdown over a few seconds, where a refresh
// leads, and a screenshot. A hand check for the admin pages, not part of the test suite.
//   node --experimental-websocket scripts/adminBrowserCheck.js URL PASSWORD SCREENSHOT.png [SECONDS]
// Needs the browser: "scripts/install-deps.sh chromium".
'use strict';
const { makeProfile, removeProfile } = require('./browserProfile');
const { spawn } = require('child_process');
const fs = require('fs');

const [url, password, screenshot, secondsText] = process.argv.slice(2);
if (!url || !password || !screenshot) {
    console.error('usage: adminBrowserCheck.js URL PASSWORD SCREENSHOT.png [SECONDS]');
    process.exit(2);
}
const seconds = Number(secondsText || 8);
const profile = makeProfile();
const browser = spawn('chromium', ['--headless=new', '--no-sandbox', '--disable-gpu', '--hide-scrollbars',
    '--window-size=1280,900', '--remote-debugging-port=0', '--user-data-dir=' + profile, 'about:blank'],
    { stdio: ['ignore', 'ignore', 'pipe'] });

function finish(code) {
    // The profile goes once the browser has let go of it.
    browser.on('exit', () => {
        removeProfile(profile);
        process.exit(code);
    });
    browser.kill();
}
setTimeout(() => { console.error('no answer from the browser'); finish(1); }, (seconds + 60) * 1000);

let stderr = '';
browser.stderr.on('data', (d) => {
    stderr += d;
    const m = stderr.match(/DevTools listening on (ws:\/\/\S+)/);
    if (m && !stderr.startsWith('#')) {
        stderr = '#';
        run(m[1]).catch((e) => { console.error(e); finish(1); });
    }
});

async function run(browserUrl) {
    const port = new URL(browserUrl).port;
    const targets = await (await fetch('http://127.0.0.1:' + port + '/json/list')).json();
    const page = targets.find((t) => t.type === 'page');
    const ws = new WebSocket(page.webSocketDebuggerUrl);
    await new Promise((ok) => ws.addEventListener('open', ok));
    let nextId = 1;
    const pending = new Map();
    const errors = [];
    ws.addEventListener('message', (event) => {
        const msg = JSON.parse(event.data);
        if (msg.id && pending.has(msg.id)) {
            pending.get(msg.id)(msg.result || {});
            pending.delete(msg.id);
        } else if (msg.method === 'Runtime.exceptionThrown') {
            errors.push(msg.params.exceptionDetails.exception
                ? msg.params.exceptionDetails.exception.description : msg.params.exceptionDetails.text);
        } else if (msg.method === 'Runtime.consoleAPICalled' && msg.params.type === 'error') {
            errors.push(msg.params.args.map((a) => a.value).join(' '));
        }
    });
    const send = (method, params = {}) => new Promise((ok) => {
        const id = nextId++;
        pending.set(id, ok);
        ws.send(JSON.stringify({ id, method, params }));
    });
    const evaluate = async (expression) => (await send('Runtime.evaluate', { expression, returnByValue: true })).result.value;

    await send('Runtime.enable');
    await send('Network.enable');
    await send('Network.setExtraHTTPHeaders',
        { headers: { Authorization: 'Basic ' + Buffer.from('admin:' + password).toString('base64') } });
    await send('Page.navigate', { url });
    for (let s = 0; s <= seconds; ++s) {
        await new Promise((ok) => setTimeout(ok, 1000));
        const state = await evaluate('JSON.stringify({url: location.href, ' +
            'up: (document.getElementById("up") || {}).innerHTML, ' +
            'counter: (document.getElementById("counter") || {}).innerHTML})');
        console.log(s + 's ' + state);
    }
    const shot = await send('Page.captureScreenshot', { format: 'png' });
    fs.writeFileSync(screenshot, Buffer.from(shot.data, 'base64'));
    console.log(errors.length ? 'script errors:\n' + errors.join('\n') : 'no script errors');
    finish(errors.length ? 1 : 0);
}
