// Makes the signed C2PA fixtures in this folder and their broken copies.
// Run through make.sh, which brings the signer (npm) into a scratch folder; the build never runs this.
//   node make.mjs SIGNER_MODULE_DIR OUT_DIR
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';

const [modDir, outDir] = process.argv.slice(2);
const here = path.dirname(new URL(import.meta.url).pathname);
const certDir = process.env.C2PA_CERTS ?? '/work/shared/c2pa/certs';
const pkg = path.join(modDir, '@contentauth/c2pa-wasm/pkg');
const { initSync, WasmBuilder } = await import(path.join(pkg, 'c2pa.js'));
initSync({ module: fs.readFileSync(path.join(pkg, 'c2pa_bg.wasm')) });

// The builder reads Blobs through the browser's FileReaderSync; this gives it one over held bytes.
class HeldBlob extends Blob {
  constructor(buf) { super([buf]); this.held = buf; }
  slice(start = 0, end = this.held.length) { return new HeldBlob(this.held.subarray(start, end)); }
}
globalThis.FileReaderSync = class { readAsArrayBuffer(b) { const u = b.held; return u.buffer.slice(u.byteOffset, u.byteOffset + u.byteLength); } };

// Just enough deterministic CBOR for a COSE_Sign1: ints, byte and text strings, arrays, maps, null, tags.
function cbor(v) {
  const head = (major, n) => {
    if (n < 24) return Buffer.from([(major << 5) | n]);
    if (n < 0x100) return Buffer.from([(major << 5) | 24, n]);
    if (n < 0x10000) { const b = Buffer.alloc(3); b[0] = (major << 5) | 25; b.writeUInt16BE(n, 1); return b; }
    const b = Buffer.alloc(5); b[0] = (major << 5) | 26; b.writeUInt32BE(n, 1); return b;
  };
  if (v === null) return Buffer.from([0xf6]);
  if (typeof v === 'number') return v >= 0 ? head(0, v) : head(1, -1 - v);
  if (typeof v === 'string') { const s = Buffer.from(v, 'utf8'); return Buffer.concat([head(3, s.length), s]); }
  if (v instanceof Uint8Array) return Buffer.concat([head(2, v.length), v]);
  if (Array.isArray(v)) return Buffer.concat([head(4, v.length), ...v.map(cbor)]);
  if (v instanceof Map) return Buffer.concat([head(5, v.size), ...[...v].flatMap(([k, x]) => [cbor(k), cbor(x)])]);
  if (v.tag !== undefined) return Buffer.concat([head(6, v.tag), cbor(v.value)]);
  throw new Error('cbor: unsupported value');
}

const algs = {
  es256: { cose: -7, sign: (key, tbs) => crypto.sign('sha256', tbs, { key, dsaEncoding: 'ieee-p1363' }) },
  ed25519: { cose: -8, sign: (key, tbs) => crypto.sign(null, tbs, key) },
  es384: { cose: -35, sign: (key, tbs) => crypto.sign('sha384', tbs, { key, dsaEncoding: 'ieee-p1363' }) },
  ps256: { cose: -37, sign: (key, tbs) => crypto.sign('sha256', tbs, { key, padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: 32 }) },
  es512: { cose: -36, sign: (key, tbs) => crypto.sign('sha512', tbs, { key, dsaEncoding: 'ieee-p1363' }) },
  ps384: { cose: -38, sign: (key, tbs) => crypto.sign('sha384', tbs, { key, padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: 48 }) },
  ps512: { cose: -39, sign: (key, tbs) => crypto.sign('sha512', tbs, { key, padding: crypto.constants.RSA_PKCS1_PSS_PADDING, saltLength: 64 }) },
};
// The reference's test credentials have no ES512, PS384 or PS512 signer: those come from extra/.
const credentialDir = name => (['es512', 'ps384', 'ps512'].includes(name) ? path.join(here, 'extra') : certDir);

// The builder hands the claim to the callback and takes back a whole COSE_Sign1, which must
// fill the reserved size exactly (the data hash's exclusion was computed with it): pad it.
function signer(name) {
  const key = crypto.createPrivateKey(fs.readFileSync(path.join(credentialDir(name), name + '.pem')));
  const chain = fs.readFileSync(path.join(credentialDir(name), name + '.pub'), 'utf8')
    .match(/-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----/g)
    .map(p => new crypto.X509Certificate(p).raw);
  const a = algs[name];
  // bytes kept for the signature box: the chain, the signature and a little room
  const reserve = chain.reduce((n, c) => n + c.length, 0) + 1024;
  return {
    alg: name, reserveSize: reserve,
    sign: async (claim) => {
      const prot = cbor(new Map([[1, a.cose], [33, chain]]));
      const sig = a.sign(key, cbor(['Signature1', prot, Buffer.alloc(0), Buffer.from(claim)]));
      let pad = reserve - 200 - prot.length - sig.length;
      for (let i = 0; i < 8; i++) {
        const cose = cbor({ tag: 18, value: [prot, new Map([['pad', Buffer.alloc(pad)]]), null, sig] });
        if (cose.length === reserve) return new Uint8Array(cose);
        pad += reserve - cose.length;
      }
      throw new Error('could not pad the signature to the reserved size');
    },
  };
}

