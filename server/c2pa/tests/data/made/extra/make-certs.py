#!/usr/bin/env python3
"""Makes the signing keys and certificate chains for the algorithms the reference
implementation's test credentials lack (ES512, PS384, PS512): one root, one leaf each with
the claim-signing profile (digital signature; e-mail protection). Needs python3-cryptography.
Run once; the files are committed and make.mjs reads them."""
import datetime
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID, ExtendedKeyUsageOID

start = datetime.datetime(2025, 1, 1, tzinfo=datetime.timezone.utc)
end = datetime.datetime(2035, 1, 1, tzinfo=datetime.timezone.utc)

def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Quellix Fixtures"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])

root_key = ec.generate_private_key(ec.SECP521R1())
root = (x509.CertificateBuilder().subject_name(name("Quellix Fixtures Root")).issuer_name(name("Quellix Fixtures Root"))
        .public_key(root_key.public_key()).serial_number(x509.random_serial_number())
        .not_valid_before(start).not_valid_after(end)
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False, False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(root_key.public_key()), critical=False)
        .sign(root_key, hashes.SHA512()))

for alg, key in (("es512", ec.generate_private_key(ec.SECP521R1())),
                 ("ps384", rsa.generate_private_key(65537, 2048)),
                 ("ps512", rsa.generate_private_key(65537, 2048))):
    leaf = (x509.CertificateBuilder().subject_name(name(f"Quellix Fixtures {alg.upper()} Signer"))
            .issuer_name(root.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(end)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(True, False, False, False, False, False, False, False, False), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.EMAIL_PROTECTION]), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(root_key.public_key()), critical=False)
            .sign(root_key, hashes.SHA512()))
    with open(f"{alg}.pem", "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    with open(f"{alg}.pub", "wb") as f:
        f.write(leaf.public_bytes(serialization.Encoding.PEM) + root.public_bytes(serialization.Encoding.PEM))
