// Cuts the fuzz target's raw seeds (a JUMBF store, a claim's CBOR, a COSE_Sign1) out of a
// signed fixture, so that mutations start from each reader's own input. Node built-ins only.
//   node seeds.mjs FIXTURE.jpg OUT_DIR [PREFIX]
import fs from 'node:fs';
import path from 'node:path';

const [fixture, outDir, prefix = ''] = process.argv.slice(2);
const buf = fs.readFileSync(fixture);
const at = buf.indexOf('jumb') - 4;
const found = {};
(function walk(s, e) {
  for (let p = s; p + 8 <= e;) {
    const len = buf.readUInt32BE(p);
    if (len < 8 || p + len > e) throw new Error('bad box');
    if (buf.toString('latin1', p + 4, p + 8) === 'jumb') {
      const dlen = buf.readUInt32BE(p + 8);
      const label = buf.toString('latin1', p + 8 + 8 + 17, p + 8 + dlen).split('\0')[0];
      const content = p + 8 + dlen;
      if (content + 8 <= p + len) found[label] = buf.subarray(content + 8, content + buf.readUInt32BE(content));
      walk(p + 8 + dlen, p + len);
    }
    p += len;
  }
})(at, at + buf.readUInt32BE(at));
fs.mkdirSync(outDir, { recursive: true });
fs.writeFileSync(path.join(outDir, prefix + 'store.jumbf'), buf.subarray(at, at + buf.readUInt32BE(at)));
fs.writeFileSync(path.join(outDir, prefix + 'claim.cbor'), found['c2pa.claim.v2'] ?? found['c2pa.claim']);
fs.writeFileSync(path.join(outDir, prefix + 'actions.cbor'), found['c2pa.actions.v2'] ?? found['c2pa.actions']);
fs.writeFileSync(path.join(outDir, prefix + 'sign1.cose'), found['c2pa.signature']);
