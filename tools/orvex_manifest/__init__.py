"""orvex-manifest: make, sign, verify and check the manifest.txt of an Orvex client release.

A release is a folder with the complete client, its manifest.txt (one "path|size sha256=<hex>" line
per file) and manifest.txt.sig (ECDSA P-256 over SHA-256 of the manifest bytes, 64 bytes r||s per
signature, one to eight signatures).
The launcher reads the manifest as manifest.parse_manifest() does; keep the two in step through the
shared case table tests/cases/manifest.json.

  orvex-manifest keygen release-key.pem          (once; keep the key off the server)
  orvex-manifest generate CLIENT -o CLIENT/manifest.txt --expires 90 --comment "Orvex 1.4.2"
  orvex-manifest check CLIENT/manifest.txt CLIENT
  orvex-manifest sign --key release-key.pem CLIENT/manifest.txt
  orvex-manifest verify --public-key HEX CLIENT/manifest.txt CLIENT
  orvex-manifest publish CLIENT /var/www/downloads/Orvex
  orvex-manifest renew --expires 90 CLIENT/manifest.txt   (then sign and publish again)

Needs only Debian's python3 and python3-cryptography (and python3-numpy to make deltas).

The package: cli.py builds the command line from commands/ (one module per command, each a
base_command.Command, registered once in commands/__init__.py); the commands use the shared pieces
beside them (manifest, paths, findings, folder, files, keys, delta), which never import a command.
"""
