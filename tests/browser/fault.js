// The machine has a fault when the person releases: nothing is sent, the
// screen says what is wrong and offers the alternate, and the document is
// moved there. The result screen then signs out by itself after 20 s.
'use strict';
const { scenario, check, env } = require('./lib');

scenario('fault', async (t) => {
  const { page } = t;
  const name = env('TP_DOC');
  await page.goto(t.base + '/panel/?printer=lobby');
  await t.signInWithPin('1234');
  await t.doc(name).click();
  await page.click('#print');

  await t.exactText('#fault-title', 'Out of paper — check the printer display');
  await t.see("Your documents haven't been sent. They're still here.");
  const alt = page.locator('#alternates .alt').first();
  const altText = await alt.innerText();
  check(altText.includes('First floor · Annex printer') && altText.includes('Ready'), `the alternate: ${altText}`);
  await t.shots('fault');

  await alt.locator('.btn').click();
  await t.see('Documents sent to printer');
  await t.exactText('#result-line', '1 document sent to First floor · Annex printer. Printing continues after you log out.');
  await page.clock.runFor(21000);
  await t.see('Hello.');
  check((await page.locator('#logout').count()) === 0, 'the countdown signed the person out');
}, { clock: true });
