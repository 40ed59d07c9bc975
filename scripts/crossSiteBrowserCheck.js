// Attacks a running qv_serv from another site in headless Chromium, the administrator logged in with Basic
// (the browser answers every challenge itself, as one with saved credentials does). A page served here on a
// second local port tries, one at a time: an image with no referrer, an image under a no-referrer meta
// tag, a no-cors fetch with no referrer, an auto-submitted GET form and POST form under a no-referrer meta
// tag, and a frame of the stream's Listeners page. Each admin request must be answered 403, the ban list,
// the listener and the source must stay as they were after each, and the frame must not render. Then the
// administrator opens the stream artwork link of the Listeners page: artwork holding a page must not run.
// Last, the other site loads JSONP: a public document runs as the script it is meant to be, without the
// stream hidden from the public, an admin report does not. An action opened from the address bar is refused
// (it has no page's token), and the administrator's own use still acts: the listener's kick link of the
// Listeners page clicked.
//   node scripts/crossSiteBrowserCheck.js BASEURL PASSWORD SHOTDIR
// The e2e suite runs it with a source and a listener on stream 1 (tests/e2e/crossSiteBrowser_test.cpp).
'use strict';
const { openBrowser, runCheck, attackerSite, askPlainly } = require('./browserSession');
const fs = require('fs');
const path = require('path');

const [baseUrl, password, shotDir] = process.argv.slice(2);
if (!baseUrl || !password || !shotDir) {
    console.error('usage: crossSiteBrowserCheck.js BASEURL PASSWORD SHOTDIR');
    process.exit(2);
}
const base = new URL(baseUrl).origin;
const basic = 'Basic ' + Buffer.from('admin:' + password).toString('base64');
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const failures = [];

const ban = (n) => base + '/admin.cgi?sid=1&mode=banip&ip1=10&ip2=66&ip3=0&ip4=' + n + '&banmsk=255';
const noReferrer = '<meta name="referrer" content="no-referrer">';
// Each attack: the page of the other site, and the text of the admin request it makes.
const attacks = [
    { name: 'no-referrer image', marker: 'ip4=1&',
        page: '<img referrerpolicy="no-referrer" src="' + ban(1) + '">' },
    { name: 'meta no-referrer image', marker: 'ip4=2&', page: noReferrer + '<img src="' + ban(2) + '">' },
    { name: 'no-cors fetch', marker: 'ip4=3&',
        page: '<script>fetch(' + JSON.stringify(ban(3)) +
            ',{mode:"no-cors",credentials:"include",referrerPolicy:"no-referrer"});</script>' },
    { name: 'GET form', marker: 'mode=kicksrc',
        page: noReferrer + '<form method="get" action="' + base + '/admin.cgi"><input type="hidden" name="sid"' +
            ' value="1"><input type="hidden" name="mode" value="kicksrc"></form>' +
            '<script>document.forms[0].submit();</script>' },
    { name: 'POST form', marker: 'kickdst=all',
        page: noReferrer + '<form method="post" action="' + base + '/admin.cgi?sid=1&amp;mode=kickdst&amp;' +
            'kickdst=all"></form><script>document.forms[0].submit();</script>' },
];

// The server's state as the administrator reads it with a plain request (no browser headers), read to the
// close.
function ask(target) {
    const url = new URL(base);
    return askPlainly(Number(url.port || 80), url.host, basic, target);
}
async function serverState() {
    const bans = await ask('/admin.cgi?sid=1&mode=viewban');
    const stats = await ask('/stats?sid=1');
    return {
        banned: (bans.match(/10\.(66|99)\.\d+\.\d+/g) || []).join(' '),
        listeners: (stats.match(/<CURRENTLISTENERS>(\d+)</) || [])[1],
        source: (stats.match(/<STREAMSTATUS>(\d+)</) || [])[1],
    };
}

async function attackerSiteHere() {
    const site = await attackerSite('127.0.0.1');
    return { ...site, url: 'http://127.0.0.1:' + site.port };
}

