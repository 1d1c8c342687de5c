// The screenshot script keeps working: it runs against the real server
// into a temporary directory.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { shoot } = require('./screenshots');

test('screenshots of sign-in, inbox and a question, light and dark', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillpost-shots-'));
  try {
    const { written } = await shoot(dir);
    assert.deepStrictEqual(written.map((f) => path.basename(f)).sort(), [
      'busy-dark.png', 'busy-light.png', 'inbox-dark.png', 'inbox-light.png', 'question-dark.png', 'question-light.png', 'signin-dark.png', 'signin-light.png',
    ]);
    for (const f of written) {
      const png = fs.readFileSync(f);
      assert.strictEqual(png.subarray(1, 4).toString(), 'PNG');
      assert.strictEqual(png.readUInt32BE(16), 390);
      assert.strictEqual(png.readUInt32BE(20), 844);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
