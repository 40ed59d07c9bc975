// The throw-away Chromium profile the browser checks run in: made in the temporary folder, removed once the
// browser has exited. Shared by the check scripts beside it.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

function makeProfile() {
    return fs.mkdtempSync(path.join(os.tmpdir(), 'qv_browser_'));
}

// The browser's helper processes may still be writing into the profile as the main one exits: retry, and
// never let the clean-up decide a check's outcome.
function removeProfile(profile) {
    try {
        fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (err) {
        console.error('could not remove the browser profile ' + profile + ': ' + err.code);
    }
}

module.exports = { makeProfile, removeProfile };
