// The technician's page in a real browser: Debian's chromium, driven by
// playwright-core. Logs in (a wrong password first), presses a cue's
// button, waits for the page's own view of the picture to change, reads a
// report, tries an action without the page's token, and takes screenshots
// (a laptop's window and a phone's). Prints what it did and saw as one
// JSON object; node browser_page.js MODULES URL PASSWORD CUE MISSING_CUE SHOTS_FOLDER
"use strict";

const [modules, url, password, cue, missingCue, shots] = process.argv.slice(2);
const { chromium } = require(`${modules}/playwright-core`);

async function main() {
    const seen = {};
    const browser = await chromium.launch({
        executablePath: "/usr/bin/chromium",
        args: ["--no-sandbox", "--disable-gpu"],
    });
    try {
        const laptop = await browser.newContext({ viewport: { width: 1280, height: 900 } });
        const page = await laptop.newPage();
        await page.goto(url);
        seen.loginAt = new URL(page.url()).pathname;
        await page.fill("#password", "not the password");
        await page.click("button[type=submit]");
        seen.wrongPassword = (await page.textContent("#note")).trim();
        await page.fill("#password", password);
        await page.click("button[type=submit]");
        await page.waitForSelector("button.cue");
        seen.pageAt = new URL(page.url()).pathname;
        seen.cues = await page.$$eval("button.cue", (buttons) => buttons.map((b) => b.dataset.cue));
        // The first state in, then the button.
        await page.waitForFunction(() => document.querySelector("#status dt") !== null);
        const before = await page.getAttribute("#picture", "src");
        const pressed = Date.now();
        await page.click(`button.cue[data-cue="${cue}"]`);
        await page.waitForFunction((c) => document.getElementById("answer").textContent === "carried out: " + c, cue);
        seen.answer = await page.textContent("#answer");
        await page.waitForFunction((old) => {
            const picture = document.getElementById("picture");
            return picture.getAttribute("src") !== old && picture.complete && picture.naturalWidth > 0;
        }, before);
        seen.viewChangedAfterMs = Date.now() - pressed;
        // The page's own view: its pixel near the top left corner.
        seen.viewPixel = await page.evaluate(() => {
            const picture = document.getElementById("picture");
            const canvas = document.createElement("canvas");
            canvas.width = picture.naturalWidth;
            canvas.height = picture.naturalHeight;
            const context = canvas.getContext("2d");
            context.drawImage(picture, 0, 0);
            return Array.from(context.getImageData(10, 10, 1, 1).data.slice(0, 3));
        });
        seen.lastText = await page.textContent("#texts tbody tr:first-child");
        // A cue whose picture is missing: its report on the page.
        await page.click(`button.cue[data-cue="${missingCue}"]`);
        await page.waitForFunction(() => !document.querySelector("#reports").textContent.includes("none")
                                          && document.querySelector("#reports li") !== null);
        seen.report = await page.textContent("#reports li:first-child");
        // An action without the token, from the page's own origin.
        seen.withoutToken = await page.evaluate(async (c) => (await fetch("/cue", {
            method: "POST", body: new URLSearchParams({ text: c }), credentials: "same-origin",
        })).status, cue);
        await page.screenshot({ path: `${shots}/page-laptop.png`, fullPage: true });
        const phone = await browser.newContext({
            viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true,
            storageState: await laptop.storageState(),
        });
        const small = await phone.newPage();
        await small.goto(url);
        await small.waitForSelector("button.cue");
        await small.waitForFunction(() => document.querySelector("#status dt") !== null);
        seen.phoneWidth = await small.evaluate(() => document.documentElement.scrollWidth);
        await small.screenshot({ path: `${shots}/page-phone.png`, fullPage: true });
    } finally {
        await browser.close();
    }
    console.log(JSON.stringify(seen));
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
