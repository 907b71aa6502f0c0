"""Whether 32 bytes are an Ed25519 public key at all (a point that decodes).

OpenSSL imports any 32 bytes as a raw Ed25519 key and only fails later, inside
verification, where a key that is not a point looks the same as a bad signature.
The Manor refuses such a device key at pairing, so it decodes the point itself, by
the decoding steps of RFC 8032 section 5.1.3.
"""

_P = 2**255 - 19
_D = (-121665 * pow(121666, _P - 2, _P)) % _P
_SQRT_MINUS_ONE = pow(2, (_P - 1) // 4, _P)


def is_valid_point(data: bytes) -> bool:
    if len(data) != 32:
        return False
    encoded = int.from_bytes(data, "little")
    sign = encoded >> 255
    y = encoded & ((1 << 255) - 1)
    if y >= _P:
        return False
    u = (y * y - 1) % _P
    v = (_D * y * y + 1) % _P
    # x = sqrt(u / v), computed as u v^3 (u v^7)^((p-5)/8).
    x = (u * pow(v, 3, _P) * pow(u * pow(v, 7, _P), (_P - 5) // 8, _P)) % _P
    check = (v * x * x) % _P
    if check == (-u) % _P:
        x = (x * _SQRT_MINUS_ONE) % _P
    elif check != u:
        return False
    if x == 0 and sign == 1:
        return False
    return True


def self_check() -> None:
    import base64

    # RFC 8032 test 1 public key, and the encoding of the base point.
    assert is_valid_point(bytes.fromhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"))
    assert is_valid_point(bytes.fromhex("5866666666666666666666666666666666666666666666666666666666666666"))
    # y = 2 has no x on the curve; y = p is not reduced; x = 0 with the sign bit set.
    assert not is_valid_point((2).to_bytes(32, "little"))
    assert not is_valid_point(_P.to_bytes(32, "little"))
    assert not is_valid_point(((1 << 255) | 1).to_bytes(32, "little"))
    assert is_valid_point((1).to_bytes(32, "little"))
    assert not is_valid_point(base64.b64decode("AAAA"))
