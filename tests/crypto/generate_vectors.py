#!/usr/bin/python3
"""Independent reference vectors for the crypto tests.

Written from the published algorithms, not from our C++ sources: P-256 arithmetic on Python integers,
hashlib for SHA-256/SHA-512, and python3-cryptography (Debian) for HKDF, AES-256-GCM and a cross-check of
the scalar multiplications. Deterministic: running it again writes the same files.

    /usr/bin/python3 tests/crypto/generate_vectors.py           # rewrite tests/crypto/data/*.json
    /usr/bin/python3 tests/crypto/generate_vectors.py --check   # exit 1 if the committed files differ
"""

import hashlib
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# ---- P-256 (SEC 2 / FIPS 186-4 parameters)
P = 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF
A = P - 3
B = 0x5AC635D8AA3A93E7B3EBBD55769886BC651D06B0CC53B0F63BCE3C3E27D2604B
ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
     0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)
INFINITY = None


def on_curve(pt):
    x, y = pt
    return (y * y - (x * x * x + A * x + B)) % P == 0


def add(p1, p2):
    if p1 is INFINITY:
        return p2
    if p2 is INFINITY:
        return p1
    (x1, y1), (x2, y2) = p1, p2
    if x1 == x2 and (y1 + y2) % P == 0:
        return INFINITY
    if p1 == p2:
        lam = (3 * x1 * x1 + A) * pow(2 * y1, -1, P) % P
    else:
        lam = (y2 - y1) * pow(x2 - x1, -1, P) % P
    x3 = (lam * lam - x1 - x2) % P
    return (x3, (lam * (x1 - x3) - y1) % P)


def neg(pt):
    return INFINITY if pt is INFINITY else (pt[0], (-pt[1]) % P)


def mul(k, pt):
    result, addend = INFINITY, pt
    while k:
        if k & 1:
            result = add(result, addend)
        addend = add(addend, addend)
        k >>= 1
    return result


def encode(pt):
    return b'\x04' + pt[0].to_bytes(32, 'big') + pt[1].to_bytes(32, 'big')


