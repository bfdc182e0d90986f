// The operator's dashboard in a real browser: headless Chromium opens the private
// listener's page of a running server and checks that it shows what the database holds,
// then keeps a screenshot; then checks its layout at a phone's and a desktop's width in
// both colour schemes (dashboard_layout.mjs), with a screenshot of each beside the first.
//
// Settings (environment):
//   QIRO_DASH_URL         the dashboard (e.g. http://127.0.0.1:9464/)
//   QIRO_DASH_EXPECT      a JSON file: {"banned": [[address as shown, command]...],
//                         "locked": [[login as shown, command]...], "failed": n, "succeeded": n,
//                         "top_addresses": [[address, failures]...],
//                         "top_logins": [[login, failures]...],
//                         "options": the options line, "Options: none" when left out}
//   QIRO_DASH_SCREENSHOT  where the PNG goes; dashboard-<width>-<scheme>.png beside it
//   QIRO_CHROMIUM         the browser to drive (default: chromium on PATH)
//
// Exits 0 when the page matches; otherwise prints what differs and exits 1.

import { readFileSync } from "node:fs";
import { dirname } from "node:path";
import process from "node:process";
import { launchChromium, runScript } from "./chromium.mjs";
import { checkLayout } from "./dashboard_layout.mjs";

const url = process.env.QIRO_DASH_URL;
const expected = JSON.parse(readFileSync(process.env.QIRO_DASH_EXPECT, "utf8"));
const screenshot = process.env.QIRO_DASH_SCREENSHOT;

// The rows of a table's body as lists of cell texts.
async function rowsOf(page, id) {
    return page.$$eval(`#${id} tbody tr`, (rows) =>
        rows.filter((r) => !r.querySelector("td.empty"))
            .map((r) => Array.from(r.cells, (c) => c.textContent)));
}

async function chartTotals(page) {
    return page.$eval("#attempts-chart", (svg) => ({
        failed: Number(svg.dataset.failed),
        succeeded: Number(svg.dataset.succeeded),
        bars: svg.querySelectorAll("g.minute").length,
        drawn: svg.querySelectorAll("g.minute rect.failed[height]:not([height='0'])").length,
    }));
}

function same(a, b) {
    return JSON.stringify(a) === JSON.stringify(b);
}

async function main() {
    const browser = await launchChromium();
    if (!browser) {
        console.error("dashboard: FAIL: no chromium on PATH (set QIRO_CHROMIUM)");
        return 1;
    }
    try {
        const page = await browser.newPage({ viewport: { width: 1100, height: 1400 } });
        const origin = new URL(url).origin;
        const elsewhere = [];
        const broken = [];
        page.on("request", (r) => {
            if (!r.url().startsWith(origin)) elsewhere.push(r.url());
        });
        page.on("response", (r) => {
            if (r.status() >= 400) broken.push(`${r.status()} ${r.url()}`);
        });
        const scriptErrors = [];
        page.on("pageerror", (e) => scriptErrors.push(e.message));
        await page.goto(url, { waitUntil: "load" });

        // The page refreshes itself; the service's background look at the database comes
        // within a few seconds. Wait for the lists, then compare everything.
        let seen = {};
        const until = Date.now() + 30000;
        for (;;) {
            seen = {
                banned: await rowsOf(page, "banned"),
                locked: await rowsOf(page, "locked"),
                top_addresses: await rowsOf(page, "top-addresses"),
                top_logins: await rowsOf(page, "top-logins"),
                chart: await chartTotals(page).catch(() => null),
            };
            const want = {
                banned: expected.banned,
                locked: expected.locked,
                top_addresses: expected.top_addresses.map(([k, n]) => [k, String(n)]),
                top_logins: expected.top_logins.map(([k, n]) => [k, String(n)]),
            };
            const listsMatch = Object.keys(want).every((k) => same(seen[k], want[k]));
            const chartMatches = seen.chart && seen.chart.failed === expected.failed &&
                seen.chart.succeeded === expected.succeeded;
            if (listsMatch && chartMatches) break;
            if (Date.now() > until) {
                console.error("dashboard: FAIL: the page does not show what the database holds");
                console.error(`  expected ${JSON.stringify({ ...want, failed: expected.failed, succeeded: expected.succeeded })}`);
                console.error(`  shown    ${JSON.stringify(seen)}`);
                return 1;
            }
            await page.waitForTimeout(500);
        }
        const problems = [];
        if (seen.chart.bars !== 60) problems.push(`${seen.chart.bars} minutes in the chart, not 60`);
        if (seen.chart.drawn < 1) problems.push("no failed bar is drawn");
        // Addresses and logins are client input: a tag in one must show as text.
        if ((await page.$$("#banned img, #top-addresses img, #locked img")).length)
            problems.push("a value from a client became markup");
        const status = await page.textContent("#status");
        if (!status.startsWith("database ready")) problems.push(`status line: ${status}`);
        const options = await page.textContent("#options");
        if (options !== (expected.options ?? "Options: none")) problems.push(`options line: ${options}`);
        const reasons = (await rowsOf(page, "refusals")).map(([reason]) => reason);
        if (!same(reasons, ["banned", "cooloff", "device", "locked"]))
            problems.push(`refusal reasons: ${reasons.join(", ")}`);
        if (elsewhere.length) problems.push(`requests outside the listener: ${elsewhere.join(", ")}`);
        if (broken.length) problems.push(`failed requests: ${broken.join(", ")}`);
        if (scriptErrors.length) problems.push(`script errors: ${scriptErrors.join("; ")}`);
        // A second refresh gives the request figures a rate.
        await page.waitForFunction(() => document.getElementById("request-rate").textContent !== "–",
            null, { timeout: 15000 }).catch(() => problems.push("no request rate after two refreshes"));
        await page.screenshot({ path: screenshot, fullPage: true });
        problems.push(...await checkLayout(browser, url, dirname(screenshot)));
        if (problems.length) {
            console.error(`dashboard: FAIL: ${problems.join("; ")}`);
            return 1;
        }
        console.log(`dashboard: PASS (${seen.banned.length} banned, ${seen.locked.length} locked, ` +
            `${expected.failed} failed and ${expected.succeeded} succeeded; screenshot ${screenshot})`);
        return 0;
    } finally {
        await browser.close();
    }
}

runScript("dashboard", main);
