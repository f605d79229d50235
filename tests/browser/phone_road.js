// Release from a phone: the copier's screen (1024x768) shows a QR code
// beside the sign-in choices; the address in it, read from a screenshot by
// zbarimg, opens the phone page on two phones (390x844) at once. Both sign
// in with the same code at the same moment: one gets the documents, the
// other is told the code is no longer valid. The copier shows "Releasing
// from a phone…", the phone releases the document to the copier, both show
// the result, the phone's "Done" ends its session, and the used address
// opens nothing any more.
//   TP_DOC: the held document (anna's).
'use strict';
const path = require('path');
const { execFileSync } = require('child_process');
const { scenario, check, env } = require('./lib');

const PHONE = { width: 390, height: 844 };

scenario('phone', async (t) => {
  const { page: copier, context } = t;
  const name = env('TP_DOC');
  await copier.goto(t.base + '/panel/?printer=lobby');
  await t.see('Use your phone');
  await t.shots('phone-signin');
  await copier.setViewportSize({ width: 1024, height: 768 });
  const qr = copier.locator('#phone-qr');
  await qr.waitFor();
  const shot = path.join(t.screens, 'phone-qr.png');
  await qr.screenshot({ path: shot });
  const address = execFileSync('zbarimg', ['--quiet', '--raw', shot], { encoding: 'utf8' }).trim();
  check(address.startsWith(t.base + '/p/'), `the QR code holds the phone address: ${address}`);

  // Two phones open it; both send anna's PIN at once.
  const phones = [await context.newPage(), await context.newPage()];
  for (const p of phones) {
    await p.setViewportSize(PHONE);
    await p.goto(address);
    await p.locator('#tab-pin').click();
    await p.locator('#pin').fill('1234');
  }
  await phones[0].screenshot({ path: path.join(t.screens, 'phone-signin-phone-390x844.png') });
  await Promise.all(phones.map((p) => p.locator('#signin').click()));
  const won = await Promise.race(phones.map((p, i) =>
    p.locator('h1').filter({ hasText: 'Your documents' }).waitFor().then(() => i)));
  const phone = phones[won];
  const loser = phones[1 - won];
  await loser.locator('.error').filter({ hasText: 'This code is no longer valid' }).waitFor();

  // The copier meanwhile.
  await t.see('Releasing from a phone\u2026');
  await copier.screenshot({ path: path.join(t.screens, 'phone-busy-tablet-1024x768.png') });

  const item = phone.locator('#docs .doc').filter({ hasText: name }).first();
  await item.waitFor();
  await phone.screenshot({ path: path.join(t.screens, 'phone-documents-phone-390x844.png') });
  await item.click();
  await phone.locator('#print').click();
  await phone.locator('#result-title').filter({ hasText: 'Documents sent to printer' }).waitFor();
  const line = (await phone.locator('#result-line').innerText()).trim();
  check(line === '1 document sent to Ground floor \u00b7 Lobby copier. Printing continues after you log out.', `phone result: ${line}`);
  await phone.screenshot({ path: path.join(t.screens, 'phone-result-phone-390x844.png') });

  // The copier shows the same result screen.
  await t.see('Documents sent to printer');
  await t.exactText('#result-line', line);
  await copier.screenshot({ path: path.join(t.screens, 'phone-result-tablet-1024x768.png') });
  await copier.click('#result-done');
  await t.see('Use your phone');

  await phone.locator('#done').click();
  await phone.locator('h1').filter({ hasText: 'Done' }).waitFor();

  // The used address opens nothing any more.
  await phone.goto(address);
  await phone.locator('.error').filter({ hasText: 'This code is no longer valid' }).waitFor();
});
