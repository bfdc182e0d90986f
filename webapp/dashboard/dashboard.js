// The operator's dashboard: reads /dashboard.json every few seconds and draws it as SVG.
// Every text from the service goes in as text, never as markup: addresses and logins
// come from clients.
"use strict";

const RefreshMillis = 5000;
const SvgNs = "http://www.w3.org/2000/svg";
// Request figures since this page opened: [seconds since epoch, total, micros total].
const samples = [];
const MaxSamples = 120;
// The last hour's minutes as last read, to redraw the chart at a new width.
let lastMinutes = null;

function svg(name, attrs, text) {
    const el = document.createElementNS(SvgNs, name);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    if (text !== undefined) el.textContent = text;
    return el;
}

function clear(el) {
    while (el.firstChild) el.removeChild(el.firstChild);
}

// The largest of the figures rounded up to a readable axis top.
function axisTop(max) {
    if (max <= 0) return 1;
    const step = Math.pow(10, Math.floor(Math.log10(max)));
    for (const m of [1, 2, 5, 10]) if (m * step >= max) return m * step;
    return 10 * step;
}

// Sizes a chart's drawing to the width it is shown at, so that one unit is one pixel and
// its labels keep their font size on a phone; \p fallback when it is not laid out yet.
function fitWidth(chart, fallback, height) {
    const width = Math.round(chart.getBoundingClientRect().width) || fallback;
    chart.setAttribute("viewBox", `0 0 ${width} ${height}`);
    return width;
}

// The room a time label needs on the axis, in pixels.
const LabelRoom = 80;

// Every how many minutes the time axis has a label: the fewest that leaves room for one.
function labelEvery(slot) {
    for (const n of [5, 10, 15, 20, 30]) if (n * slot >= LabelRoom) return n;
    return 60;
}

function drawAttempts(minutes) {
    const chart = document.getElementById("attempts-chart");
    clear(chart);
    const width = fitWidth(chart, 960, 240);
    const left = 44, right = width - 10, top = 10, bottom = 210;
    const max = axisTop(Math.max(0, ...minutes.map((m) => m.succeeded + m.failed)));
    for (let i = 0; i <= 4; i++) {
        const y = bottom - ((bottom - top) * i) / 4;
        chart.appendChild(svg("line", { x1: left, x2: right, y1: y, y2: y }));
        chart.appendChild(svg("text", { x: left - 6, y: y + 4, "text-anchor": "end" }, String((max * i) / 4)));
    }
    const slot = (right - left) / Math.max(1, minutes.length);
    const every = labelEvery(slot);
    const last = minutes.length - 1;
    let failedTotal = 0, succeededTotal = 0;
    minutes.forEach((m, i) => {
        const x = left + i * slot + 1;
        const hFailed = ((bottom - top) * m.failed) / max;
        const hSucceeded = ((bottom - top) * m.succeeded) / max;
        failedTotal += m.failed;
        succeededTotal += m.succeeded;
        const bar = svg("g", { class: "minute", "data-minute": m.minute, "data-failed": m.failed, "data-succeeded": m.succeeded });
        bar.appendChild(svg("title", {}, `${m.minute}: ${m.failed} failed, ${m.succeeded} succeeded`));
        bar.appendChild(svg("rect", { class: "failed", x, width: Math.max(1, slot - 2), y: bottom - hFailed, height: hFailed }));
        bar.appendChild(svg("rect", { class: "succeeded", x, width: Math.max(1, slot - 2), y: bottom - hFailed - hSucceeded, height: hSucceeded }));
        chart.appendChild(bar);
        // The oldest and the newest minute are named at the chart's edges, clear of the
        // axis figures; a regular label too close to either gives way.
        const label = (attrs) => chart.appendChild(svg("text", { y: bottom + 16, ...attrs }, m.minute.slice(11)));
        if (i === last) label({ x: right, "text-anchor": "end" });
        else if (i === 0) label({ x: left, "text-anchor": "start" });
        else if (i % every === 0 && Math.min(i, last - i) * slot >= LabelRoom * 0.75)
            label({ x: x + slot / 2, "text-anchor": "middle" });
    });
    chart.dataset.failed = failedTotal;
    chart.dataset.succeeded = succeededTotal;
}

