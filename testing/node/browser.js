// Debian's Chromium driven by playwright-core: never a downloaded browser.
'use strict';
const { chromium } = require('playwright-core');

function launch() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu'],
  });
}

// axe-core's serious and critical findings on the page, as text.
async function axeFindings(page) {
  const axe = require('axe-core');
  // The page's policy forbids inline script; evaluate runs outside it.
  await page.evaluate(axe.source);
  const found = await page.evaluate(async () => (await globalThis.axe.run()).violations);
  return found.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.impact} ${v.id}: ${v.nodes.map((n) => n.html).join(' | ')}`);
}

module.exports = { launch, axeFindings };
