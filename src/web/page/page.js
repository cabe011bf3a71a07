// The technician's page: the exhibit's state, held for by a long poll
// (answered at the next change, or after 25 s), the picture fetched again
// when it changed, the buttons sent with the page's token.
"use strict";

const token = document.querySelector('meta[name="veltrano-token"]').content;
let version = 0;

function post(path, fields) {
    return fetch(path, {
        method: "POST",
        headers: { "X-Veltrano-Token": token, "Content-Type": "application/x-www-form-urlencoded" },
        body: new URLSearchParams(fields),
        credentials: "same-origin",
    });
}

function cell(row, text) {
    const td = document.createElement("td");
    td.textContent = text;
    row.appendChild(td);
}

// A status value as a line: a nested one's parts ("text 7, source web"),
// times in local time.
function said(value) {
    if (value === null || value === undefined)
        return "-";
    if (typeof value === "object")
        return Object.entries(value).map(([name, part]) => name + " " + said(part)).join(", ");
    if (typeof value === "string" && /^\d{4}-\d\d-\d\dT/.test(value))
        return new Date(value).toLocaleString();
    return String(value);
}

function localTime(iso) {
    return iso ? new Date(iso).toLocaleTimeString() : "";
}

function show(state) {
    version = state.version;
    document.getElementById("picture").src = "/picture.jpg?v=" + version;
    const lamps = document.getElementById("lamps");
    lamps.replaceChildren(...state.lamps.map((lamp) => {
        const span = document.createElement("span");
        span.className = "lamp";
        const light = document.createElement("i");
        light.style.background = lamp.colour;
        span.append(light, lamp.name);
        return span;
    }));
    const rows = document.querySelector("#texts tbody");
    rows.replaceChildren(...state.texts.map((text) => {
        const row = document.createElement("tr");
        cell(row, localTime(text.at));
        cell(row, text.text);
        cell(row, text.source);
        cell(row, text.kind);
        return row;
    }));
    const reports = document.getElementById("reports");
    reports.replaceChildren(...state.reports.map((report) => {
        const item = document.createElement("li");
        item.textContent = localTime(report.at) + " " + report.line;
        return item;
    }));
    if (!state.reports.length) {
        const item = document.createElement("li");
        item.textContent = "none";
        reports.appendChild(item);
    }
    const status = document.getElementById("status");
    status.replaceChildren();
    for (const [name, value] of Object.entries(state.status)) {
        const term = document.createElement("dt");
        term.textContent = name;
        const detail = document.createElement("dd");
        detail.textContent = said(value);
        status.append(term, detail);
    }
    document.getElementById("show").textContent = state.status.show ? "· " + state.status.show : "";
}

async function follow() {
    for (;;) {
        try {
            const answer = await fetch("/state?after=" + version, { credentials: "same-origin" });
            if (answer.status === 401) {
                location.href = "/login";
                return;
            }
            if (answer.ok)
                show(await answer.json());
            else
                await new Promise((done) => setTimeout(done, 2000));
        } catch (error) {
            await new Promise((done) => setTimeout(done, 2000));
        }
    }
}

for (const button of document.querySelectorAll("button.cue")) {
    button.addEventListener("click", async () => {
        const said = document.getElementById("answer");
        said.textContent = "…";
        const answer = await post("/cue", { text: button.dataset.cue });
        const body = answer.headers.get("Content-Type").startsWith("application/json")
            ? await answer.json() : { ok: false, cause: await answer.text() };
        said.textContent = body.ok ? "carried out: " + button.dataset.cue
                                   : "not carried out: " + body.cause;
    });
}

document.getElementById("check").addEventListener("click", async () => {
    const table = document.getElementById("check-table");
    table.textContent = "checking…";
    table.textContent = await (await fetch("/check", { credentials: "same-origin" })).text();
});

const logout = document.getElementById("logout");
if (logout)
    logout.addEventListener("click", async () => {
        await post("/logout", {});
        location.href = "/login";
    });

follow();