const dst = t => 'http://cv.iptc.org/newscodes/digitalsourcetype/' + t;
const kinds = {
  generated: [{ action: 'c2pa.created', digitalSourceType: dst('trainedAlgorithmicMedia') }],
  composite: [{ action: 'c2pa.created', digitalSourceType: dst('compositeWithTrainedAlgorithmicMedia') }],
  capture: [{ action: 'c2pa.created', digitalSourceType: dst('digitalCapture') }],
  'capture-edited': [{ action: 'c2pa.created', digitalSourceType: dst('digitalCapture') }, { action: 'c2pa.edited' }],
};
const formats = { jpg: 'image/jpeg', png: 'image/png', webp: 'image/webp' };

function definition(ext, actions) {
  return {
    claim_generator_info: [{ name: 'quellix-fixtures', version: '1.0' }],
    title: 'fixture.' + ext, format: formats[ext],
    assertions: [{ label: 'c2pa.actions.v2', data: { actions } }],
  };
}

async function sign(def, alg, ext, source, ingredient) {
  const b = WasmBuilder.fromJson(JSON.stringify(def));
  if (ingredient)
    await b.addIngredientFromBlob(JSON.stringify({ title: 'capture.' + ext, relationship: 'parentOf', label: 'parent' }),
      formats[ext], new HeldBlob(ingredient));
  const r = await b.signAndGetManifestBytes(signer(alg), [], formats[ext], new HeldBlob(source));
  return { asset: Buffer.from(r.asset ?? r.get?.('asset')), store: Buffer.from(r.manifest ?? r.get?.('manifest')) };
}

fs.mkdirSync(outDir, { recursive: true });
const made = {};
for (const alg of ['es256', 'ed25519']) {
  for (const ext of Object.keys(formats)) {
    const base = new Uint8Array(fs.readFileSync(path.join(here, 'src', 'base.' + ext)));
    for (const [kind, actions] of Object.entries(kinds)) {
      const r = await sign(definition(ext, actions), alg, ext, base);
      made[`${kind}-${alg}.${ext}`] = r;
    }
    // An edit of a signed capture: a second manifest whose parent ingredient is the capture's.
    const capture = made[`capture-${alg}.${ext}`].asset;
    const edited = await sign(definition(ext, [
      { action: 'c2pa.opened', parameters: { ingredientIds: ['parent'] } }, { action: 'c2pa.edited' },
    ]), alg, ext, new Uint8Array(capture), new Uint8Array(capture));
    made[`capture-reedited-${alg}.${ext}`] = edited;
  }
}
// The other algorithms once each, and a claim of the first version (its actions label has no .v2).
for (const [alg, ext] of [['es384', 'jpg'], ['ps256', 'png'], ['es512', 'webp'], ['ps384', 'jpg'], ['ps512', 'png']]) {
  const base = new Uint8Array(fs.readFileSync(path.join(here, 'src', 'base.' + ext)));
  made[`generated-${alg}.${ext}`] = await sign(definition(ext, kinds.generated), alg, ext, base);
}
{
  const def = { ...definition('jpg', kinds.generated), claim_version: 1,
    assertions: [{ label: 'c2pa.actions', data: { actions: kinds.generated } }] };
  const base = new Uint8Array(fs.readFileSync(path.join(here, 'src', 'base.jpg')));
  made['generated-v1-es256.jpg'] = await sign(def, 'es256', 'jpg', base);
}
for (const [name, r] of Object.entries(made)) fs.writeFileSync(path.join(outDir, name), r.asset);

