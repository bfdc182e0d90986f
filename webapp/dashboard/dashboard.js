// The operator's dashboard: reads /dashboard.json every few seconds and draws it as SVG.
// Every text from the service goes in as text, never as markup: addresses and logins
// come from clients.
"use strict";

const RefreshMillis = 5000;
const SvgNs = "http://www.w3.org/2000/svg";
// Request figures since this page opened: [seconds since epoch, total, micros total].
const samples = [];
const MaxSamples = 120;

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

function drawAttempts(minutes) {
    const chart = document.getElementById("attempts-chart");
    clear(chart);
    const left = 44, right = 950, top = 10, bottom = 210;
    const max = axisTop(Math.max(0, ...minutes.map((m) => m.succeeded + m.failed)));
    for (let i = 0; i <= 4; i++) {
        const y = bottom - ((bottom - top) * i) / 4;
        chart.appendChild(svg("line", { x1: left, x2: right, y1: y, y2: y }));
        chart.appendChild(svg("text", { x: left - 6, y: y + 4, "text-anchor": "end" }, String((max * i) / 4)));
    }
    const slot = (right - left) / Math.max(1, minutes.length);
    let failedTotal = 0, succeededTotal = 0;
    minutes.forEach((m, i) => {
        const x = left + i * slot + 1;
        const hFailed = ((bottom - top) * m.failed) / max;
        const hSucceeded = ((bottom - top) * m.succeeded) / max;
        failedTotal += m.failed;
        succeededTotal += m.succeeded;
        const bar = svg("g", { class: "minute", "data-minute": m.minute, "data-failed": m.failed, "data-succeeded": m.succeeded });
        bar.appendChild(svg("title", {}, `${m.minute}: ${m.failed} failed, ${m.succeeded} succeeded`));
        bar.appendChild(svg("rect", { class: "failed", x, width: slot - 2, y: bottom - hFailed, height: hFailed }));
        bar.appendChild(svg("rect", { class: "succeeded", x, width: slot - 2, y: bottom - hFailed - hSucceeded, height: hSucceeded }));
        chart.appendChild(bar);
        if (i % 10 === 0 || i === minutes.length - 1)
            chart.appendChild(svg("text", { x: x + slot / 2, y: bottom + 16, "text-anchor": "middle" }, m.minute.slice(11)));
    });
    chart.dataset.failed = failedTotal;
    chart.dataset.succeeded = succeededTotal;
}

function drawSpark(id, points, unit) {
    const chart = document.getElementById(id);
    clear(chart);
    const left = 44, right = 452, top = 8, bottom = 100;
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
                const code = document.createElement("code");
                code.textContent = row[column];
                td.appendChild(code);
            } else {
                td.textContent = String(row[column]);
            }
            if (i === 0) td.className = "key";
        });
    }
}

function showStatus(data) {
    const status = document.getElementById("status");
    const problem = data.database_problem || data.state_problem;
    status.className = problem ? "problem" : "";
    if (!data.ready) status.textContent = "waiting for the first look at the database…";
    else if (problem) status.textContent = `database: ${problem}`;
    else status.textContent = `database ready · state of ${data.at}`;
}

function showRequests(data) {
    samples.push([Date.now() / 1000, data.requests_total, data.request_micros_total]);
    if (samples.length > MaxSamples) samples.shift();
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

refresh();
setInterval(refresh, RefreshMillis);