function drawSpark(id, points, unit) {
    const chart = document.getElementById(id);
    clear(chart);
    const left = 44, right = fitWidth(chart, 460, 120) - 8, top = 8, bottom = 100;
    const max = axisTop(Math.max(0, ...points));
    for (const f of [0, 0.5, 1]) {
        const y = bottom - (bottom - top) * f;
        chart.appendChild(svg("line", { x1: left, x2: right, y1: y, y2: y }));
        chart.appendChild(svg("text", { x: left - 6, y: y + 4, "text-anchor": "end" }, String(max * f)));
    }
    if (points.length < 2) {
        chart.appendChild(svg("text", { x: (left + right) / 2, y: 60, "text-anchor": "middle" }, "collecting…"));
        return;
    }
    const step = (right - left) / (MaxSamples - 1);
    const start = right - step * (points.length - 1);
    const coords = points.map((p, i) => `${start + i * step},${bottom - ((bottom - top) * p) / max}`);
    chart.appendChild(svg("polyline", { points: coords.join(" ") }));
    chart.dataset.last = points[points.length - 1].toFixed(3) + unit;
}

// The words of a shell command as the service writes it (words split by single spaces,
// quoted with '...' and \'), each with the spaces that follow it.
function shellWords(command) {
    const words = [];
    let word = "", quoted = false;
    for (let i = 0; i < command.length; i++) {
        const c = command[i];
        if (!quoted && c === " ") {
            if (word) words.push(word);
            word = "";
            words.push(" ");
            continue;
        }
        if (!quoted && c === "\\" && i + 1 < command.length) {
            word += c + command[++i];
            continue;
        }
        if (c === "'") quoted = !quoted;
        word += c;
    }
    if (word) words.push(word);
    return words;
}

// A command to paste: a line breaks only between its words, and a word wider than the
// box scrolls with it; the text is the command's, character for character.
function commandCode(command) {
    const code = document.createElement("code");
    for (const word of shellWords(command)) {
        if (word === " ") {
            code.appendChild(document.createTextNode(" "));
            continue;
        }
        const span = document.createElement("span");
        span.className = "word";
        span.textContent = word;
        code.appendChild(span);
    }
    return code;
}

function fillTable(id, rows, columns, emptyText) {
    const body = document.querySelector(`#${id} tbody`);
    clear(body);
    if (rows.length === 0) {
        const tr = body.insertRow();
        const td = tr.insertCell();
        td.colSpan = columns.length;
        td.className = "empty";
        td.textContent = emptyText;
        return;
    }
    for (const row of rows) {
        const tr = body.insertRow();
        columns.forEach((column, i) => {
            const td = tr.insertCell();
            if (column === "command") {
                td.appendChild(commandCode(row[column]));
            } else if (i === 0) {
                const value = document.createElement("span");
                value.className = "value-box";
                value.textContent = String(row[column]);
                td.appendChild(value);
            } else {
                td.textContent = String(row[column]);
            }
            if (i === 0) td.className = "key";
        });
    }
}

function two(n) {
    return String(n).padStart(2, "0");
}

