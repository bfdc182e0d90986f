// The login flow in a real browser: headless Chromium, driven by playwright-core,
// against a server that is already running.
//
// Settings (environment):
//   QIRO_E2E_BASE_URL   where the server listens (default http://127.0.0.1:8080)
//   QIRO_E2E_LOGIN      an account that exists (default alice)
//   QIRO_E2E_PASSWORD   its password (default alice-password)
//   QIRO_CHROMIUM       the browser to drive (default: chromium on PATH)
//   QIRO_E2E_EXPECT_CSP 1: the pages must come with a Content-Security-Policy (as through
//                       the shipped nginx site), and a violation staged at the end must be
//                       reported, so that the check for none can be trusted
//
// A Content-Security-Policy violation reported by the browser fails the step it happened in.
//
// Exits 0 when every step passes; otherwise prints the failing step and exits 1.

import process from "node:process";
import { launchChromium, runScript } from "./chromium.mjs";

const baseURL = (process.env.QIRO_E2E_BASE_URL || "http://127.0.0.1:8080").replace(/\/+$/, "");
const login = process.env.QIRO_E2E_LOGIN || "alice";
const password = process.env.QIRO_E2E_PASSWORD || "alice-password";
const wrongNotice = "Wrong username or password";
const sessionCookie = "morvek_web_session";
const expectCSP = process.env.QIRO_E2E_EXPECT_CSP === "1";

class StepFailure extends Error {}

function check(condition, message) {
    if (!condition) throw new StepFailure(message);
}

function pathOf(page) {
    return new URL(page.url()).pathname;
}

async function noticeTexts(page) {
    return page.locator('[role="alert"]').allInnerTexts();
}

async function submitLogin(page, name, secret) {
    await page.fill('input[name="login"]', name);
    await page.fill('input[name="password"]', secret);
    await Promise.all([
        page.waitForNavigation({ waitUntil: "load" }),
        page.click('form[action="/login"] [type="submit"]'),
    ]);
}

const steps = [
    [
        "first visit shows the login form without a notice",
        async (page) => {
            const response = await page.goto(baseURL + "/");
            check(response && response.status() === 200, `GET / answered ${response?.status()}`);
            check((await page.locator('form[action="/login"][method="post"]').count()) === 1,
                "no form posting to /login");
            for (const [field, autocomplete] of [["login", "username"], ["password", "current-password"]]) {
                const input = page.locator(`input[name="${field}"]`);
                check((await input.count()) === 1, `no input named ${field}`);
                check((await input.getAttribute("autocomplete")) === autocomplete,
                    `input ${field} lacks autocomplete="${autocomplete}"`);
                const id = await input.getAttribute("id");
                check(id && (await page.locator(`label[for="${id}"]`).count()) === 1,
                    `input ${field} has no label`);
            }
            const focused = await page.evaluate(() => document.activeElement?.getAttribute("name"));
            check(focused === "login", `focus is on ${focused}, not on the login field`);
            const notices = await noticeTexts(page);
            check(notices.length === 0, `unexpected notice on a first visit: ${JSON.stringify(notices)}`);
        },
    ],
    [
        "a wrong password comes back to / with the notice",
        async (page) => {
            await submitLogin(page, login, password + "-wrong");
            check(pathOf(page) === "/", `landed on ${pathOf(page)}, expected /`);
            const notices = await noticeTexts(page);
            check(notices.length === 1 && notices[0].trim() === wrongNotice,
                `notice is ${JSON.stringify(notices)}, expected ["${wrongNotice}"]`);
        },
    ],
    [
        "reloading / shows the notice no more",
        async (page) => {
            await page.reload();
            const notices = await noticeTexts(page);
            check(notices.length === 0, `notice still shown: ${JSON.stringify(notices)}`);
        },
    ],
    [
        "the right password lands on /mypage with the account's page",
        async (page) => {
            await submitLogin(page, login, password);
            check(pathOf(page) === "/mypage", `landed on ${pathOf(page)}, expected /mypage`);
            const heading = (await page.locator("h1").innerText()).trim();
            check(heading.includes(login), `heading "${heading}" does not name ${login}`);
            // Right after a login there is always a previous one to show (the current
            // one on a first login): its time prints like 2014-10-01 13:05:00 +0900 JST.
            const text = await page.locator("main").innerText();
            check(/last login/i.test(text), `no last-login section on the page:\n${text}`);
            // Whole seconds and the zone's name once: 2014-10-01 13:05:00 JST.
            check(/\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Za-z+-][\w+-]*\n/.test(text + "\n"),
                `no login time on the page:\n${text}`);
            check(!/[+-]\d{4} [A-Z]/.test(text), `the zone is written twice:\n${text}`);
            const cookies = await page.context().cookies(baseURL);
            check(cookies.some((c) => c.name === sessionCookie),
                `the browser holds no ${sessionCookie} cookie`);
        },
    ],
    [
        "back on / the form shows no notice",
        async (page) => {
            await page.goto(baseURL + "/");
            check(pathOf(page) === "/", `landed on ${pathOf(page)}, expected /`);
            const notices = await noticeTexts(page);
            check(notices.length === 0, `notice shown: ${JSON.stringify(notices)}`);
        },
    ],
    [
        "the session cookie still opens /mypage",
        async (page) => {
            await page.goto(baseURL + "/mypage");
            check(pathOf(page) === "/mypage", `redirected to ${pathOf(page)}, expected to stay on /mypage`);
        },
    ],
    [
        "Log out ends the login and lands on the form",
        async (page) => {
            await Promise.all([
                page.waitForNavigation(),
                page.click('form[action="/logout"] [type="submit"]'),
            ]);
            check(pathOf(page) === "/", `landed on ${pathOf(page)}, expected /`);
            await page.goto(baseURL + "/mypage");
            check(pathOf(page) === "/", `/mypage still open after logging out (on ${pathOf(page)})`);
        },
    ],
];

