// The whole road at the copier: the screen links itself to its machine,
// the person signs in with a PIN, finds the document printed to the hold
// queue with its page count and the picture of its first page (larger at
// a tap), releases it, and is shown where it went.
//   TP_DOC, TP_DOC_PAGES: the held document (the newest) and its pages.
//   TP_DOCS: how many documents are held, more than the copier's screen
//   shows at once: only the pictures of those on screen are asked for.
'use strict';
const { scenario, check, env } = require('./lib');

scenario('release', async (t) => {
  const { page } = t;
  const name = env('TP_DOC');
  const pages = env('TP_DOC_PAGES');
  const docs = Number(env('TP_DOCS'));
  const asked = new Set();
  page.on('request', (r) => {
    if (/\/api\/jobs\/\d+\/preview$/.test(r.url())) asked.add(r.url());
  });

  // Opened once without a machine: the picker links the screen.
  await page.goto(t.base + '/panel/');
  await t.see('Which machine is this screen next to?');
  await t.shots('picker');
  await page.locator('#view .btn').filter({ hasText: 'Lobby copier' }).click();
  await page.waitForURL(/\/panel\/\?printer=lobby$/);
  await t.see('Hello.');
  await t.see('Tap your card');
  await t.exactText('#machine', 'Ground floor · Lobby copier');
  await t.exactText('#status', 'Ready');
  await t.shots('signin');

  await page.click('#use-pin');
  await t.pin('123');
  await t.shots('pin');
  await t.pin('4');
  await page.click('#key-ok');
  await page.locator('#logout').waitFor();
  await t.exactText('#who', 'Anna Archer');

  const item = t.doc(name);
  await item.waitFor();
  const text = await item.innerText();
  check(text.includes(`${pages} pages`), `the document shows its page count: ${text}`);
  check(text.includes('Today') && text.includes('office'), `the document shows when and where it was printed: ${text}`);
  // The first page arrives in place of the file-type badge.
  const picture = item.locator('img.thumb');
  await picture.waitFor();
  const [w, h] = await picture.evaluate((img) => [img.naturalWidth, img.naturalHeight]);
  check(h === 400 && w > 250 && w < 300, `the picture is the A4 first page, 400 pixels high: ${w}x${h}`);
  const rows = page.locator('.doc');
  check((await rows.count()) === docs, `all ${docs} documents are listed`);
  await page.waitForTimeout(500);
  const seen = await page.evaluate(() => Array.prototype.filter.call(document.querySelectorAll('.doc .badge, .doc .thumb'), (e) => {
    const r = e.getBoundingClientRect();
    return r.bottom > 0 && r.top < window.innerHeight;
  }).length);
  check(seen < docs && asked.size === seen, `pictures asked for: ${asked.size}, for ${seen} pictures on screen of ${docs}`);
  for (let i = 0; i < docs; i++) {
    await rows.nth(i).scrollIntoViewIfNeeded();
    await rows.nth(i).locator('img.thumb').waitFor();
  }
  check(asked.size === docs, `every picture asked for once scrolled to: ${asked.size} of ${docs}`);
  await rows.first().scrollIntoViewIfNeeded();
  await t.shots('documents');
  await picture.click();
  await page.locator('#dialog-image').waitFor();
  await t.shots('preview');
  await page.click('#dialog-ok');
  check((await item.getAttribute('aria-checked')) === 'false', 'a tap on the picture does not choose the document');
  await item.click();
  await t.exactText('#summary', `1 document selected · ${pages} pages · ${pages} sheets`);
  await t.shots('documents-chosen');

  await page.click('#print');
  await t.see('Documents sent to printer');
  await t.exactText('#result-line', '1 document sent to Ground floor · Lobby copier. Printing continues after you log out.');
  await t.exactText('#countdown', 'Logging out in 20 seconds.');
  await t.shots('result');
  // A press anywhere stops the countdown: nobody is signed out meanwhile.
  await page.mouse.click(5, 300);
  await page.clock.fastForward(25000);
  await t.see('Documents sent to printer');
  check((await page.locator('#countdown').count()) === 0, 'the countdown is gone after a press');

  await page.click('#my-documents');
  await t.see('1 sent to the printer.');
  await t.shots('documents-sent');
  await page.click('#logout');
  await t.see('Hello.');
  check((await page.locator('#logout').count()) === 0, 'signed out');
}, { clock: true });
