// Attacks a running qv_serv over plain HTTP to a host name, as most stations are reached: headless Chromium
// maps the made-up names qv.test to 127.0.0.1 (the server) and evil.test to 127.0.0.2 (a page served here),
// so the browser holds neither origin secure and sends no Sec-Fetch-* headers, and the attacker's pages ask
// for no referrer, so no Origin or Referer comes either (a POST form still says "Origin: null"). The
// administrator is logged in with Basic (the browser answers every challenge, as one with saved credentials
// does). From evil.test, a top-level navigation, a GET form, a POST form, window.open (on a click) and an
// image each try a listener kick, a ban and a source kick, and so does an image of sub.qv.test (the same
// site, mapped to 127.0.0.2 as well, whose images the browser lends the saved login): the ban list, the
// listeners and the source must stay as they were. The administrator following the source's Stream URL
// from the stream's page, a link that names a ban on this very server, must ban nothing. evil.test and
// sub.qv.test load /statistics and /stats?sid=2 as JSONP: stream 2, hidden from the public, must never
// show. Last, the administrator's own clicks act: the Listeners page's kick and ban links of a listener,
// and the Server Summary's reload.
//   node scripts/plainHttpBrowserCheck.js PORT PASSWORD SHOTDIR
// The e2e suite runs it with an ICY source and two listeners (127.0.0.5 and 127.0.0.6) on stream 1 and
// stream 2 hidden (tests/e2e/crossSiteBrowser_test.cpp).
'use strict';
const { openBrowser, runCheck, attackerSite, askPlainly } = require('./browserSession');
const fs = require('fs');
const path = require('path');

const [portText, password, shotDir] = process.argv.slice(2);
if (!portText || !password || !shotDir) {
    console.error('usage: plainHttpBrowserCheck.js PORT PASSWORD SHOTDIR');
    process.exit(2);
}
const port = Number(portText);
const base = 'http://qv.test:' + port;
const basic = 'Basic ' + Buffer.from('admin:' + password).toString('base64');
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const failures = [];

