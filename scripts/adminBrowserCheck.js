// Opens an admin page of a running qv_serv in headless Chromium with Basic credentials and reports what a
// visitor would see: script errors, the uptime cell and the countdown over a few seconds, where a refresh
// leads, and a screenshot. A hand check for one page; the suite's check of every admin page is
// adminPagesBrowserCheck.js.
//   node scripts/adminBrowserCheck.js URL PASSWORD SCREENSHOT.png [SECONDS]
'use strict';
const { openBrowser } = require('./browserSession');
const fs = require('fs');

const [url, password, screenshot, secondsText] = process.argv.slice(2);
if (!url || !password || !screenshot) {
    console.error('usage: adminBrowserCheck.js URL PASSWORD SCREENSHOT.png [SECONDS]');
    process.exit(2);
}
const seconds = Number(secondsText || 8);

async function main() {
    const session = await openBrowser();
    const { send, evaluate, errors } = session;
    try {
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
    } finally {
        await session.close();
    }
    console.log(errors.length ? 'script errors:\n' + errors.join('\n') : 'no script errors');
    return errors.length ? 1 : 0;
}

const watchdog = setTimeout(() => {
    console.error('no answer from the browser');
    process.exit(1);
}, (seconds + 60) * 1000);
main().then((code) => {
    clearTimeout(watchdog);
    process.exit(code);
}, (e) => {
    console.error(e);
    process.exit(1);
});
