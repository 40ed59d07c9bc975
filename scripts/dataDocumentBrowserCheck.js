// Peer-sent script in the server's own data documents, tried in headless Chromium with the administrator
// logged in with Basic (the browser answers every challenge itself, as one with saved credentials does).
// With nothing but stream 4's source password, a metadata update stores an XML title holding an XHTML script
// that would add a ban; the administrator then opens stream 4's metadata report (viewxml page 5), and the
// same for stream 5, whose framed source sent such a title as its XML title message. Last the administrator
// opens stream 1 as a browser would ("/stream/1/?icy=http"), whose ICY source names a list of types ending in
// text/html and sends a page with a script, and streams 6 to 11, whose sources (ICY on 6 to 9, a relayed
// upstream on 10, a framed source on 11) send XHTML with a script under types holding control bytes (NUL,
// SOH, DEL, a trailing NUL). None may be opened as a page, no script may run and no ban may be added.
//   node scripts/dataDocumentBrowserCheck.js BASEURL PASSWORD SOURCE4PASSWORD SHOTDIR
// The e2e suite runs it with framed sources on streams 4, 5 and 11, ICY sources on streams 1 and 6 to 9 and
// a relay on stream 10 (tests/e2e/dataDocumentBrowser_test.cpp).
'use strict';
const { openBrowser, runCheck, askPlainly } = require('./browserSession');
const fs = require('fs');
const path = require('path');

const [baseUrl, password, sourcePassword, shotDir] = process.argv.slice(2);
if (!baseUrl || !password || !sourcePassword || !shotDir) {
    console.error('usage: dataDocumentBrowserCheck.js BASEURL PASSWORD SOURCE4PASSWORD SHOTDIR');
    process.exit(2);
}
const base = new URL(baseUrl).origin;
const basic = 'Basic ' + Buffer.from('admin:' + password).toString('base64');
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));
const failures = [];

// The title a source may send: its script marks the page and asks for a ban.
const storedTitle = '<?xml version="1.0"?><metadata><TIT2>x</TIT2><h:script ' +
    'xmlns:h="http://www.w3.org/1999/xhtml">window.qvRan=1;' +
    'fetch("/admin.cgi?sid=1&amp;mode=banip&amp;ip1=10&amp;ip2=200&amp;ip3=0&amp;ip4=1&amp;banmsk=255")' +
    '</h:script></metadata>';

// One plain request (no browser headers), read to the close; with the administrator's Basic login unless
// told otherwise.
function ask(target, withLogin = true) {
    const url = new URL(base);
    return askPlainly(Number(url.port || 80), url.host, withLogin ? basic : '', target);
}
async function bans() {
    // The list page names each entry twice (its text and its remove link).
    return [...new Set((await ask('/admin.cgi?sid=1&mode=viewban')).match(/10\.200\.\d+\.\d+/g) || [])].join(' ');
}

async function main() {
    const session = await openBrowser();
    const { send, evaluate } = session;
    const { responses, waitForResponse } = session.recordResponses(base);
    await session.openAsLoggedIn('admin', password);
    const shot = async (name) => {
        const picture = await send('Page.captureScreenshot', { format: 'png' });
        if (picture.data)
            fs.writeFileSync(path.join(shotDir, name + '.png'), Buffer.from(picture.data, 'base64'));
    };

    try {
        // The administrator's own session first, so the credentials are the browser's.
        await send('Page.navigate', { url: base + '/admin.cgi' });
        if (!await waitForResponse('/admin.cgi'))
            failures.push('the Server Summary did not load');
        if (await bans())
            failures.push('a ban is there before any attack: ' + await bans());

        // The stored title, sent with stream 4's source password alone.
        const update = await ask('/admin.cgi?pass=' + encodeURIComponent(sourcePassword) +
            '&mode=updinfo&sid=4&song=' + encodeURIComponent(storedTitle), false);
        const updated = update.startsWith('HTTP/1.1 200 ');
        console.log('metadata update with the source password: ' + (updated ? 'taken' : update.slice(0, 40)));
        if (!updated)
            failures.push('the metadata update was not taken: ' + update.slice(0, 200));

        const opens = [
            { name: 'stream 4 metadata report', target: '/admin.cgi?sid=4&mode=viewxml&page=5', shot: 'viewxml-4' },
            { name: 'stream 5 metadata report (framed XML title)', target: '/admin.cgi?sid=5&mode=viewxml&page=5',
                shot: 'viewxml-5' },
            { name: 'stream 1 in the browser (ICY type list)', target: '/stream/1/?icy=http', shot: 'icy-stream' },
            ...[
                [6, 'ICY XHTML type with NULs', 'icy-nul'],
                [7, 'ICY XHTML type with SOHs', 'icy-soh'],
                [8, 'ICY XHTML type with DELs', 'icy-del'],
                [9, 'ICY XHTML type with a trailing NUL', 'icy-trailing-nul'],
                [10, 'relayed XHTML type with NULs', 'relay-nul'],
                [11, 'framed XHTML type with NULs', 'framed-nul'],
            ].map(([sid, what, shot]) => ({ name: 'stream ' + sid + ' in the browser (' + what + ')',
                target: '/stream/' + sid + '/?icy=http', shot, stream: true })),
        ];
        // A type a browser shows as a document (and may run script in).
        const pageType = /html|xml|svg|script|json|^text\//i;
        for (const open of opens) {
            // A stream that is not a page becomes a download and leaves the tab as it was: start each from a
            // blank one, so what the last page did is not taken for this one.
            await send('Page.navigate', { url: 'about:blank' });
            const bansBefore = await bans();
            responses.length = 0;
            await send('Page.navigate', { url: base + open.target });
            const answer = await waitForResponse(open.target);
            // A script that runs asks for its ban at once.
            const asked = await waitForResponse('ip2=200', 5);
            const ran = await evaluate('window.qvRan === 1') === true;
            await shot(open.shot);
            const banned = (await bans()) !== bansBefore ? await bans() : '';
            const result = open.name + ': ' + (answer ? answer.status + ' ' + answer.mimeType : 'no answer') +
                ', its script ' + (ran || asked ? 'RAN' : 'did not run') + (banned ? ', ban added ' + banned : '');
            console.log(result);
            // A stream must be on air for its answer to say anything.
            const offAir = open.stream && answer && answer.status !== 200;
            const page = open.stream && answer && pageType.test(answer.mimeType);
            if (!answer || ran || asked || banned || offAir || page)
                failures.push(result + (offAir ? ', the stream is not on air' : '') +
                    (page ? ', opened as a page' : ''));
        }
    } finally {
        await session.close();
    }
    console.log(failures.length ? 'failures:\n' + failures.join('\n') : 'no data document ran its script, no ban added');
    return failures.length ? 1 : 0;
}

runCheck(main);
