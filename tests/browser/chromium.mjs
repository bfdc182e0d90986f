// The system's headless Chromium for the browser tests, driven by playwright-core.
//
//   QIRO_CHROMIUM   the browser to drive (default: chromium on PATH)

import { accessSync, constants } from "node:fs";
import { delimiter, join } from "node:path";
import process from "node:process";
import { chromium } from "playwright-core";

const isRoot = typeof process.getuid === "function" && process.getuid() === 0;

// The system's browser only: a downloaded browser build is never used.
export function findChromium() {
    if (process.env.QIRO_CHROMIUM) return process.env.QIRO_CHROMIUM;
    for (const dir of (process.env.PATH || "").split(delimiter)) {
        for (const name of ["chromium", "chromium-browser"]) {
            const candidate = join(dir || ".", name);
            try {
                accessSync(candidate, constants.X_OK);
                return candidate;
            } catch {
                // not here; keep looking
            }
        }
    }
    return null;
}

/// Starts headless Chromium with nothing of its own on the network; null when there is
/// no browser.
export async function launchChromium() {
    const executablePath = findChromium();
    if (!executablePath) return null;
    return chromium.launch({
        executablePath,
        headless: true,
        // The sandbox needs an unprivileged user; as root Chromium refuses to start with it.
        chromiumSandbox: !isRoot,
        args: [
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
        ],
    });
}

/// Runs the async \p main of a test script and exits with the status it returns; a
/// failure it throws is printed under \p name and exits 1.
export function runScript(name, main) {
    main().then(
        (code) => process.exit(code),
        (error) => {
            console.error(`${name}: FAIL: ${error.stack || error}`);
            process.exit(1);
        },
    );
}
