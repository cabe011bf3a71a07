// Keeps the technician's page open in Debian's chromium, as a technician
// leaves it open in a tab, until killed: node open_page.js MODULES URL
"use strict";

const [modules, url] = process.argv.slice(2);
const { chromium } = require(`${modules}/playwright-core`);

(async () => {
    const browser = await chromium.launch({ executablePath: "/usr/bin/chromium",
                                            args: ["--no-sandbox", "--disable-gpu"] });
    const page = await browser.newPage();
    for (;;) {
        try {
            await page.goto(url);
            await page.waitForSelector("#status dt", { timeout: 5000 });
            break;
        } catch (error) {
            await new Promise((done) => setTimeout(done, 500));
        }
    }
    console.log("open");
    process.on("SIGTERM", async () => {
        await browser.close();
        process.exit(0);
    });
})();
