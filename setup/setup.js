// The setup page's form: checks the four settings, saves them with POST "config", then asks the server to
// start broadcasting with POST "runserver". Every request carries the token the server put in the page.
(function () {
    "use strict";

    function token() {
        var meta = document.querySelector('meta[name="qv-setup-token"]');
        return meta ? meta.getAttribute("content") : "";
    }

    function post(path, body, done) {
        var request = new XMLHttpRequest();
        request.open("POST", path + "?token=" + encodeURIComponent(token()), true);
        request.setRequestHeader("Content-Type", "application/x-www-form-urlencoded");
        request.onreadystatechange = function () {
            if (request.readyState === 4)
                done(request.status === 200, request.status === 400 ? request.responseText : "");
        };
        request.send(body);
    }

    function show(text) {
        document.getElementById("setupStatus").textContent = text;
    }

    function value(id) {
        return document.getElementById(id).value.trim();
    }

    function formBody(names) {
        return names.map(function (name) {
            return encodeURIComponent(name) + "=" + encodeURIComponent(value(name));
        }).join("&");
    }

    function save() {
        var port = parseInt(value("portbase"), 10);
        if (!(port >= 1 && port <= 65534))
            return show("The server port must be a number from 1 to 65534.");
        if (value("password") === "" || value("adminpassword") === "")
            return show("Both passwords are needed.");
        if (value("password") === value("adminpassword"))
            return show("The source and administrator passwords must differ.");
        if (!(parseInt(value("maxuser"), 10) >= 1))
            return show("The listener limit must be a number of at least 1.");
        if (token() === "")
            return show("This page was not opened from the address the server logged, so it cannot save.");

        show("Saving...");
        post("config", formBody(["portbase", "password", "adminpassword", "maxuser"]), function (saved, why) {
            if (!saved)
                return show(why ? "The settings were not saved: " + why
                                : "The settings could not be saved: see the server's log.");
            post("runserver", "", function (started) {
                show(started ? "Saved. The server is now starting on port " + port + "."
                             : "Saved, but the server did not start: see the server's log.");
            });
        });
    }

    function exit() {
        post("exit", "", function (stopped) {
            show(stopped ? "The server has now been stopped." : "The server could not be stopped.");
        });
    }

    window.addEventListener("load", function () {
        document.getElementById("saveButton").addEventListener("click", save);
        document.getElementById("exitButton").addEventListener("click", exit);
    });
})();