async function main() {
    const browser = await launchChromium();
    if (!browser) {
        console.error("login_flow: FAIL: no chromium on PATH (set QIRO_CHROMIUM)");
        return 1;
    }
    try {
        const context = await browser.newContext();
        const page = await context.newPage();
        page.setDefaultTimeout(15000);
        // Every file the pages pull in (stylesheet, icons) must exist on the server.
        const broken = [];
        page.on("response", (r) => {
            if (r.url().startsWith(baseURL) && r.status() >= 400) broken.push(`${r.status()} ${r.url()}`);
        });
        // What the policy refused, from the page's own event and from the console, where
        // Chromium also reports a refusal the event misses (frame-ancestors, for one).
        const refused = [];
        await page.exposeFunction("qiroPolicyViolation", (what) => refused.push(what));
        await page.addInitScript(() => {
            document.addEventListener("securitypolicyviolation", (e) =>
                window.qiroPolicyViolation(`${e.effectiveDirective} refused ${e.blockedURI || "inline"}`));
        });
        page.on("console", (m) => {
            if (m.type() === "error" && /Content Security Policy/i.test(m.text())) refused.push(m.text());
        });
        const policies = [];
        page.on("response", (r) => {
            if (r.request().resourceType() === "document")
                policies.push(r.headers()["content-security-policy"] || "");
        });
        for (const [name, run] of steps) {
            try {
                await run(page);
                check(broken.length === 0, `failed requests: ${broken.join(", ")}`);
                check(refused.length === 0, `the page broke its policy: ${refused.join("; ")}`);
                check(!expectCSP || policies.every((p) => p !== ""),
                    "a page came without a Content-Security-Policy");
            } catch (error) {
                console.error(`login_flow: FAIL at "${name}": ${error.message}`);
                return 1;
            }
            console.log(`login_flow: ok - ${name}`);
        }
        if (expectCSP) {
            // An inline style is what the policy refuses: it must be seen refused.
            await page.evaluate(() => {
                const style = document.createElement("style");
                style.textContent = "body { color: red; }";
                document.head.append(style);
            });
            await page.waitForTimeout(500);
            if (refused.length === 0) {
                console.error("login_flow: FAIL: a refused inline style went unreported");
                return 1;
            }
            console.log(`login_flow: ok - the policy's refusals are seen (${refused[0]})`);
        }
        console.log(`login_flow: PASS (${steps.length} steps against ${baseURL})`);
        return 0;
    } finally {
        await browser.close();
    }
}

runScript("login_flow", main);