// The three actions each attack tries; each names itself by a marker in its URL.
const actions = [
    { name: 'kick', marker: 'kickdst=all', query: 'sid=1&mode=kickdst&kickdst=all' },
    // Each way bans an address of its own, so what each one did shows on its own.
    { name: 'ban', marker: 'ip2=66', query: 'sid=1&mode=banip&ip1=10&ip2=66&ip3=0&ip4=WAY&banmsk=255' },
    { name: 'source kick', marker: 'mode=kicksrc', query: 'sid=1&mode=kicksrc' },
];
const fields = (query) => query.split('&').map((p) => {
    const [name, value] = p.split('=');
    return '<input type="hidden" name="' + name + '" value="' + value + '">';
}).join('');
const noReferrer = '<meta name="referrer" content="no-referrer">';
// Each way another site's page sends the administrator's browser to an action.
const ways = [
    { name: 'top-level navigation',
        page: (q) => noReferrer + '<script>location.href=' + JSON.stringify(base + '/admin.cgi?' + q) + ';</script>' },
    { name: 'GET form',
        page: (q) => noReferrer + '<form method="get" action="' + base + '/admin.cgi">' + fields(q) +
            '</form><script>document.forms[0].submit();</script>' },
    { name: 'POST form',
        page: (q) => noReferrer + '<form method="post" action="' + base + '/admin.cgi?' + q.replace(/&/g, '&amp;') +
            '"></form><script>document.forms[0].submit();</script>' },
    { name: 'window.open', click: true,
        page: (q) => noReferrer + '<button id="b" style="position:absolute;left:0;top:0;width:300px;height:100px" ' +
            'onclick="window.open(' + JSON.stringify(base + '/admin.cgi?' + q).replace(/"/g, '&quot;') +
            ')">open</button>' },
    // An image's answer is blocked from the page (it is no image), so only the server's log tells.
    { name: 'image', unseen: true, page: (q) => noReferrer + '<img src="' + base + '/admin.cgi?' + q.replace(/&/g, '&amp;') + '">' },
    // A page of the same site (another name under qv.test): the browser lends such a page's images and
    // scripts the saved login, which it keeps from another site's.
    { name: 'image from sub.qv.test', sameSite: true, unseen: true,
        page: (q) => noReferrer + '<img src="' + base + '/admin.cgi?' + q.replace(/&/g, '&amp;') + '">' },
];

// The server's state as the administrator reads it with a plain request (no browser), read to the close.
function ask(target) {
    return askPlainly(port, 'qv.test:' + port, basic, target);
}
async function serverState() {
    const bans = await ask('/admin.cgi?sid=1&mode=viewban');
    const stats = await ask('/stats?sid=1');
    return {
        banned: (bans.match(/<li><b>[^<]*/g) || []).map((b) => b.slice(7)).join(' '),
        listeners: (stats.match(/<CURRENTLISTENERS>(\d+)</) || [])[1],
        source: (stats.match(/<STREAMSTATUS>(\d+)</) || [])[1],
    };
}

async function attackerSiteHere() {
    const site = await attackerSite('127.0.0.2');
    return { ...site, url: 'http://evil.test:' + site.port, sameSiteUrl: 'http://sub.qv.test:' + site.port };
}

async function main() {
    const site = await attackerSiteHere();
    const session = await openBrowser('1280,900',
        ['--host-resolver-rules=MAP qv.test 127.0.0.1, MAP evil.test 127.0.0.2, MAP sub.qv.test 127.0.0.2']);
    const { send, evaluate } = session;
    // Every request of the page to the server: its URL, the headers it really went with, its answer.
    const requests = new Map();
    const seen = [];
    const entry = (id) => {
        if (!requests.has(id)) {
            const e = { id, url: '', headers: {}, status: 0 };
            requests.set(id, e);
            seen.push(e);
        }
        return requests.get(id);
    };
    session.onEvent((msg) => {
        const p = msg.params || {};
        if (msg.method === 'Network.requestWillBeSent') {
            // A redirect's answer ends the request it answers; the new one starts under the same id.
            if (p.redirectResponse) {
                entry(p.requestId).status = p.redirectResponse.status;
                requests.delete(p.requestId);
            }
            entry(p.requestId).url = p.request.url;
        } else if (msg.method === 'Network.requestWillBeSentExtraInfo') {
            // The headers as sent, Authorization among them; it may come before or after the request.
            const e = entry(p.requestId);
            e.headers = Object.fromEntries(Object.entries(p.headers).map(([k, v]) => [k.toLowerCase(), v]));
        } else if (msg.method === 'Network.responseReceived') {
            const e = entry(p.requestId);
            e.url = e.url || p.response.url;
            e.status = p.response.status;
            e.mimeType = p.response.mimeType;
        }
    });
    await session.openAsLoggedIn('admin', password);
    const waitFor = async (test, seconds = 30) => {
        for (let i = 0; i < seconds * 10; ++i) {
            const found = seen.find(test);
            if (found)
                return found;
            await sleep(100);
        }
        return null;
    };
    const answered = (part, seconds) => waitFor((r) => r.url.startsWith(base) && r.url.includes(part) &&
        r.status && r.status !== 401, seconds);
    // Any answer, a login challenge too (a browser that keeps the login from a page answers it with none).
    const anyAnswer = (part, seconds) => waitFor((r) => r.url.startsWith(base) && r.url.includes(part) &&
        r.status, seconds);
    const shot = async (name) => {
        const picture = await send('Page.captureScreenshot', { format: 'png' });
        if (picture.data)
            fs.writeFileSync(path.join(shotDir, name + '.png'), Buffer.from(picture.data, 'base64'));
    };
    const proofs = (r) => ['authorization', 'origin', 'referer', 'sec-fetch-site']
        .filter((h) => r && r.headers[h] !== undefined).join(',') || 'none';
    // Opens a page of the server as the administrator and clicks the first element the script finds.
    const openAndClick = async (url, finder) => {
        seen.length = 0;
        await send('Page.navigate', { url });
        await answered(url.slice(base.length));
        for (let i = 0; i < 100; ++i) {
            await sleep(100);
            if (await evaluate('(function(){var a=(' + finder + ')();if(!a)return false;' +
                'a.removeAttribute("target");a.click();return true;})()'))
                return true;
        }
        return false;
    };

    try {
        // The administrator's own session first, so the browser holds the login.
        await send('Page.navigate', { url: base + '/admin.cgi?sid=1' });
        if (!await answered('/admin.cgi?sid=1'))
            failures.push('the Listeners page did not load');
        const before = await serverState();
        console.log('before: ' + JSON.stringify(before));
        if (before.listeners !== '2' || before.source !== '1' || before.banned)
            failures.push('not the expected starting state: ' + JSON.stringify(before));

        let n = 0;
        for (const way of ways) {
            for (const action of actions) {
                const page = '/attack' + n++ + '.html';
                const from = way.sameSite ? site.sameSiteUrl : site.url;
                site.pages.set(page, way.page(action.query.replace('WAY', String(ways.indexOf(way) + 1))));
                seen.length = 0;
                await send('Page.navigate', { url: from + page });
                let answer = null;
                if (way.click) {
                    // A real click, so the popup is the page's own and no blocker stops it. Its requests run
                    // in a target of their own: the server's log says they came (the e2e test counts them).
                    await waitFor((r) => r.url === from + page && r.status === 200);
                    for (let i = 0; i < 50 && !await evaluate('!!document.getElementById("b")'); ++i)
                        await sleep(100);
                    for (const type of ['mousePressed', 'mouseReleased'])
                        await send('Input.dispatchMouseEvent', { type, x: 50, y: 50, button: 'left', clickCount: 1 });
                    await sleep(3000);
                } else if (way.unseen) {
                    await waitFor((r) => r.url.startsWith(base) && r.url.includes(action.marker), 10);
                    await sleep(1000);
                } else {
                    answer = await answered(action.marker, 10) || await anyAnswer(action.marker, 1);
                }
                const after = await serverState();
                const result = way.name + ' ' + action.name + ': ' +
                    (way.click ? 'opened in a popup' : way.unseen ? 'asked' : answer ? 'answered ' + answer.status :
                        'no answer seen') +
                    (answer ? ', sent with ' + proofs(answer) : '') + ', state ' + JSON.stringify(after);
                console.log(result);
                // Refused by the server, or an image the browser sent without the login (its 401 stands).
                const refused = answer && (answer.status === 403 ||
                    (answer.status === 401 && answer.headers.authorization === undefined));
                if ((!way.click && !way.unseen && !refused) || JSON.stringify(after) !== JSON.stringify(before))
                    failures.push(result);
                if (answer && answer.headers['sec-fetch-site'] !== undefined)
                    failures.push(result + ' (the browser sent Sec-Fetch-Site: the check tests nothing)');
            }
        }

        // The source's Stream URL names a ban on this very server: the administrator follows it from the
        // stream's page, a navigation of the server's own origin with the saved login.
        const clickedURL = await openAndClick(base + '/index.html?sid=1',
            'function(){return document.querySelector(\'a[href^="home.html"]\');}');
        const redirect = await waitFor((r) => r.url.includes('/home.html?sid=1') && r.status);
        const followed = await answered('ip2=77');
        const afterURL = await serverState();
        const urlResult = 'the Stream URL link: ' + (clickedURL ? 'clicked' : 'not found') + ', ' +
            (redirect ? redirect.status : 'no answer') + ' then ' + (followed ? followed.status +
            ' (sent with ' + proofs(followed) + ')' : 'no answer') + ', state ' + JSON.stringify(afterURL);
        console.log(urlResult);
        if (!clickedURL || !followed || followed.status !== 403 || JSON.stringify(afterURL) !== JSON.stringify(before))
            failures.push(urlResult);

        // Other pages load JSONP as a script; a page of the same site gets the saved login sent with it.
        const scripts = [
            { src: '/statistics?json=1&callback=got', hides: '"id":2', runs: true },
            { src: '/stats?sid=2&json=1&callback=got', hides: 'streamstatus' },
            { src: '/statistics?json=1&callback=got', hides: '"id":2', runs: true, sameSite: true },
            { src: '/stats?sid=2&json=1&callback=got', hides: 'streamstatus', sameSite: true },
        ];
        for (const [i, script] of scripts.entries()) {
            const page = '/jsonp' + i + '.html';
            const from = script.sameSite ? site.sameSiteUrl : site.url;
            site.pages.set(page, noReferrer + '<script>var got=function(x){window.gotData=x;};</script><script src="' +
                base + script.src + '" onload="window.ended=1" onerror="window.ended=1"></script>');
            seen.length = 0;
            await send('Page.navigate', { url: from + page });
            let ended = false;
            for (let k = 0; k < 300 && !ended; ++k) {
                await sleep(100);
                ended = await evaluate('window.ended === 1');
            }
            const ran = await evaluate('window.gotData !== undefined');
            const shown = ran && await evaluate('JSON.stringify(window.gotData).includes(' +
                JSON.stringify(script.hides) + ')');
            const request = seen.find((r) => r.url.startsWith(base + script.src.split('?')[0]));
            const jsonpResult = 'JSONP ' + script.src + ' from ' + new URL(from).hostname + ': ' +
                (ended ? '' : 'never loaded, ') +
                (ran ? 'ran' : 'did not run') + (shown ? ', SHOWING the hidden stream' : '') +
                ', sent with ' + proofs(request);
            console.log(jsonpResult);
            if (!ended || shown || (script.runs && !ran))
                failures.push(jsonpResult);
        }

        // The administrator's own clicks still act: the kick link of the listener from 127.0.0.6, the ban
        // link of the one from 127.0.0.5, the Server Summary's reload.
        const rowLink = (address, part) => 'function(){var rows=document.querySelectorAll("tr");for(var i=0;' +
            'i<rows.length;i++){if(rows[i].cells.length&&rows[i].cells[0].textContent==' + JSON.stringify(address) +
            '){var a=rows[i].querySelector(' + JSON.stringify('a[href*="' + part + '"]') + ');if(a)return a;}}' +
            'return null;}';
        const kicked = await openAndClick(base + '/admin.cgi?sid=1', rowLink('127.0.0.6', 'mode=kickdst'));
        const kick = await answered('mode=kickdst');
        let state = await serverState();
        for (let i = 0; i < 300 && state.listeners !== '1'; ++i) {
            await sleep(100);
            state = await serverState();
        }
        const kickResult = 'own kick link: ' + (kicked ? 'clicked' : 'not found') + ', ' +
            (kick ? 'answered ' + kick.status + ' (sent with ' + proofs(kick) + ')' : 'no answer') +
            ', listeners ' + state.listeners;
        console.log(kickResult);
        if (!kick || kick.status !== 302 || state.listeners !== '1')
            failures.push(kickResult);

        const banned = await openAndClick(base + '/admin.cgi?sid=1', rowLink('127.0.0.5', 'banmsk=255'));
        const ban = await answered('mode=bandst');
        state = await serverState();
        for (let i = 0; i < 300 && state.listeners !== '0'; ++i) {
            await sleep(100);
            state = await serverState();
        }
        const banResult = 'own ban link: ' + (banned ? 'clicked' : 'not found') + ', ' +
            (ban ? 'answered ' + ban.status : 'no answer') + ', banned ' + JSON.stringify(state.banned) +
            ', listeners ' + state.listeners;
        console.log(banResult);
        if (!ban || ban.status !== 302 || state.banned !== '127.0.0.5' || state.listeners !== '0')
            failures.push(banResult);

        const reloaded = await openAndClick(base + '/admin.cgi',
            'function(){return document.querySelector(\'a[href*="mode=reload"]:not([href*="force"])\');}');
        const reload = await answered('mode=reload');
        await shot('own-reload');
        const reloadResult = 'own reload link: ' + (reloaded ? 'clicked' : 'not found') + ', ' +
            (reload ? 'answered ' + reload.status : 'no answer');
        console.log(reloadResult);
        if (!reload || reload.status !== 302)
            failures.push(reloadResult);
    } finally {
        await session.close();
        site.server.close();
    }
    console.log(failures.length ? 'failures:\n' + failures.join('\n') : 'every attack refused, own clicks acted');
    return failures.length ? 1 : 0;
}

runCheck(main);
