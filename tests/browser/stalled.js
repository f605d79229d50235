// A document already at a machine that then faulted: the screen offers to
// print it somewhere else; the first machine had printed some pages, so the
// person is asked before it is printed again in full.
'use strict';
const { scenario, check } = require('./lib');

scenario('stalled', async (t) => {
  const { page } = t;
  await page.goto(t.base + '/panel/?printer=lobby');
  await t.signInWithPin('1234');
  await t.see('A document is waiting on a printer that needs attention.');
  await t.shots('documents-stalled');

  await page.click('#print-elsewhere');
  await t.see('Your print job is paused.');
  await t.exactText('#fault-title', 'Out of paper — check the printer display');
  await t.shots('fault-sent');
  await page.locator('#alternates .alt .btn').first().click();

  await t.exactText('#dialog-title', 'Some pages have already printed');
  const body = await page.locator('#dialog-body').innerText();
  check(/^\d+ pages already printed on Lobby copier\. Print the whole document again on First floor · Annex printer\?$/.test(body),
    `the question: ${body}`);
  await t.shots('reprint-question');
  await page.click('#dialog-ok');
  await t.see('Documents sent to printer');
  await t.exactText('#result-line', '1 document sent to First floor · Annex printer. Printing continues after you log out.');
});
