// The dashboard's layout on a phone and on a desktop, in the light and the dark colour
// scheme: the page opened with its lists filled (by dashboard.mjs) at each width and
// scheme, a screenshot of each kept, and what a person would notice checked: a page wider
// than the screen, a command or an address broken inside a word, chart labels too small
// to read or on top of each other, text below 4.5:1 contrast, a dark scheme that looks
// like the light one, a header time that is not a readable date and time, no icon.
//
// The page is served here with a strict Content-Security-Policy added, so that anything
// inline it came to need would show as a refusal.

import { join } from "node:path";

export const Widths = [390, 1100];
export const Schemes = ["light", "dark"];
// A zone with a half-hour offset, so that a time shown in the wrong zone or with the
// offset cut to hours is seen.
const Zone = "Asia/Kolkata";
const ZoneLabel = "UTC+5:30";
const Policy = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; " +
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Runs in the page: what is wrong with its layout, as sentences, and the figures the
// scheme comparison needs.
function inspectPage() {
    const problems = [];
    const width = window.innerWidth;
    const scrollWidth = document.scrollingElement.scrollWidth;
    if (scrollWidth > width) problems.push(`the page is ${scrollWidth} px wide in a ${width} px window`);

    // Words of a command as a shell reads them, and of any other value as runs of
    // non-blanks; each must lie on one line.
    const shellWord = /(?:[^ '\\]|\\.|'[^']*')+/g;
    const blankless = /\S+/g;
    function rangeOf(element, start, end) {
        const range = document.createRange();
        const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
        let at = 0, started = false;
        for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const next = at + node.data.length;
            if (!started && start < next) {
                range.setStart(node, start - at);
                started = true;
            }
            if (started && end <= next) {
                range.setEnd(node, end - at);
                return range;
            }
            at = next;
        }
        return null;
    }
    function lines(range) {
        const tops = [];
        for (const r of range.getClientRects()) {
            if (r.width === 0) continue;
            if (!tops.some((t) => Math.abs(t - r.top) < 3)) tops.push(r.top);
        }
        return tops.length;
    }
    const boxes = [
        ...Array.from(document.querySelectorAll("td code"), (el) => [el, shellWord]),
        ...Array.from(document.querySelectorAll("td.key"), (el) => [el, blankless]),
    ];
    if (!document.querySelector("td code")) problems.push("no command is shown");
    for (const [element, words] of boxes) {
        const text = element.textContent;
        for (const m of text.matchAll(words)) {
            const range = rangeOf(element, m.index, m.index + m[0].length);
            if (range && lines(range) > 1) problems.push(`"${m[0]}" of "${text}" is broken across lines`);
        }
    }
    // Text wider than its box must scroll in it, not spill over its neighbours.
    for (const el of document.querySelectorAll("td, td *")) {
        const style = getComputedStyle(el);
        if (style.display === "inline" || el.scrollWidth <= el.clientWidth + 1) continue;
        if (!["auto", "scroll"].includes(style.overflowX))
            problems.push(`"${el.textContent}" spills out of its ${el.tagName.toLowerCase()}`);
    }

    // Chart labels: at least 10 px as shown, inside their chart, none over another.
    for (const chart of document.querySelectorAll("svg.chart, svg.spark")) {
        const scale = chart.getScreenCTM().a;
        const box = chart.getBoundingClientRect();
        const labels = Array.from(chart.querySelectorAll("text"));
        if (labels.length === 0) problems.push(`#${chart.id} has no labels`);
        const rects = labels.map((t) => t.getBoundingClientRect());
        labels.forEach((t, i) => {
            const size = parseFloat(getComputedStyle(t).fontSize) * scale;
            if (size < 10) problems.push(`#${chart.id} label "${t.textContent}" is ${size.toFixed(1)} px`);
            const r = rects[i];
            if (r.left < box.left - 1 || r.right > box.right + 1)
                problems.push(`#${chart.id} label "${t.textContent}" is cut by the chart's edge`);
            for (let j = 0; j < i; j++) {
                const o = rects[j];
                if (r.left < o.right && o.left < r.right && r.top < o.bottom && o.top < r.bottom)
                    problems.push(`#${chart.id} labels "${labels[j].textContent}" and "${t.textContent}" overlap`);
            }
        });
    }

    // Contrast of text against what is behind it (WCAG's relative luminance).
    function rgb(text) {
        const m = text.match(/rgba?\(([\d.]+), ([\d.]+), ([\d.]+)(?:, ([\d.]+))?\)/);
        return m ? { c: [m[1], m[2], m[3]].map(Number), a: m[4] === undefined ? 1 : Number(m[4]) } : null;
    }
    function luminance([r, g, b]) {
        const f = (v) => {
            v /= 255;
            return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    }
    function backgroundOf(el) {
        for (let e = el; e; e = e.parentElement) {
            const c = rgb(getComputedStyle(e).backgroundColor);
            if (c && c.a > 0) return c.c;
        }
        return [255, 255, 255];
    }
    const texts = "h1, h2, header p, .figure .label, .figure .value, caption, th, td, td code, " +
        ".legend, figcaption, svg text";
    let lowest = Infinity;
    for (const el of document.querySelectorAll(texts)) {
        if (!el.textContent.trim() || el.getClientRects().length === 0) continue;
        const style = getComputedStyle(el);
        const fg = rgb(el instanceof SVGElement ? style.fill : style.color);
        if (!fg) continue;
        const [a, b] = [luminance(fg.c), luminance(backgroundOf(el))];
        const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
        lowest = Math.min(lowest, ratio);
        if (ratio < 4.5)
            problems.push(`"${el.textContent.trim().slice(0, 40)}" (${el.tagName.toLowerCase()}) has contrast ${ratio.toFixed(2)}:1`);
    }

    const icon = document.querySelector("link[rel~='icon']");
    return {
        problems,
        background: getComputedStyle(document.body).backgroundColor,
        backgroundLuminance: luminance(backgroundOf(document.body)),
        lowestContrast: lowest,
        status: document.getElementById("status").textContent,
        icon: icon ? icon.href : null,
    };
}

// The header's time: a date and a time of day in the browser's zone, naming that zone,
// within a few minutes of now.
function timeProblem(status) {
    const m = status.match(/(\d{4}-\d{2}-\d{2}) (\d{2}:\d{2}:\d{2}) (UTC(?:([+-])(\d{1,2})(?::(\d{2}))?)?)/);
    if (!m) return `the header's time is not a date and time: "${status}"`;
    if (m[3] !== ZoneLabel) return `the header's time is given in ${m[3]}, the browser is in ${ZoneLabel}`;
    const offset = `${m[4]}${m[5].padStart(2, "0")}:${m[6] || "00"}`;
    const at = Date.parse(`${m[1]}T${m[2]}${offset}`);
    if (!(Math.abs(at - Date.now()) < 5 * 60 * 1000)) return `the header's time ${m[0]} is not now`;
    return null;
}

/// Opens \p url at each width and scheme, keeps a screenshot of each in \p dir
/// (dashboard-<width>-<scheme>.png) and returns what is wrong, as sentences.
export async function checkLayout(browser, url, dir) {
    const problems = [];
    const origin = new URL(url).origin;
    const backgrounds = {};
    for (const width of Widths) {
        for (const scheme of Schemes) {
            const where = `${width} px, ${scheme}`;
            const context = await browser.newContext({
                viewport: { width, height: 900 }, colorScheme: scheme, timezoneId: Zone,
            });
            try {
                await context.route(`${origin}/**`, async (route) => {
                    if (route.request().resourceType() !== "document") return route.continue();
                    const response = await route.fetch();
                    await route.fulfill({
                        response,
                        headers: { ...response.headers(), "content-security-policy": Policy },
                    });
                });
                const page = await context.newPage();
                const refused = [];
                page.on("console", (m) => {
                    if (m.type() === "error" && /Content Security Policy/i.test(m.text())) refused.push(m.text());
                });
                const errors = [];
                page.on("pageerror", (e) => errors.push(e.message));
                await page.goto(url, { waitUntil: "load" });
                await page.waitForFunction(() =>
                    document.getElementById("status").textContent.startsWith("database ready") &&
                    document.querySelectorAll("#attempts-chart g.minute").length > 0 &&
                    document.querySelector("#banned td code"), null, { timeout: 20000 });
                const seen = await page.evaluate(inspectPage);
                const shot = join(dir, `dashboard-${width}-${scheme}.png`);
                await page.screenshot({ path: shot, fullPage: true });
                for (const p of seen.problems) problems.push(`${where}: ${p}`);
                const time = timeProblem(seen.status);
                if (time) problems.push(`${where}: ${time}`);
                if (!seen.icon) {
                    problems.push(`${where}: the page names no icon (the browser's /favicon.ico is not served)`);
                } else if (!seen.icon.startsWith("data:")) {
                    const answer = await page.request.get(seen.icon);
                    const type = answer.headers()["content-type"] || "";
                    if (answer.status() !== 200 || !type.startsWith("image/"))
                        problems.push(`${where}: the icon ${seen.icon} answers ${answer.status()} ${type}`);
                }
                if (refused.length) problems.push(`${where}: the policy refused: ${refused.join("; ")}`);
                if (errors.length) problems.push(`${where}: script errors: ${errors.join("; ")}`);
                backgrounds[scheme] = seen;
                // The refusals are seen: an inline style is one.
                if (width === Widths[0] && scheme === Schemes[0]) {
                    await page.evaluate(() => {
                        const style = document.createElement("style");
                        style.textContent = "body { color: red; }";
                        document.head.append(style);
                    });
                    await page.waitForTimeout(300);
                    if (refused.length === 0) problems.push("an inline style under the policy went unreported");
                }
                // A window made narrower redraws the charts for its new width.
                if (width === Widths[1] && scheme === Schemes[0]) {
                    await page.setViewportSize({ width: Widths[0], height: 900 });
                    await page.waitForTimeout(300);
                    const narrowed = await page.evaluate(inspectPage);
                    for (const p of narrowed.problems) problems.push(`${width} px narrowed to ${Widths[0]} px: ${p}`);
                }
                console.log(`dashboard: ${where}: lowest contrast ${seen.lowestContrast.toFixed(2)}:1, ` +
                    `screenshot ${shot}`);
            } finally {
                await context.close();
            }
        }
        const { light, dark } = backgrounds;
        if (light && dark && !(dark.backgroundLuminance < light.backgroundLuminance && dark.background !== light.background))
            problems.push(`${width} px: the dark scheme's background ${dark.background} is not darker than ` +
                `the light one's ${light.background}`);
    }
    return problems;
}