// --- broken copies ---------------------------------------------------------------------------
// JUMBF boxes: 4-byte length, 4-byte type, content; superboxes (jumb) hold a description (jumd) first.
function boxes(buf, start, end, out = [], label = '') {
  let p = start;
  while (p + 8 <= end) {
    const len = buf.readUInt32BE(p), type = buf.toString('latin1', p + 4, p + 8);
    if (len < 8 || p + len > end) throw new Error('bad box');
    if (type === 'jumb') {
      const dlen = buf.readUInt32BE(p + 8);
      const lab = buf.toString('latin1', p + 8 + 8 + 17, p + 8 + dlen).split('\0')[0];
      boxes(buf, p + 8 + dlen, p + len, out, label ? label + '/' + lab : lab);
    } else out.push({ label, type, at: p, len, content: p + 8 });
    p += len;
  }
  return out;
}
function storeBoxes(r) {
  const at = r.asset.indexOf(r.store);
  if (at < 0) throw new Error('store not found whole in the asset');
  return { at, list: boxes(r.asset, at, at + r.store.length) };
}
const flip = (buf, i) => { const b = Buffer.from(buf); b[i] ^= 0x01; return b; };
function findBox(r, pred) {
  const { list } = storeBoxes(r);
  const found = list.filter(pred);
  if (!found.length) throw new Error('box not found');
  return found[found.length - 1];
}
// The first byte of image data: JPEG after SOS, PNG inside the first IDAT, WebP inside VP8L/VP8.
function pixelByte(buf, ext) {
  if (ext === 'jpg') { const sos = buf.indexOf(Buffer.from([0xff, 0xda])); return sos + 2 + buf.readUInt16BE(sos + 2) + 4; }
  if (ext === 'png') return buf.indexOf('IDAT') + 4 + 4;
  const i = buf.indexOf('VP8L') >= 0 ? buf.indexOf('VP8L') : buf.indexOf('VP8 ');
  return i + 8 + 6;
}
const broken = {};
for (const alg of ['es256', 'ed25519']) {
  for (const ext of Object.keys(formats)) {
    const r = made[`generated-${alg}.${ext}`];
    broken[`pixel-${alg}.${ext}`] = flip(r.asset, pixelByte(r.asset, ext));
    const claim = findBox(r, b => b.label.endsWith('c2pa.claim.v2') || b.label.endsWith('c2pa.claim'));
    // a byte of the claim generator's name, so the claim still parses
    const cg = r.asset.indexOf('quellix-fixtures', claim.content);
    if (cg < 0 || cg > claim.at + claim.len) throw new Error('claim generator not in the claim');
    broken[`claim-${alg}.${ext}`] = flip(r.asset, cg + 2);
    const sig = findBox(r, b => b.label.endsWith('c2pa.signature'));
    // the last byte of the box is the signature's last byte (the pad comes before it)
    broken[`signature-${alg}.${ext}`] = flip(r.asset, sig.at + sig.len - 1);
    const act = findBox(r, b => b.label.endsWith('c2pa.actions.v2') && b.type === 'cbor');
    // a byte of the source type's address, so the action still parses
    const at = r.asset.indexOf('newscodes', act.content);
    if (at < 0 || at > act.at + act.len) throw new Error('source type not in the actions');
    broken[`assertion-${alg}.${ext}`] = flip(r.asset, at + 2);
  }
}
// The other algorithms' signatures broken too, once each.
for (const name of ['generated-es384.jpg', 'generated-ps256.png', 'generated-es512.webp', 'generated-ps384.jpg',
                    'generated-ps512.png']) {
  const r = made[name];
  const sig = findBox(r, b => b.label.endsWith('c2pa.signature'));
  broken[name.replace('generated-', 'signature-')] = flip(r.asset, sig.at + sig.len - 1);
}
// A truncated store: the container stays well formed, the store inside ends early.
{
  const r = made['generated-es256.jpg'];
  const { at } = storeBoxes(r);
  const cut = 600;
  const seg = r.asset.lastIndexOf(Buffer.from([0xff, 0xeb]), at);
  const b = Buffer.concat([r.asset.subarray(0, at + r.store.length - cut), r.asset.subarray(at + r.store.length)]);
  b.writeUInt16BE(b.readUInt16BE(seg + 2) - cut, seg + 2);
  broken['truncated-es256.jpg'] = b;
}
{
  const r = made['generated-es256.png'];
  const { at } = storeBoxes(r);
  const cut = 600;
  const chunk = at - 8;  // length, type, then the store
  const data = r.asset.subarray(at, at + r.store.length - cut);
  const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4); crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from('caBX'), data])));
  broken['truncated-es256.png'] = Buffer.concat([r.asset.subarray(0, chunk), len, Buffer.from('caBX'), data, crc,
    r.asset.subarray(at + r.store.length + 4)]);
}
{
  const r = made['generated-es256.webp'];
  const { at } = storeBoxes(r);
  const cut = 600;
  const chunk = at - 8;
  let data = r.asset.subarray(at, at + r.store.length - cut);
  const len = Buffer.alloc(4); len.writeUInt32LE(data.length);
  const tail = r.asset.subarray(at + r.store.length + (r.store.length & 1));
  let b = Buffer.concat([r.asset.subarray(0, chunk), Buffer.from('C2PA'), len, data, Buffer.alloc(data.length & 1), tail]);
  b.writeUInt32LE(b.length - 8, 4);
  broken['truncated-es256.webp'] = b;
}
// The APP11 segment's length field altered, short and long.
for (const [name, delta] of [['app11-short', -100], ['app11-long', 100]]) {
  const r = made['generated-es256.jpg'];
  const { at } = storeBoxes(r);
  const seg = r.asset.lastIndexOf(Buffer.from([0xff, 0xeb]), at);
  const b = Buffer.from(r.asset);
  b.writeUInt16BE(b.readUInt16BE(seg + 2) + delta, seg + 2);
  broken[`${name}-es256.jpg`] = b;
}
for (const [name, b] of Object.entries(broken)) fs.writeFileSync(path.join(outDir, name), b);

function crc32(buf) {
  let c, crc = 0xffffffff;
  for (let n = 0; n < buf.length; n++) {
    c = (crc ^ buf[n]) & 0xff;
    for (let k = 0; k < 8; k++) c = c & 1 ? (c >>> 1) ^ 0xedb88320 : c >>> 1;
    crc = (crc >>> 8) ^ c;
  }
  return (crc ^ 0xffffffff) >>> 0;
}
console.error(`made ${Object.keys(made).length} signed files and ${Object.keys(broken).length} broken copies in ${outDir}`);
