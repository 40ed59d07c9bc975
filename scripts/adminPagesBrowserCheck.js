// Opens the admin pages of a running qv_serv in headless Chromium as an administrator would (the browser
// answers the server's Basic challenge itself): the Server Summary, stream 1's Listeners and Status page and
// its waiting form, the Ban List, the Reserved List and the log viewer. Each must load without a script
// error and with its counters ticking (the server uptime everywhere, the stream uptime while a source is
// on, the countdown of the waiting form). Then every link and form target of those pages on this server is
// asked for, with the page as its Referer as a browser sends it, and must answer with a 2xx or 3xx status;
// the actions among them (kicks, list changes, reload, ...) go last. Screenshots go to SHOTDIR.
//   node scripts/adminPagesBrowserCheck.js BASEURL PASSWORD SHOTDIR
// The e2e suite runs it (tests/e2e/adminPagesBrowser_test.cpp).
'use strict';
const { openBrowser, runCheck } = require('./browserSession');
const fs = require('fs');
const net = require('net');
const path = require('path');

const [baseUrl, password, shotDir] = process.argv.slice(2);
if (!baseUrl || !password || !shotDir) {
    console.error('usage: adminPagesBrowserCheck.js BASEURL PASSWORD SHOTDIR');
    process.exit(2);
}
const base = new URL(baseUrl);
const basic = 'Basic ' + Buffer.from('admin:' + password).toString('base64');

// Which cells must change within a few seconds on each page.
const pages = [
    { name: 'summary', path: '/admin.cgi', counters: ['up'] },
    { name: 'listeners', path: '/admin.cgi?sid=1', counters: ['up', 'up2'] },
    { name: 'listeners-waiting', path: '/admin.cgi?sid=1&refresh=1', counters: ['up', 'counter'] },
    { name: 'ban-list', path: '/admin.cgi?sid=1&mode=viewban', counters: ['up'] },
    { name: 'reserved-list', path: '/admin.cgi?sid=1&mode=viewrip', counters: ['up'] },
    { name: 'log-viewer', path: '/admin.cgi?mode=viewlog&server=1', counters: ['up'] },
];
// Modes that change something: asked for after everything else.
const actions = new Set(['kicksrc', 'kickdst', 'bandst', 'banip', 'unbandst', 'ripip', 'ripdst', 'unripdst',
    'reload', 'rotate', 'clearcache', 'reservelist', 'resetxml', 'startrelay', 'register']);

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const failures = [];

// The status line the server answers a GET with (the body is not waited for: a stream or a tailing log
// never ends).
function statusLine(target, referer) {
    return new Promise((resolve) => {
        const url = new URL(target);
        const socket = net.connect(Number(url.port || 80), url.hostname);
        let got = '';
        const done = (line) => {
            socket.destroy();
            resolve(line);
        };
        socket.setTimeout(20000, () => done('(no answer)'));
        socket.on('error', (e) => done('(' + e.code + ')'));
        socket.on('connect', () => socket.write('GET ' + url.pathname + url.search + ' HTTP/1.1\r\nHost: ' +
            url.host + '\r\nUser-Agent: Mozilla/5.0 (admin page check)\r\nAuthorization: ' + basic +
            '\r\nReferer: ' + referer + '\r\nConnection: close\r\n\r\n'));
        socket.on('data', (d) => {
            got += d.toString('latin1');
            const end = got.indexOf('\r\n');
            if (end >= 0)
                done(got.slice(0, end));
        });
        socket.on('end', () => done(got || '(closed without an answer)'));
    });
}

async function main() {
    const session = await openBrowser();
    const { send, evaluate } = session;
    await session.answerBasicChallenges('admin', password);

    const targets = new Map(); // url -> referer
    try {
        for (const page of pages) {
            const before = session.errors.length;
            const url = new URL(page.path, base).href;
            await send('Page.navigate', { url });
            let ready = false;
            for (let i = 0; i < 100 && !ready; ++i) {
                await sleep(100);
                ready = await evaluate('document.readyState=="complete"&&location.href==' + JSON.stringify(url));
            }
            if (!ready) {
                failures.push(page.name + ': did not load');
                continue;
            }
            const read = () => evaluate('JSON.stringify(' + JSON.stringify(page.counters) +
                '.map(function(id){var e=document.getElementById(id);return e?e.innerHTML:null;}))');
            const first = JSON.parse(await read());
            await sleep(2200);
            const second = JSON.parse(await read());
            page.counters.forEach((id, i) => {
                if (first[i] === null)
                    failures.push(page.name + ': no element "' + id + '"');
                else if (first[i] === second[i])
                    failures.push(page.name + ': "' + id + '" stands still at ' + JSON.stringify(first[i]));
            });
            const found = JSON.parse(await evaluate('JSON.stringify([].map.call(document.querySelectorAll(' +
                '"a[href]"),function(a){return a.href;}).concat([].map.call(document.forms,function(f){' +
                'var u=new URL(f.getAttribute("action")||location.href,location.href);' +
                'if((f.method||"get").toLowerCase()=="get")u.search=new URLSearchParams(new FormData(f));' +
                'return u.href;})))'));
            for (const t of found)
                if (!targets.has(t))
                    targets.set(t, url);
            const shot = await send('Page.captureScreenshot', { format: 'png' });
            fs.writeFileSync(path.join(shotDir, page.name + '.png'), Buffer.from(shot.data, 'base64'));
            const errors = session.errors.slice(before);
            console.log(page.name + ': ' + JSON.stringify(first) + ' -> ' + JSON.stringify(second) + ', ' +
                found.length + ' links and forms' + (errors.length ? ', script errors' : ''));
            for (const e of errors)
                failures.push(page.name + ': script error: ' + e);
        }
    } finally {
        await session.close();
    }

    const own = [...targets.keys()].filter((t) => {
        try {
            const u = new URL(t);
            return u.protocol === 'http:' && u.host === base.host;
        } catch (e) {
            return false; // not a URL this check can follow
        }
    });
    const isAction = (t) => actions.has(new URL(t).searchParams.get('mode'));
    const ordered = own.filter((t) => !isAction(t)).concat(own.filter(isAction));
    for (const t of ordered) {
        const line = await statusLine(t, targets.get(t));
        const ok = /^(HTTP\/1\.[01]|ICY) [23]\d\d\b/.test(line);
        console.log((ok ? 'answers ' : 'FAILS   ') + line + '  ' + t);
        if (!ok)
            failures.push('link ' + t + ' (from ' + targets.get(t) + ') answers ' + line);
    }
    console.log(own.length + ' targets on this server asked, ' + (targets.size - own.length) + ' elsewhere left');
    if (own.length < 20)
        failures.push('only ' + own.length + ' links and form targets found');
    console.log(failures.length ? 'failures:\n' + failures.join('\n') : 'no script errors, every target answers');
    return failures.length ? 1 : 0;
}

runCheck(main);
