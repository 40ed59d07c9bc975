// Drives the authhash registration page of a running qv_serv in headless Chromium as an administrator
// would: the browser answers the server's Basic challenge itself, a stand-in directory on 127.0.0.1:PORT
// serves the lists (with CORS) and the authhash answers. Each page is opened by its link on the Server
// Summary. Create page: the lists load, the button enables
// once the choices are made, submitting shows Processing, then success. Update page: the check answer
// becomes the details form. Any script error fails; screenshots go to SHOTDIR.
//   node scripts/authhashPageBrowserCheck.js BASEURL PASSWORD PORT SHOTDIR
// The e2e suite runs it (make test installs node and chromium).
'use strict';
const { openBrowser } = require('./browserSession');
const fs = require('fs');
const http = require('http');
const path = require('path');

const [baseUrl, password, portText, shotDir] = process.argv.slice(2);
if (!baseUrl || !password || !portText || !shotDir) {
    console.error('usage: authhashPageBrowserCheck.js BASEURL PASSWORD PORT SHOTDIR');
    process.exit(2);
}
const createdHash = 'BrowserHash123456789';

// ---- the stand-in directory ----
const lists = {
    '/authutil_primarygenre': '<html><body><select id="prigenre"><option value="Select">Select</option>' +
        '<option value="Jazz">Jazz</option><option value="Rock">Rock</option></select></body></html>',
    '/authutil_secondarygenre': '<select id="subgenres"><option value="Select">Select</option>' +
        '<option value="Bebop">Bebop</option></select>',
    '/authutil_country': '<select id="country"><option value="Select">Select</option>' +
        '<option value="DE">Germany</option><option value="US">United States</option></select>',
    '/authutil_states': '<select id="states"><option value="Select">Select</option>' +
        '<option value="NY">New York</option></select>',
    '/authutil_languages': '<select id="language"><option value="Select">Select</option>' +
        '<option value="EN">English</option><option value="DE">German</option></select>',
    '/authutil_parentgenre': '',
    '/genrelookup': '',
};
const answers = {
    '/createauthhash': '<response><statusCode>200</statusCode><data><authhash>' + createdHash +
        '</authhash></data></response>',
    '/checkauthhash': '<response><statusCode>200</statusCode><data><authhash>' + createdHash +
        '</authhash><stationname>Checked &quot;Name&quot;</stationname><genre>Jazz</genre>' +
        '<website>http://example.org/</website><langid>EN</langid><countryiso>DE</countryiso>' +
        '</data></response>',
};
const seen = [];
const directory = http.createServer((req, res) => {
    const route = req.url.split('?')[0];
    seen.push(req.method + ' ' + route);
    const headers = { 'Access-Control-Allow-Origin': '*', 'Access-Control-Allow-Headers': '*',
        'Content-Type': 'text/html' };
    req.resume();
    req.on('end', () => {
        if (req.method === 'OPTIONS') {
            res.writeHead(204, headers);
            res.end();
        } else if (route in lists) {
            res.writeHead(200, headers);
            res.end(lists[route]);
        } else if (route in answers) {
            res.writeHead(200, { 'Content-Type': 'text/xml' });
            res.end(answers[route]);
        } else {
            res.writeHead(404, headers);
            res.end();
        }
    });
});

// ---- the browser ----
let session = null;
function finish(code, why) {
    if (why)
        console.log(why);
    directory.close();
    (session ? session.close() : Promise.resolve()).then(() => process.exit(code));
}
setTimeout(() => finish(1, 'watchdog: the check did not end'), 120 * 1000);

directory.listen(Number(portText), '127.0.0.1', () => {
    openBrowser('1100,800').then((s) => {
        session = s;
        return run();
    }).catch((e) => finish(1, 'failed: ' + (e && e.stack ? e.stack : e)));
});

async function run() {
    const { send, evaluate, errors } = session;
    const waitFor = async (what, expression) => {
        for (let i = 0; i < 200; ++i) {
            if (await evaluate(expression))
                return;
            await new Promise((ok) => setTimeout(ok, 100));
        }
        throw new Error('never happened: ' + what + '\nstatus: ' +
            await evaluate('(document.getElementById("status")||{}).innerHTML'));
    };
    const shot = async (name) => {
        const s = await send('Page.captureScreenshot', { format: 'png' });
        fs.writeFileSync(path.join(shotDir, name), Buffer.from(s.data, 'base64'));
    };

    // The server's Basic challenge, answered as a browser with saved credentials does.
    await session.answerBasicChallenges('admin', password);

    // The Server Summary's authhash link, as the administrator opens the page: it carries the page's action
    // token, without which a browser's "register" is refused.
    const openFromSummary = async (label) => {
        await send('Page.navigate', { url: baseUrl + '/admin.cgi' });
        await waitFor('the Server Summary link ' + label, '[].some.call(document.querySelectorAll("a"),' +
            'function(a){return a.textContent==' + JSON.stringify(label) + ';})');
        await evaluate('[].filter.call(document.querySelectorAll("a"),function(a){return a.textContent==' +
            JSON.stringify(label) + ';})[0].click()');
    };

    // Create.
    await openFromSummary('Create Authhash');
    await waitFor('the create page', 'document.title=="Quorvane Authhash Management"');
    await waitFor('the lists', '!!document.getElementById("prigenre")&&!!document.getElementById("country")' +
        '&&!!document.getElementById("language")&&checking>=3');
    const before = await evaluate('document.getElementById("confirm").disabled');
    if (!before)
        throw new Error('the create button is enabled before the choices');
    await evaluate('(function(){var n=document.getElementById("stationname");n.value="Example Jazz Radio";' +
        'n.dispatchEvent(new Event("keyup"));var p=document.getElementById("prigenre");p.value="Jazz";' +
        'p.dispatchEvent(new Event("change"));var c=document.getElementById("country");c.value="DE";' +
        'c.dispatchEvent(new Event("change"));var l=document.getElementById("language");l.value="EN";' +
        'l.dispatchEvent(new Event("change"));return true;})()');
    await waitFor('the create button enabled', '!document.getElementById("confirm").disabled');
    await shot('create-filled.png');
    await evaluate('document.getElementById("confirm").click()');
    await waitFor('Processing or the outcome', '/Processing|Authhash was created/.test(' +
        'document.getElementById("status").innerHTML)');
    await waitFor('success', '/Authhash was created and saved to the configuration file/.test(' +
        'document.getElementById("status").innerHTML)');
    await shot('create-done.png');
    console.log('create: success shown');

    // Update: the check answer becomes the form.
    await openFromSummary('Update Authhash');
    await waitFor('the update form', '!!document.getElementById("stationname")&&' +
        'document.getElementById("confirm")&&document.getElementById("confirm").value=="Update Authhash"');
    const name = await evaluate('document.getElementById("stationname").value');
    if (name !== 'Checked "Name"')
        throw new Error('the update form shows the name ' + JSON.stringify(name));
    await waitFor('the lists on the update form', '!!document.getElementById("prigenre")&&checking>=3');
    await shot('update-form.png');
    console.log('update: the check answer is the form');

    if (!seen.includes('POST /createauthhash') || !seen.includes('POST /checkauthhash'))
        throw new Error('the directory saw ' + seen.join(', '));
    finish(errors.length ? 1 : 0, errors.length ? 'script errors:\n' + errors.join('\n') : 'no script errors');
}