// An RFC 3339 time of the service ("2025-01-03T12:53:07.123456789+01:00") in the
// browser's own zone, to the second, with that zone's offset: "2025-01-03 12:53:07 UTC+1".
function localTime(text) {
    const d = new Date(String(text).replace(/(\.\d{3})\d+/, "$1"));
    if (Number.isNaN(d.getTime())) return String(text);
    const offset = -d.getTimezoneOffset();
    const hours = Math.floor(Math.abs(offset) / 60), minutes = Math.abs(offset) % 60;
    const zone = offset === 0 ? "UTC"
        : `UTC${offset < 0 ? "-" : "+"}${hours}${minutes ? ":" + two(minutes) : ""}`;
    return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ` +
        `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())} ${zone}`;
}

function showStatus(data) {
    const status = document.getElementById("status");
    const problem = data.database_problem || data.state_problem;
    status.className = problem ? "problem" : "";
    if (!data.ready) status.textContent = "waiting for the first look at the database…";
    else if (problem) status.textContent = `database: ${problem}`;
    else {
        status.textContent = "database ready · state of ";
        const at = document.createElement("time");
        at.dateTime = data.at;
        at.textContent = localTime(data.at);
        status.appendChild(at);
    }
}

function drawRequests() {
    const rates = [], latencies = [];
    for (let i = 1; i < samples.length; i++) {
        const [t0, n0, u0] = samples[i - 1];
        const [t1, n1, u1] = samples[i];
        const dn = n1 - n0;
        rates.push(t1 > t0 ? dn / (t1 - t0) : 0);
        latencies.push(dn > 0 ? (u1 - u0) / dn / 1000 : 0);
    }
    if (rates.length) {
        document.getElementById("request-rate").textContent = rates[rates.length - 1].toFixed(1);
        document.getElementById("request-latency").textContent = latencies[latencies.length - 1].toFixed(2) + " ms";
    }
    drawSpark("rate-chart", rates, "/s");
    drawSpark("latency-chart", latencies, "ms");
}

function showRequests(data) {
    samples.push([Date.now() / 1000, data.requests_total, data.request_micros_total]);
    if (samples.length > MaxSamples) samples.shift();
    drawRequests();
    const outcomes = Object.entries(data.logins).map(([outcome, count]) => ({ outcome, count }));
    fillTable("outcomes", outcomes, ["outcome", "count"], "none");
    const refusals = Object.entries(data.refusals).map(([reason, count]) => ({ reason, count }));
    fillTable("refusals", refusals, ["reason", "count"], "none");
}

// A duration in seconds as the settings write one: "90s", "15m", "2h", "1d".
function duration(seconds) {
    for (const [unit, length] of [["d", 86400], ["h", 3600], ["m", 60]])
        if (seconds % length === 0) return `${seconds / length}${unit}`;
    return `${seconds}s`;
}

// The options of the rules the service runs with; each is 0 when it is off.
function showOptions(options) {
    const on = [];
    if (options.ban_cooloff_seconds) on.push(`bans end after ${duration(options.ban_cooloff_seconds)}`);
    if (options.lock_cooloff_seconds) on.push(`locks end after ${duration(options.lock_cooloff_seconds)}`);
    if (options.trusted_devices) on.push(`trusted devices, ${options.trusted_devices} failures each`);
    if (options.ban_ipv6_prefix) on.push(`IPv6 addresses banned by their /${options.ban_ipv6_prefix}`);
    if (options.trusted_addresses) on.push(`${options.trusted_addresses} trusted address entries`);
    document.getElementById("options").textContent = `Options: ${on.length ? on.join(" · ") : "none"}`;
}

async function refresh() {
    try {
        const answer = await fetch("/dashboard.json", { cache: "no-store" });
        if (!answer.ok) throw new Error(`status ${answer.status}`);
        const data = await answer.json();
        showStatus(data);
        showOptions(data.options);
        showRequests(data);
        if (data.ready) {
            lastMinutes = data.minutes;
            drawAttempts(data.minutes);
            document.getElementById("hour-note").textContent = data.minutes.length === 0
                ? "(reading the last hour…)"
                : data.hour_truncated ? "(the newest 200,000 attempts only)" : "";
            document.getElementById("banned-count").textContent = data.banned.length;
            document.getElementById("locked-count").textContent = data.locked.length;
            // "shown": the value with its control, bidirectional and non-UTF-8 bytes as
            // \xHH, written by the service, so that no value reorders or hides the page's
            // text; the command names the same bytes.
            fillTable("banned", data.banned, ["shown", "command"], "no address is banned");
            fillTable("locked", data.locked, ["shown", "command"], "no login is locked");
            fillTable("top-addresses", data.top_addresses, ["shown", "failures"], "no failures this hour");
            fillTable("top-logins", data.top_logins, ["shown", "failures"], "no failures this hour");
        }
        document.body.dataset.refreshed = String(Date.now());
    } catch (e) {
        const status = document.getElementById("status");
        status.className = "problem";
        status.textContent = `the service does not answer: ${e.message}`;
    }
}

// The charts are drawn at the width they are shown at: again when that changes.
let redrawPending = false;
window.addEventListener("resize", () => {
    if (redrawPending) return;
    redrawPending = true;
    requestAnimationFrame(() => {
        redrawPending = false;
        if (lastMinutes) drawAttempts(lastMinutes);
        drawRequests();
    });
});

refresh();
setInterval(refresh, RefreshMillis);
