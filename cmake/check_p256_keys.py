"""Configure-time check that every ECDSA P-256 public key given (128 hex digits: X then Y) is a
point on the curve; prints the first one that is not and exits 1."""
import sys

P = 0xffffffff00000001000000000000000000000000ffffffffffffffffffffffff
B = 0x5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b


def on_curve(key):
    x, y = int(key[:64], 16), int(key[64:], 16)
    return x < P and y < P and (y * y - (x * x * x - 3 * x + B)) % P == 0


bad = [key for key in sys.argv[1:] if not on_curve(key)]
if bad:
    print(bad[0])
    sys.exit(1)