async function main() {
    const site = await attackerSiteHere();
    const session = await openBrowser();
    const { send, evaluate } = session;
    const { responses, waitForResponse } = session.recordResponses(base);
    await session.openAsLoggedIn('admin', password);
    // Opens the stream's Listeners page as the administrator and clicks its first link that selector finds.
    const clickOnListenersPage = async (selector) => {
        responses.length = 0;
        await send('Page.navigate', { url: base + '/admin.cgi?sid=1' });
        await waitForResponse('/admin.cgi?sid=1');
        for (let i = 0; i < 100; ++i) {
            await sleep(100);
            if (await evaluate('(function(){var a=document.querySelector(' + JSON.stringify(selector) + ');' +
                'if(!a)return false;a.click();return true;})()'))
                return true;
        }
        return false;
    };
    const shot = async (name) => {
        const picture = await send('Page.captureScreenshot', { format: 'png' });
        if (picture.data)
            fs.writeFileSync(path.join(shotDir, name + '.png'), Buffer.from(picture.data, 'base64'));
    };

    try {
        // The administrator's own session first, so the credentials are the browser's.
        await send('Page.navigate', { url: base + '/admin.cgi?sid=1' });
        if (!await waitForResponse('/admin.cgi?sid=1'))
            failures.push('the Listeners page did not load');
        const before = await serverState();
        console.log('before: ' + JSON.stringify(before));
        if (before.listeners !== '1' || before.source !== '1' || before.banned)
            failures.push('not the expected starting state: ' + JSON.stringify(before));

        for (const [i, attack] of attacks.entries()) {
            const page = '/attack' + i + '.html';
            site.pages.set(page, attack.page);
            await send('Page.navigate', { url: site.url + page });
            const answer = await waitForResponse(attack.marker);
            const after = await serverState();
            const result = attack.name + ': ' + (answer ? 'answered ' + answer.status : 'no answer seen') +
                ', state ' + JSON.stringify(after);
            console.log(result);
            if (!answer || answer.status !== 403 || JSON.stringify(after) !== JSON.stringify(before))
                failures.push(result);
        }

        // A frame of the Listeners page on the other site: served, but the browser must not show it.
        site.pages.set('/frame.html', '<iframe id="f" width="900" height="600" src="' + base +
            '/admin.cgi?sid=1"></iframe>');
        responses.length = 0;
        await send('Page.navigate', { url: site.url + '/frame.html' });
        const framed = await waitForResponse('/admin.cgi?sid=1');
        let frameUrl = '';
        for (let i = 0; i < 100 && !frameUrl; ++i) {
            await sleep(100);
            const tree = await send('Page.getFrameTree');
            const child = ((tree.frameTree || {}).childFrames || [])[0];
            if (child && (child.frame.unreachableUrl || child.frame.url !== 'about:blank'))
                frameUrl = child.frame.unreachableUrl ? 'blocked ' + child.frame.url : child.frame.url;
        }
        await shot('framed-listeners-page');
        const frameResult = 'frame of the Listeners page: ' + (framed ? 'answered ' + framed.status : 'no answer') +
            ', frame shows ' + frameUrl;
        console.log(frameResult);
        if (!framed || !frameUrl.startsWith('blocked ') && !frameUrl.startsWith('chrome-error:'))
            failures.push(frameResult);
        const afterFrame = await serverState();
        if (JSON.stringify(afterFrame) !== JSON.stringify(before))
            failures.push('after the frame: ' + JSON.stringify(afterFrame));

        // The administrator follows the artwork link of the Listeners page.
        const clicked = await clickOnListenersPage('a[href^="/streamart"]');
        const art = await waitForResponse('/streamart');
        // The page in the art would ask for its ban at once; the Listeners page itself asks for nothing.
        const asked = await waitForResponse('ip2=99', 5);
        await shot('artwork-link');
        const title = await evaluate('document.title');
        const ran = asked || title === 'art ran';
        const artResult = 'artwork link: ' + (clicked ? 'clicked' : 'not found') + ', ' +
            (art ? art.status + ' ' + art.mimeType : 'no answer') + ', its script ' + (ran ? 'RAN' : 'did not run') +
            ', title ' + JSON.stringify(title);
        console.log(artResult);
        if (!clicked || !art || art.mimeType !== 'application/octet-stream' || ran)
            failures.push(artResult);
        const afterArt = await serverState();
        if (JSON.stringify(afterArt) !== JSON.stringify(before))
            failures.push('after the artwork link: ' + JSON.stringify(afterArt));

        // Another site's page loads JSONP as a script: the public documents must run there, without the
        // stream whose statistics are hidden (stream 2), and the administrator's own reports must not run,
        // though the browser sends the saved credentials with each.
        const scripts = [
            { src: '/stats?sid=1&json=1&callback=got', runs: true },
            { src: '/played?sid=1&type=json&callback=got', runs: true },
            { src: '/statistics?json=1&callback=got', runs: true, hides: '"id":2' },
            { src: '/admin.cgi?sid=1&mode=viewjson&page=3&callback=got', runs: false },
        ];
        for (const [i, script] of scripts.entries()) {
            const page = '/jsonp' + i + '.html';
            site.pages.set(page, '<script>var got=function(x){window.gotData=x;};</script><script src="' + base +
                script.src + '" onload="window.ended=1" onerror="window.ended=1"></script>');
            await send('Page.navigate', { url: site.url + page });
            let ended = false;
            for (let k = 0; k < 300 && !ended; ++k) {
                await sleep(100);
                ended = await evaluate('window.ended === 1');
            }
            const ran = await evaluate('window.gotData !== undefined');
            const shown = ran && script.hides &&
                await evaluate('JSON.stringify(window.gotData).includes(' + JSON.stringify(script.hides) + ')');
            const jsonpResult = 'JSONP ' + script.src + ' from another site: ' + (ended ? '' : 'never loaded, ') +
                (ran ? 'ran' : 'did not run') + (shown ? ', showing the hidden ' + script.hides : '');
            console.log(jsonpResult);
            if (!ended || ran !== script.runs || shown)
                failures.push(jsonpResult);
        }

        // An action opened from the address bar (or a bookmark) carries no page's token: over plain HTTP to a
        // host name it could not be told from another site's navigation, so it is refused everywhere.
        responses.length = 0;
        const bookmark = base + '/admin.cgi?sid=1&mode=banip&ip1=10&ip2=77&ip3=0&ip4=1&banmsk=255';
        await send('Page.navigate', { url: bookmark });
        const opened = await waitForResponse('ip2=77');
        const banned = (await ask('/admin.cgi?sid=1&mode=viewban')).includes('10.77.0.1');
        const bookmarkResult = 'action from the address bar: ' + (opened ? 'answered ' + opened.status : 'no answer') +
            (banned ? ', ban added' : ', no ban');
        console.log(bookmarkResult);
        if (!opened || opened.status !== 403 || banned)
            failures.push(bookmarkResult);
        // The administrator's own use still acts: the listener's kick link of the Listeners page clicked.
        const kicked = await clickOnListenersPage('a[href*="mode=kickdst"]');
        const kick = await waitForResponse('mode=kickdst');
        let state = await serverState();
        for (let i = 0; i < 300 && state.listeners !== '0'; ++i) {
            await sleep(100);
            state = await serverState();
        }
        const kickResult = 'own kick link: ' + (kicked ? 'clicked' : 'not found') + ', ' +
            (kick ? 'answered ' + kick.status : 'no answer') + ', listeners ' + state.listeners;
        console.log(kickResult);
        if (!kick || kick.status !== 302 || state.listeners !== '0')
            failures.push(kickResult);
    } finally {
        await session.close();
        site.server.close();
    }
    console.log(failures.length ? 'failures:\n' + failures.join('\n') : 'every attack refused, nothing changed');
    return failures.length ? 1 : 0;
}

runCheck(main);