def decode_compressed(data):
    x = int.from_bytes(data[1:], 'big')
    if data[0] not in (2, 3) or x >= P:
        return None
    rhs = (x * x * x + A * x + B) % P
    y = pow(rhs, (P + 1) // 4, P)  # P = 3 mod 4
    if y * y % P != rhs:
        return None
    if (y & 1) != (data[0] & 1):
        y = P - y
    return (x, y)


def check_with_library(k, pt):
    """The library's own k*G must equal ours."""
    pub = ec.derive_private_key(k, ec.SECP256R1()).public_key().public_numbers()
    assert (pub.x, pub.y) == pt, 'integer arithmetic disagrees with python3-cryptography'


# ---- M and N: RFC 9382 section 6 lists them compressed; derive them again as the RFC describes
RFC_M = bytes.fromhex('02886e2f97ace46e55ba9dd7242579f2993b64e16ef3dcab95afd497333d8fa12f')
RFC_N = bytes.fromhex('03d8bbd6c639c62937b04d997f38c3770719c629d7014d49a24b4f98baa1292b49')


def rfc_point(name):
    seed = ('1.2.840.10045.3.1.7 point generation seed (%s)' % name).encode('ascii')

    def iterated(n):
        h = seed
        for _ in range(n):
            h = hashlib.sha256(h).digest()
        return h

    for i in range(1, 1000):
        candidate = (iterated(i) + iterated(i + 1))[:33]
        candidate = bytes([(candidate[0] & 1) + 2]) + candidate[1:]
        pt = decode_compressed(candidate)
        if pt is not None and mul(ORDER, pt) is INFINITY:
            return candidate, pt
    raise AssertionError('no point found')


M_COMPRESSED, M = rfc_point('M')
N_COMPRESSED, N = rfc_point('N')
assert M_COMPRESSED == RFC_M and N_COMPRESSED == RFC_N, 'derived M/N differ from RFC 9382'
assert on_curve(M) and on_curve(N)

# ---- SPAKE2 as this system runs it
W_LABEL = b'Kivanto-SPAKE2-pw-v1'
ID_A = b'Kivanto-master'
ID_B = b'Kivanto-target'
assert len(W_LABEL) == 20


def derive_w(password):
    return int.from_bytes(hashlib.sha512(W_LABEL + b'\x00' + password).digest(), 'big') % ORDER


def lv(field):
    return struct.pack('<Q', len(field)) + field


def spake2_vector(name, password, x_master, x_target):
    w = derive_w(password)
    gx, gy = mul(x_master, G), mul(x_target, G)
    check_with_library(x_master, gx)
    check_with_library(x_target, gy)
    X = add(gx, mul(w, M))
    Y = add(gy, mul(w, N))
    k_master = mul(x_master, add(Y, neg(mul(w, N))))
    k_target = mul(x_target, add(X, neg(mul(w, M))))
    assert k_master == k_target and k_master is not INFINITY
    transcript = b''.join(lv(f) for f in (ID_A, ID_B, encode(M), encode(N), encode(X), encode(Y),
                                          encode(k_master), w.to_bytes(32, 'big')))
    assert len(transcript) == 449
    return {
        'name': name,
        'password_hex': password.hex(),
        'master_scalar': x_master.to_bytes(32, 'big').hex(),
        'target_scalar': x_target.to_bytes(32, 'big').hex(),
        'w': w.to_bytes(32, 'big').hex(),
        'M': encode(M).hex(),
        'N': encode(N).hex(),
        'master_element': encode(X).hex(),
        'target_element': encode(Y).hex(),
        'K': encode(k_master).hex(),
        'transcript': transcript.hex(),
        'secret': hashlib.sha256(transcript).hexdigest(),
    }


def scalar(tag):
    return int.from_bytes(hashlib.sha256(b'kivanto test scalar ' + tag).digest(), 'big') % ORDER


SELF_TEST_PASSWORD = b'kivanto-selftest-pw-01'
assert len(SELF_TEST_PASSWORD) == 22
spake2_vectors = [
    spake2_vector('selftest', SELF_TEST_PASSWORD,
                  0xb13fe1ff94e4e7fe35fef3d43081c8cbd0a76c74960aa2a60bc3159bb04d1df2,
                  0xb5e8afd40e54a89baa83e6cce069c982f4fbfe1a33d98beba58c7a9ed3cb344b),
    spake2_vector('empty password', b'', scalar(b'1a'), scalar(b'1b')),
    spake2_vector('utf-8 password', 'Passwört ß 日本 🔑'.encode('utf-8'), scalar(b'2a'), scalar(b'2b')),
    spake2_vector('long password', bytes(range(256)) * 2 + b'tail', scalar(b'3a'), scalar(b'3b')),
    spake2_vector('small scalars', b'123456', 1, 2),
    spake2_vector('largest scalars', b'123456', ORDER - 1, ORDER - 2),
]

# ---- AES-256-GCM: the library must reproduce the published GCM test cases before it is trusted
GCM_KNOWN_ANSWERS = [
    # (key, iv, plaintext, ciphertext, tag): McGrew/Viega GCM test cases 13 and 14 (AES-256, no AAD)
    ('00' * 32, '00' * 12, '', '', '530f8afbc74536b9a963b4f1c4cb738b'),
    ('00' * 32, '00' * 12, '00' * 16, 'cea7403d4d606b6e074ec5d3baf39d18', 'd0d1c8a799996bf0265b98b5d48ab919'),
]
for key, iv, pt, ct, tag in GCM_KNOWN_ANSWERS:
    sealed = AESGCM(bytes.fromhex(key)).encrypt(bytes.fromhex(iv), bytes.fromhex(pt), None)
    assert sealed.hex() == ct + tag, 'AES-GCM known answer failed'

LABEL_M2T = b'mlbmtur-r0v-h4'
LABEL_T2M = b'mtnezoj-n8v-i8'


def hkdf(ikm, salt, info, length):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(ikm)


def seal(key, iv, counter, plaintext):
    counter_bytes = struct.pack('<Q', counter)
    nonce = bytes(a ^ b for a, b in zip(iv[:8], counter_bytes)) + iv[8:]
    sealed = AESGCM(key).encrypt(nonce, plaintext, None)
    return counter_bytes + sealed[-16:] + sealed[:-16]


def plaintext(length, tag):
    out = b''
    block = 0
    while len(out) < length:
        out += hashlib.sha256(tag + struct.pack('<I', block)).digest()
        block += 1
    return out[:length]


def cipher_vector(name, aes_key, base_iv, session_id, spake_secret):
    salt = base_iv + spake_secret
    m2t = hkdf(aes_key, salt, LABEL_M2T + b'|' + session_id.encode('utf-8'), 44)
    t2m = hkdf(aes_key, salt, LABEL_T2M + b'|' + session_id.encode('utf-8'), 44)
    # The Master's first messages carry counters 0, 1, 2, ... in order.
    master_lengths = [0, 1, 16, 17, 1000]
    master_messages = []
    for counter, length in enumerate(master_lengths):
        pt = plaintext(length, b'm2t')
        master_messages.append({'counter': counter, 'plaintext': pt.hex(),
                                'message': seal(m2t[:32], m2t[32:], counter, pt).hex()})
    # The Target's messages: a rising sequence whose counters touch every byte of the nonce XOR.
    target_counters = [0, 1, 255, 256, 0x1234, 0x10000, 0x0102030405060708, 0xFFFFFFFFFFFFFFFF]
    target_messages = []
    for i, counter in enumerate(target_counters):
        pt = plaintext(3 + 7 * i, b't2m')
        target_messages.append({'counter': counter, 'plaintext': pt.hex(),
                                'message': seal(t2m[:32], t2m[32:], counter, pt).hex()})
    return {
        'name': name,
        'aes_key': aes_key.hex(),
        'base_iv': base_iv.hex(),
        'session_id': session_id,
        'spake2_secret': spake_secret.hex(),
        'master_to_target_key': m2t[:32].hex(),
        'master_to_target_iv': m2t[32:].hex(),
        'target_to_master_key': t2m[:32].hex(),
        'target_to_master_iv': t2m[32:].hex(),
        'master_messages': master_messages,
        'target_messages': target_messages,
    }


cipher_vectors = [
    cipher_vector('with spake2 secret', hashlib.sha256(b'aes key 1').digest(),
                  hashlib.sha256(b'base iv 1').digest()[:12], 'sess-7f3a9c1e-0b44',
                  bytes.fromhex(spake2_vectors[0]['secret'])),
    cipher_vector('without spake2 secret', hashlib.sha256(b'aes key 2').digest(),
                  hashlib.sha256(b'base iv 2').digest()[:12], '3f2a9c1e-7b44-4d0e-9a51-0c6d2b8e1f47', b''),
]

# ---- Write or compare
here = os.path.dirname(os.path.abspath(__file__))
outputs = {
    os.path.join(here, 'data', 'spake2_vectors.json'): {
        'w_label': W_LABEL.decode('ascii'),
        'rfc9382_M_compressed': RFC_M.hex(),
        'rfc9382_N_compressed': RFC_N.hex(),
        'vectors': spake2_vectors,
    },
    os.path.join(here, 'data', 'aes_gcm_vectors.json'): {
        'label_m2t': LABEL_M2T.decode('ascii'),
        'label_t2m': LABEL_T2M.decode('ascii'),
        'vectors': cipher_vectors,
    },
}
check = '--check' in sys.argv[1:]
stale = []
for path, content in outputs.items():
    text = json.dumps(content, indent=2, ensure_ascii=True) + '\n'
    if check:
        with open(path, encoding='ascii') as existing:
            if existing.read() != text:
                stale.append(path)
    else:
        with open(path, 'w', encoding='ascii') as out:
            out.write(text)
if stale:
    print('stale test data (rerun the generator): ' + ', '.join(stale))
    sys.exit(1)
