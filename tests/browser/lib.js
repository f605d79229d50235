// What the release-screen scenarios share: Debian's Chromium, headless,
// driven by playwright-core with a fresh profile; a page that may talk to
// the server under test only (any other request fails the scenario);
// screenshots of a view at the three screen sizes; small checks.
//
// A scenario is a node script run by the C++ test harness with:
//   TP_URL      the server, e.g. http://127.0.0.1:40123
//   TP_SCREENS  folder for screenshots (made when missing)
// It exits 0 when every step held, 1 otherwise (after a screenshot of the
// failing moment, "<scenario>-failed.png").
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const SIZES = [
  { name: 'copier', width: 800, height: 480 },
  { name: 'tablet', width: 1024, height: 768 },
  { name: 'phone', width: 390, height: 844 },
];

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-default-apps', '--disable-dev-shm-usage'];

function env(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set`);
  return v;
}

// Runs body(t) with a fresh browser; t has the page and the helpers below.
async function scenario(name, body, options = {}) {
  const base = env('TP_URL');
  const screens = env('TP_SCREENS');
  fs.mkdirSync(screens, { recursive: true });
  fs.rmSync(path.join(screens, `${name}-failed.png`), { force: true });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tp-chromium-'));
  const problems = [];
  let context;
  let page;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.TP_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: SIZES[0].width, height: SIZES[0].height },
      locale: 'en-GB',
      timezoneId: 'Europe/London',
    });
    page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(options.timeout || 15000);
    // The screen talks to its own server only.
    await page.route('**/*', (route) => {
      const url = route.request().url();
      if (url.startsWith(base + '/')) return route.continue();
      problems.push(`request to another address: ${url}`);
      return route.abort();
    });
    page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));
    page.on('dialog', (d) => {
      problems.push(`browser dialog opened: ${d.type()} ${d.message()}`);
      d.dismiss().catch(() => {});
    });
    if (options.clock) await page.clock.install();

    const t = {
      page,
      context,
      screens,
      base,
      // The view area's visible text.
      async viewText() {
        return page.locator('#view').innerText();
      },
      // Waits until the view area shows the text.
      async see(text, where = '#view') {
        await page.locator(where).filter({ hasText: text }).first().waitFor({ state: 'visible' });
      },
      async notSee(text, where = '#view') {
        const n = await page.locator(where).filter({ hasText: text }).count();
        if (n) throw new Error(`did not expect "${text}" in ${where}`);
      },
      async exactText(selector, text) {
        await page.locator(selector).first().waitFor({ state: 'visible' });
        const got = (await page.locator(selector).first().innerText()).trim();
        if (got !== text) throw new Error(`${selector}: expected "${text}", got "${got}"`);
      },
      // Screenshots of the current view at each size, then back to the copier size.
      async shots(view) {
        for (const s of SIZES) {
          await page.setViewportSize({ width: s.width, height: s.height });
          await page.evaluate(() => window.scrollTo(0, 0));
          await page.waitForTimeout(120);
          await page.screenshot({ path: path.join(screens, `${view}-${s.name}-${s.width}x${s.height}.png`) });
        }
        await page.setViewportSize({ width: SIZES[0].width, height: SIZES[0].height });
      },
      async pin(digits) {
        for (const d of digits) await page.click(`#keys [data-key="${d}"]`);
      },
      async signInWithPin(digits) {
        await page.click('#use-pin');
        await t.pin(digits);
        await page.click('#key-ok');
        await page.locator('#logout').waitFor();
      },
      // A card reader types the number and Enter into whatever has the focus.
      async tapCard(number) {
        await page.keyboard.type(number);
        await page.keyboard.press('Enter');
      },
      // The document list entry with this name.
      doc(name) {
        return page.locator('#docs .doc').filter({ hasText: name }).first();
      },
      log(line) {
        console.log(`${name}: ${line}`);
      },
    };
    await body(t);
    if (problems.length) throw new Error(problems.join('\n'));
    console.log(`${name}: ok`);
  } catch (e) {
    console.error(`${name}: FAILED: ${e && e.stack ? e.stack : e}`);
    if (problems.length) console.error(problems.join('\n'));
    if (page) {
      try {
        await page.screenshot({ path: path.join(screens, `${name}-failed.png`) });
        console.error(`view text at the failure:\n${await page.locator('body').innerText()}`);
      } catch (ignored) { /* the page is gone */ }
    }
    process.exitCode = 1;
  } finally {
    if (context) await context.close().catch(() => {});
    fs.rmSync(profile, { recursive: true, force: true });
  }
}

function check(cond, what) {
  if (!cond) throw new Error(what);
}

module.exports = { scenario, check, env, SIZES };
