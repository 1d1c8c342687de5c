// Checks our Web Push encryption against an independent implementation
// (http_ece) in both directions, through the push_ece tool.
//   node --test testing/node/ece_interop.test.js   (PUSH_ECE=path/to/push_ece)
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const ece = require('http_ece');

const tool = process.env.PUSH_ECE;
const b64u = (buf) => Buffer.from(buf).toString('base64url');
// Node gives the private scalar without its leading zero bytes (one key in
// 256 is short); the tool takes the fixed 32 bytes of the wire format.
const scalar = (ecdh) => {
  const k = ecdh.getPrivateKey();
  return Buffer.concat([Buffer.alloc(32 - k.length), k]);
};

function receiver() {
  const ecdh = crypto.createECDH('prime256v1');
  ecdh.generateKeys();
  return { ecdh, auth: crypto.randomBytes(16) };
}

const payloads = [
  'When I grow up, I want to be a watermelon',
  '',
  JSON.stringify({ kind: 'question', prompt: 'Déployer ? ✓', id: 'q_1' }),
  'x'.repeat(3993),
];

test('our messages decrypt with http_ece', () => {
  for (const p of payloads) {
    const r = receiver();
    const out = execFileSync(tool, ['encrypt', b64u(r.ecdh.getPublicKey()), b64u(r.auth)], { input: p });
    const msg = Buffer.from(out.toString().trim(), 'base64url');
    assert.ok(msg.length <= 4096);
    const plain = ece.decrypt(msg, { version: 'aes128gcm', privateKey: r.ecdh, authSecret: r.auth });
    assert.strictEqual(plain.toString(), p);
  }
});

test('http_ece messages decrypt with ours', () => {
  for (const p of payloads) {
    const r = receiver();
    const sender = crypto.createECDH('prime256v1');
    sender.generateKeys();
    const msg = ece.encrypt(Buffer.from(p), {
      version: 'aes128gcm', privateKey: sender, dh: r.ecdh.getPublicKey(), authSecret: r.auth, rs: 4096,
    });
    const out = execFileSync(tool, ['decrypt', b64u(scalar(r.ecdh)), b64u(r.auth)], { input: b64u(msg) });
    assert.strictEqual(out.toString(), p);
  }
});

test('a tampered message is refused', () => {
  const r = receiver();
  const out = execFileSync(tool, ['encrypt', b64u(r.ecdh.getPublicKey()), b64u(r.auth)], { input: 'hello' });
  const msg = Buffer.from(out.toString().trim(), 'base64url');
  msg[msg.length - 1] ^= 1;
  assert.throws(() => ece.decrypt(msg, { version: 'aes128gcm', privateKey: r.ecdh, authSecret: r.auth }));
});
